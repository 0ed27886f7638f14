// Shortpack sample compression. The encoder cuts the samples into chunks by comparing storage
// costs with a short look-ahead; chunk words go out most significant byte first on every host.
#include "sampzip.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "errorstr.h"

namespace {

constexpr int kMaxChunk = 255;
constexpr int kChunkWords = 256;
constexpr int kMaxWidth = 15;
constexpr int kRing = 512;
constexpr int kRingMask = kRing - 1;
constexpr int kAllPositions = ~0;
constexpr int kLookAhead = 16;
constexpr signed char kNotComputed = -1;

constexpr const char kRead0[] = "read_shortpack_chunk_from_file read 0";
constexpr const char kOverflow[] =
    "unpack_short_array_into_buffer:HEY! something seems wrong - ran out of space in buffer!! "
    "(just truncating)\n";
constexpr const char kTroubleWriting[] = "read_shortpack_writing_to_file: HAD_TROUBLE_WRITING!!\n";
constexpr const char kBadWidth[] = "shortpack chunk width above 15";

// Single-bit masks: entry k is 2 to the power k.
constexpr std::uint16_t log2s[16] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020,
                                     0x0040, 0x0080, 0x0100, 0x0200, 0x0400, 0x0800,
                                     0x1000, 0x2000, 0x4000, 0x8000};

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

// Position of the highest set bit among bits 14..0 of the magnitude, plus one.
int find_bits_needed(short sample) {
  const int v = sample;
  const unsigned magnitude = static_cast<unsigned>(v < 0 ? -v : v) & 0x7fffu;
  return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

// Bits-needed values of the positions of one candidate chunk, each computed on first use.
struct BitsCache {
  const short* samples;
  int start;
  int mask;
  signed char bits[kMaxChunk + 1];

  int at(int position) {
    signed char& b = bits[position - start];
    if (b == kNotComputed) b = static_cast<signed char>(find_bits_needed(samples[position & mask]));
    return b;
  }
};

// W(x): the words that len samples of x bits take, rounded up.
int words_for(int len, int bits) { return (len * bits + 15) / 16; }

bool better_to_chop_here_vs_using_more_bits(int bits_needed, int width, int len) {
  return words_for(len, width) + 1 < words_for(len, bits_needed);
}

// True when a run of narrower samples ahead of position i (needing bits_needed bits, under the
// current width) pays for a chunk of its own, and no narrower run inside it does better still.
bool better_to_chop_here_and_use_fewer_bits_for_future(int bits_needed, int width, BitsCache& cache,
                                                       int i, int limit) {
  int m = bits_needed;
  const int bound = limit < i + kLookAhead ? limit : i + kLookAhead;
  for (int j = i + 1; j < bound; ++j) {
    const int b = cache.at(j);
    if (b > m) m = b;
    if (width - m <= 0) return false;
    if ((j - i) * (width - m) > kLookAhead) {
      for (int k = i + 1; k <= j; ++k)
        if (better_to_chop_here_and_use_fewer_bits_for_future(cache.at(k), m, cache, k, limit))
          return false;
      return true;
    }
  }
  return false;
}

// Length (at least 1 when start < end) and width of the next chunk over [start, end).
int find_next_chunk_to_compress(const short* samples, int start, int end, int* width, int mask) {
  BitsCache cache;
  cache.samples = samples;
  cache.start = start;
  cache.mask = mask;
  std::memset(cache.bits, kNotComputed, sizeof cache.bits);
  const int limit = end - start <= kMaxChunk ? end : start + kMaxChunk;
  int cur = 0;
  for (int i = start; i < limit; ++i) {
    const int n = cache.at(i);
    if (n > cur) {
      if (i != start && better_to_chop_here_vs_using_more_bits(n, cur, i - start)) {
        *width = cur;
        return i - start;
      }
      cur = n;
    } else if (n < cur) {
      if (better_to_chop_here_and_use_fewer_bits_for_future(n, cur, cache, i, limit)) {
        *width = cur;
        return i - start;
      }
    }
  }
  *width = cur;
  return limit - start;
}

// Packs count samples of width magnitude bits into host-order words; returns the words used.
int pack_short_array_into_buffer(const short* samples, int start, int count, int width, int mask,
                                 std::uint16_t* words) {
  const int field = width + 1;
  const std::uint32_t magnitude_mask = log2s[width] - 1u;
  std::uint32_t acc = 0;
  int pending = 0;
  int used = 0;
  for (int k = 0; k < count; ++k) {
    const int v = samples[(start + k) & mask];
    const std::uint32_t sign = v < 0 ? 1u : 0u;
    const std::uint32_t magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v) & magnitude_mask;
    acc = (acc << field) | (sign << width) | magnitude;
    pending += field;
    if (pending >= 16) {
      pending -= 16;
      words[used++] = static_cast<std::uint16_t>(acc >> pending);
    }
  }
  if (pending > 0) words[used++] = static_cast<std::uint16_t>(acc << (16 - pending));
  return used;
}

// Unpacks count samples of width magnitude bits into destination from position on; a sample
// whose position reaches limit ends the call with the overflow text, the earlier ones stored.
int unpack_short_array_into_buffer(short* destination, int position, int limit, int width, int mask,
                                   const std::uint16_t* words, int count) {
  const int field = width + 1;
  const std::uint32_t field_mask = (log2s[width] << 1) - 1u;
  const std::uint32_t magnitude_mask = log2s[width] - 1u;
  const int room = limit - position;
  const int n = count <= room ? count : (room > 0 ? room : 0);
  std::uint32_t acc = 0;
  int pending = 0;
  int next = 0;
  for (int k = 0; k < n; ++k) {
    if (pending < field) {
      acc = (acc << 16) | words[next++];
      pending += 16;
    }
    pending -= field;
    const std::uint32_t bits = (acc >> pending) & field_mask;
    const int magnitude = static_cast<int>(bits & magnitude_mask);
    int value = magnitude;
    if (bits >> width) value = magnitude == 0 ? -32768 : -magnitude;
    destination[(position + k) & mask] = static_cast<short>(value);
  }
  if (n < count) {
    ErrorString = kOverflow;
    return -1;
  }
  return count;
}

