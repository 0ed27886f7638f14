// Shortpack sample compression: the four entry points over the encoder (sampzip_encode.cc) and
// the decoder (sampzip_decode.cc), the host's byte order and the raw samples' swapping.
#include "sampzip.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "errorstr.h"
#include "kernels.hh"
#include "sampzip_chunks.hh"

namespace sampzip {

const std::uint16_t log2s[16] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040, 0x0080,
                                 0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000};

namespace {

// Bits-needed values worked out beyond the next chunk at a time (within the ring, with the
// finder's marks).
constexpr int kComputeAhead = 128;

// 1 when the host keeps 16-bit integers most significant byte first, 0 when not, -1 until the
// first routine that moves words or raw samples settles it.
signed char ieee_order = -1;

void settle_ieee_order() {
  if (ieee_order == -1) {
    const std::uint16_t probe = 0x0102;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    ieee_order = first == 0x01 ? 1 : 0;
  }
}

std::uint16_t swap_bytes(std::uint16_t w) {
  return static_cast<std::uint16_t>((w << 8) | (w >> 8));
}

void swap_samples(short* samples, int count) {
  for (int i = 0; i < count; ++i) {
    std::uint16_t w;
    std::memcpy(&w, &samples[i], 2);
    w = swap_bytes(w);
    std::memcpy(&samples[i], &w, 2);
  }
}

// Raw samples in byte_order need swapping when that order is not the host's.
bool must_swap(int byte_order) { return byte_order == ieee_order; }

// Holds a stream's lock for the length of one call, so that the per-chunk reads need not take
// it again.
class StreamLock {
 public:
  explicit StreamLock(FILE* fp) : fp_(fp) { flockfile(fp); }
  ~StreamLock() { funlockfile(fp_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  FILE* fp_;
};

// Whether the wide kernel runs; false with ErrorString set when SPEECHKIT_KERNEL names no
// kernel this processor runs.
bool choose_wide(bool* wide) {
  speechkit::Kernel kernel;
  if (const char* problem = speechkit::ChooseKernelOrText(&kernel)) {
    ErrorString = problem;
    return false;
  }
  *wide = kernel != speechkit::Kernel::kPortable;
  return true;
}

template <bool kWide>
int write_data(const short* samples, int count, FILE* out) {
  BitsRing bits;
  LookAheadMemo memo;
  ChunkWriter writer(out);
  int computed = 0;
  int position = 0;
  while (position < count) {
    // The finder looks at most one chunk ahead; the values are worked out in longer runs, no
    // more than the ring holds beyond the chunk being decided.
    if (computed < position + kMaxChunk && computed < count) {
      const int ahead = count - position <= kMaxChunk + kComputeAhead
                            ? count
                            : position + kMaxChunk + kComputeAhead;
      bits.compute<kWide>(samples, computed, ahead, kAllPositions);
      computed = ahead;
    }
    int width;
    const int len = find_next_chunk_to_compress<kWide>(bits, memo, position, count, &width);
    if (writer.pack_and_write_chunk_to_file<kWide>(samples, position, len, width, kAllPositions) <
        0)
      return -1;
    position += len;
  }
  return writer.flush() < 0 ? -1 : count;
}

template <bool kWide>
int read_data(short* samples, int count, FILE* in) {
  const StreamLock lock(in);
  int position = 0;
  while (position < count) {
    const int got =
        read_shortpack_chunk_from_file<kWide>(in, samples, position, count, kAllPositions);
    if (got < 0) return -1;
    if (got == 0) {
      ErrorString = kRead0;
      return -1;
    }
    position += got;
  }
  return count;
}

// Raw samples for the encoder's ring: reads up to room samples at to and swaps them if asked.
// Returns the samples read, or -1 with the error rule's "fread failed" when the read fell short
// for an error rather than at the end of the input (a directory, a device that fails).
class RawReader {
 public:
  RawReader(FILE* in, bool swap) : in_(in), swap_(swap), had_error_(std::ferror(in) != 0) {}
  int read(short* to, int room) {
    errno = 0;
    const std::size_t got = std::fread(to, 2, static_cast<std::size_t>(room), in_);
    if (got < static_cast<std::size_t>(room) &&
        ((std::ferror(in_) && !had_error_) || !std::feof(in_))) {
      SetErrorString("fread failed");
      return -1;
    }
    if (swap_) swap_samples(to, static_cast<int>(got));
    return static_cast<int>(got);
  }

 private:
  FILE* in_;
  const bool swap_;
  const bool had_error_;  // the stream's error flag as the call found it
};

template <bool kWide>
int write_from_file(FILE* in, FILE* out, int byte_order) {
  RawReader raw(in, must_swap(byte_order));
  short ring[kRing];
  BitsRing bits;
  LookAheadMemo memo;
  ChunkWriter writer(out);
  int start = 0;
  int fill = 0;
  for (;;) {
    if (start <= fill) {
      const int got = raw.read(ring + fill, kRing - fill);
      if (got < 0) return -1;
      if (got == 0 && start == fill) return writer.flush() < 0 ? -1 : 1;
      bits.compute<kWide>(ring, fill, fill + got, kRingMask);
      fill = fill + got == kRing ? 0 : fill + got;
    }
    if (start > fill) {
      const int got = raw.read(ring + fill, start - fill);
      if (got < 0) return -1;
      bits.compute<kWide>(ring, fill, fill + got, kRingMask);
      fill += got;
    }
    const int available =
        start == fill ? kRing : (start < fill ? fill - start : kRing - (start - fill));
    int width;
    const int len =
        find_next_chunk_to_compress<kWide>(bits, memo, start, start + available, &width);
    if (writer.pack_and_write_chunk_to_file<kWide>(ring, start, len, width, kRingMask) < 0)
      return -1;
    start = (start + len) & kRingMask;
  }
}

template <bool kWide>
int read_to_file(FILE* in, FILE* out, int byte_order) {
  const StreamLock lock(in);
  const bool swap = must_swap(byte_order);
  // Some streams count refused samples as written and only raise their error flag.
  const bool had_error = std::ferror(out) != 0;
  short ring[kRing];
  int start = 0;
  int fill = 0;
  // Swaps if asked and writes the n samples from start; false when they do not all go out.
  auto write_samples = [&](int n) {
    if (swap) swap_samples(ring + start, n);
    return std::fwrite(ring + start, 2, static_cast<std::size_t>(n), out) ==
               static_cast<std::size_t>(n) &&
           (had_error || !std::ferror(out));
  };
  for (;;) {
    const int got = read_shortpack_chunk_from_file<kWide>(in, ring, fill, fill + kRing, kRingMask);
    if (got == 0) return 1;
    if (got < 0) return -1;
    fill = (fill + got) & kRingMask;
    if (fill <= start) {
      if (!write_samples(kRing - start)) {
        ErrorString = kTroubleWriting;
        return -1;
      }
      start = 0;
    }
    if (fill > start) {
      if (!write_samples(fill - start)) {
        ErrorString = kTroubleWriting;
        return -1;
      }
      start = fill;
    }
  }
}

}  // namespace
}  // namespace sampzip

int WriteShortpackedData(const short* samples, int count, FILE* out) {
  if (count <= 0) return 0;
  bool wide;
  if (!sampzip::choose_wide(&wide)) return -1;
  return wide ? sampzip::write_data<true>(samples, count, out)
              : sampzip::write_data<false>(samples, count, out);
}

int ReadShortpackedData(short* samples, int count, FILE* in) {
  if (count <= 0) return 0;
  bool wide;
  if (!sampzip::choose_wide(&wide)) return -1;
  return wide ? sampzip::read_data<true>(samples, count, in)
              : sampzip::read_data<false>(samples, count, in);
}

int WriteShortpackReadingFromFile(FILE* in, FILE* out, int byte_order) {
  sampzip::settle_ieee_order();
  bool wide;
  if (!sampzip::choose_wide(&wide)) return -1;
  return wide ? sampzip::write_from_file<true>(in, out, byte_order)
              : sampzip::write_from_file<false>(in, out, byte_order);
}

int ReadShortpackWritingToFile(FILE* in, FILE* out, int byte_order) {
  sampzip::settle_ieee_order();
  bool wide;
  if (!sampzip::choose_wide(&wide)) return -1;
  return wide ? sampzip::read_to_file<true>(in, out, byte_order)
              : sampzip::read_to_file<false>(in, out, byte_order);
}