// Writes one chunk: N, B, then the packed words most significant byte first.
int pack_and_write_chunk_to_file(const short* samples, int start, int count, int width, FILE* out,
                                 int mask) {
  std::uint16_t words[kChunkWords];
  const int used = pack_short_array_into_buffer(samples, start, count, width, mask, words);
  errno = 0;
  if (std::fputc(count, out) == EOF || std::fputc(width, out) == EOF) {
    SetErrorString("fputc failed");
    return -1;
  }
  settle_ieee_order();
  if (ieee_order == 0)
    for (int w = 0; w < used; ++w) words[w] = swap_bytes(words[w]);
  int written = 0;
  while (written < used) {
    errno = 0;
    const std::size_t n =
        std::fwrite(words + written, 2, static_cast<std::size_t>(used - written), out);
    if (n == 0) {
      SetErrorString("fwrite failed");
      return -1;
    }
    written += static_cast<int>(n);
  }
  return 1;
}

// Reads and unpacks one chunk at position; returns its sample count, 0 at the end of the
// stream, -1 on failure.
int read_shortpack_chunk_from_file(FILE* in, short* destination, int position, int limit,
                                   int mask) {
  const int count = std::getc(in);
  if (count == EOF) return 0;
  const int width = std::getc(in);
  if (width == EOF) return 0;
  if (width > kMaxWidth) {
    ErrorString = kBadWidth;
    return -1;
  }
  std::uint16_t words[kChunkWords];
  const int needed = words_for(count, width + 1);
  int got = 0;
  while (got < needed) {
    errno = 0;
    const std::size_t n = std::fread(words + got, 2, static_cast<std::size_t>(needed - got), in);
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  if (got < needed) {
    SetErrorString("fread failed");
    return -1;
  }
  settle_ieee_order();
  if (ieee_order == 0)
    for (int w = 0; w < needed; ++w) words[w] = swap_bytes(words[w]);
  return unpack_short_array_into_buffer(destination, position, limit, width, mask, words, count);
}

}  // namespace

int WriteShortpackedData(const short* samples, int count, FILE* out) {
  if (count <= 0) return 0;
  int position = 0;
  while (position < count) {
    int width;
    const int len = find_next_chunk_to_compress(samples, position, count, &width, kAllPositions);
    if (pack_and_write_chunk_to_file(samples, position, len, width, out, kAllPositions) < 0)
      return -1;
    position += len;
  }
  return count;
}

int ReadShortpackedData(short* samples, int count, FILE* in) {
  if (count <= 0) return 0;
  int position = 0;
  while (position < count) {
    const int got = read_shortpack_chunk_from_file(in, samples, position, count, kAllPositions);
    if (got < 0) return -1;
    if (got == 0) {
      ErrorString = kRead0;
      return -1;
    }
    position += got;
  }
  return count;
}

int WriteShortpackReadingFromFile(FILE* in, FILE* out, int byte_order) {
  settle_ieee_order();
  const bool swap = must_swap(byte_order);
  short ring[kRing];
  int start = 0;
  int fill = 0;
  for (;;) {
    if (start <= fill) {
      const int got =
          static_cast<int>(std::fread(ring + fill, 2, static_cast<std::size_t>(kRing - fill), in));
      if (got == 0 && start == fill) return 1;
      if (swap) swap_samples(ring + fill, got);
      fill = fill + got == kRing ? 0 : fill + got;
    }
    if (start > fill) {
      const int got =
          static_cast<int>(std::fread(ring + fill, 2, static_cast<std::size_t>(start - fill), in));
      if (swap) swap_samples(ring + fill, got);
      fill += got;
    }
    const int available =
        start == fill ? kRing : (start < fill ? fill - start : kRing - (start - fill));
    int width;
    const int len = find_next_chunk_to_compress(ring, start, start + available, &width, kRingMask);
    if (pack_and_write_chunk_to_file(ring, start, len, width, out, kRingMask) < 0) return -1;
    start = (start + len) & kRingMask;
  }
}

int ReadShortpackWritingToFile(FILE* in, FILE* out, int byte_order) {
  settle_ieee_order();
  const bool swap = must_swap(byte_order);
  short ring[kRing];
  int start = 0;
  int fill = 0;
  for (;;) {
    const int got = read_shortpack_chunk_from_file(in, ring, fill, fill + kRing, kRingMask);
    if (got == 0) return 1;
    if (got < 0) return -1;
    fill = (fill + got) & kRingMask;
    if (fill <= start) {
      const int n = kRing - start;
      if (swap) swap_samples(ring + start, n);
      if (std::fwrite(ring + start, 2, static_cast<std::size_t>(n), out) !=
          static_cast<std::size_t>(n)) {
        ErrorString = kTroubleWriting;
        return -1;
      }
      start = 0;
    }
    if (fill > start) {
      const int n = fill - start;
      if (swap) swap_samples(ring + start, n);
      if (std::fwrite(ring + start, 2, static_cast<std::size_t>(n), out) !=
          static_cast<std::size_t>(n)) {
        ErrorString = kTroubleWriting;
        return -1;
      }
      start = fill;
    }
  }
}
