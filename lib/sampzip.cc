// Shortpack sample compression. The encoder cuts the samples into chunks by comparing storage
// costs with a short look-ahead; chunk words go out most significant byte first on every host.
#include "sampzip.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "errorstr.h"

namespace {

constexpr int kMaxChunk = 255;
constexpr int kChunkWords = 256;
constexpr int kMaxWidth = 15;
constexpr int kRing = 512;
constexpr int kRingMask = kRing - 1;
constexpr int kAllPositions = ~0;
constexpr int kLookAhead = 16;
// Stands for the positions past a chunk's limit in the look-ahead: wider than any sample.
constexpr unsigned char kPastLimit = 127;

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
  return std::bit_width(magnitude);
}

// Bits needed by every sample, kept in a ring of the positions still to be compressed: each
// value is computed once, when its sample arrives, and the chunk finder copies the ones of its
// candidate chunk into its own cache.
struct BitsRing {
  unsigned char at[kRing];
  void compute(const short* samples, int from, int to, int sample_mask) {
    for (int p = from; p < to; ++p)
      at[p & kRingMask] = static_cast<unsigned char>(find_bits_needed(samples[p & sample_mask]));
  }
};

// W(x): the words that len samples of x bits take, rounded up.
int words_for(int len, int bits) { return (len * bits + 15) / 16; }

bool better_to_chop_here_vs_using_more_bits(int bits_needed, int width, int len) {
  return words_for(len, width) + 1 < words_for(len, bits_needed);
}

// True when a run of narrower samples ahead of position i (needing bits_needed bits, under the
// current width) pays for a chunk of its own, and no narrower run inside it does better still.
// bits holds the candidate chunk's bits-needed values from its start, followed by at least 16
// bytes of kPastLimit; limit is the chunk's length.
//
// With m the running maximum of bits[i..j], the run ending at j pays when (j - i) * (width - m)
// > 16, and a running maximum of width - 1 or more ends the test as failed. Since j - i is at
// most 15, a run pays only while m stays at least 2 below the width, and then it pays by
// j - i = 9 at the latest; so the test is decided within ten positions. Positions from the
// limit on read as kPastLimit, which ends the test as failed, as reaching the limit does.
bool better_to_chop_here_and_use_fewer_bits_for_future(int bits_needed, int width,
                                                       const unsigned char* bits, int i, int limit);

// The run from i that first pays under width, as its last position j and running maximum m;
// false when the test fails before one pays.
bool first_paying_run(const unsigned char* bits, int i, int width, int* j_out, int* m_out) {
#if defined(__SSE2__)
  // Lane d holds the running maximum of bits[i..i+d], built by four shift-and-max steps. The
  // test fails at the first lane whose maximum reaches width - 1 and pays at the first lane
  // where the maximum is below width - floor(16 / d) (d >= 2), whichever comes first.
  __m128i run = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i));
  run = _mm_max_epu8(run, _mm_slli_si128(run, 1));
  run = _mm_max_epu8(run, _mm_slli_si128(run, 2));
  run = _mm_max_epu8(run, _mm_slli_si128(run, 4));
  run = _mm_max_epu8(run, _mm_slli_si128(run, 8));
  // floor(16 / d) per lane; lanes 0 and 1 can never pay.
  const __m128i share = _mm_setr_epi8(127, 127, 8, 5, 4, 3, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1);
  const __m128i w = _mm_set1_epi8(static_cast<char>(width));
  const __m128i pays_below = _mm_sub_epi8(w, share);
  const __m128i fails_above = _mm_set1_epi8(static_cast<char>(width - 2));
  const auto pays = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(pays_below, run)));
  const auto fails =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(run, fails_above))) & ~1u;
  const unsigned events = pays | fails;
  if (events == 0) return false;
  const int d = __builtin_ctz(events);
  if (((pays >> d) & 1u) == 0) return false;
  alignas(16) unsigned char lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), run);
  *j_out = i + d;
  *m_out = lanes[d];
  return true;
#else
  int m = bits[i];
  for (int j = i + 1; j < i + kLookAhead; ++j) {
    if (bits[j] > m) {
      m = bits[j];
      if (m >= width - 1) return false;
    }
    if ((j - i) * (width - m) > kLookAhead) {
      *j_out = j;
      *m_out = m;
      return true;
    }
  }
  return false;
#endif
}

bool better_to_chop_here_and_use_fewer_bits_for_future(int bits_needed, int width,
                                                       const unsigned char* bits, int i,
                                                       int limit) {
  if (bits_needed >= width - 1) return false;
  int j, m;
  if (!first_paying_run(bits, i, width, &j, &m)) return false;
  for (int k = i + 1; k <= j; ++k)
    if (better_to_chop_here_and_use_fewer_bits_for_future(bits[k], m, bits, k, limit)) return false;
  return true;
}

// Length (at least 1 when start < end) and width of the next chunk over [start, end); ring
// holds the bits needed at every position of it.
int find_next_chunk_to_compress(const BitsRing& ring, int start, int end, int* width) {
  const int limit = end - start <= kMaxChunk ? end - start : kMaxChunk;
  // The cache of the candidate chunk, and past its limit the marks that stop the look-ahead.
  unsigned char bits[kMaxChunk + kLookAhead + 1];
  const int first = start & kRingMask;
  const int straight = limit < kRing - first ? limit : kRing - first;
  std::memcpy(bits, ring.at + first, static_cast<std::size_t>(straight));
  std::memcpy(bits + straight, ring.at, static_cast<std::size_t>(limit - straight));
  std::memset(bits + limit, kPastLimit, kLookAhead + 1);
  int cur = 0;
  for (int i = 0; i < limit; ++i) {
    const int n = bits[i];
    if (n > cur) {
      if (i != 0 && better_to_chop_here_vs_using_more_bits(n, cur, i)) {
        *width = cur;
        return i;
      }
      cur = n;
    } else if (n + 1 < cur) {
      if (better_to_chop_here_and_use_fewer_bits_for_future(n, cur, bits, i, limit)) {
        *width = cur;
        return i;
      }
    }
  }
  *width = cur;
  return limit;
}

std::uint64_t load_be64(const unsigned char* in) {
  std::uint64_t v;
  std::memcpy(&v, in, 8);
  if constexpr (std::endian::native == std::endian::big) return v;
  return __builtin_bswap64(v);
}

// The packed words of one chunk, laid out as they go to the file (most significant byte
// first), with slack after the last word for the decoder's eight-byte loads.
struct ChunkWords {
  unsigned char bytes[2 * kChunkWords + 8];
};

void store_be64(unsigned char* out, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(out, &v, 8);
}

// Packs count samples of width magnitude bits; returns the words used, counting a partly
// filled last word, whose unused low bits are 0. The pending bits sit at the top of a 64-bit
// word that is stored whole after every sample; the whole bytes among them then move on.
int pack_short_array_into_buffer(const short* samples, int start, int count, int width, int mask,
                                 ChunkWords& words) {
  const int field = width + 1;
  const std::uint32_t magnitude_mask = log2s[width] - 1u;
  unsigned char* out = words.bytes;
  std::uint64_t acc = 0;
  int pending = 0;  // below 8 between samples
  for (int k = 0; k < count; ++k) {
    const int v = samples[(start + k) & mask];
    const std::uint64_t sign = v < 0 ? 1u : 0u;
    const std::uint64_t magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v) & magnitude_mask;
    acc |= ((sign << width) | magnitude) << (64 - pending - field);
    pending += field;
    store_be64(out, acc);
    const int whole = pending >> 3;
    out += whole;
    acc <<= 8 * whole;
    pending &= 7;
  }
  store_be64(out, acc);
  return words_for(count, field);
}

// Unpacks count samples of width magnitude bits into destination from position on; a sample
// whose position reaches limit ends the call with the overflow text, the earlier ones stored.
template <int kWidth>
void unpack_width(short* destination, int position, int mask, const ChunkWords& words, int n) {
  constexpr int kField = kWidth + 1;
  constexpr int kMagnitudeMask = (1 << kWidth) - 1;
  int bit = 0;
  for (int k = 0; k < n; ++k, bit += kField) {
    const auto code =
        static_cast<int>((load_be64(words.bytes + (bit >> 3)) << (bit & 7)) >> (64 - kField));
    const int magnitude = code & kMagnitudeMask;
    int value = magnitude;
    if (code >> kWidth) value = magnitude == 0 ? -32768 : -magnitude;
    destination[(position + k) & mask] = static_cast<short>(value);
  }
}

template <int... kWidths>
void unpack_dispatch(int width, short* destination, int position, int mask, const ChunkWords& words,
                     int n, std::integer_sequence<int, kWidths...>) {
  ((width == kWidths ? unpack_width<kWidths>(destination, position, mask, words, n) : void()), ...);
}

int unpack_short_array_into_buffer(short* destination, int position, int limit, int width, int mask,
                                   const ChunkWords& words, int count) {
  const int room = limit - position;
  const int n = count <= room ? count : (room > 0 ? room : 0);
  unpack_dispatch(width, destination, position, mask, words, n,
                  std::make_integer_sequence<int, kMaxWidth + 1>());
  if (n < count) {
    ErrorString = kOverflow;
    return -1;
  }
  return count;
}

// Writes one chunk: N, B, then the packed words most significant byte first.
int pack_and_write_chunk_to_file(const short* samples, int start, int count, int width, FILE* out,
                                 int mask) {
  ChunkWords words;
  const int used = pack_short_array_into_buffer(samples, start, count, width, mask, words);
  errno = 0;
  if (std::fputc(count, out) == EOF || std::fputc(width, out) == EOF) {
    SetErrorString("fputc failed");
    return -1;
  }
  int written = 0;
  while (written < used) {
    errno = 0;
    const std::size_t n =
        std::fwrite(words.bytes + 2 * written, 2, static_cast<std::size_t>(used - written), out);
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
  ChunkWords words;
  const int needed = words_for(count, width + 1);
  int got = 0;
  while (got < needed) {
    errno = 0;
    const std::size_t n =
        std::fread(words.bytes + 2 * got, 2, static_cast<std::size_t>(needed - got), in);
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  if (got < needed) {
    SetErrorString("fread failed");
    return -1;
  }
  std::memset(words.bytes + 2 * needed, 0, 8);
  return unpack_short_array_into_buffer(destination, position, limit, width, mask, words, count);
}

}  // namespace

int WriteShortpackedData(const short* samples, int count, FILE* out) {
  if (count <= 0) return 0;
  BitsRing bits;
  int computed = 0;
  int position = 0;
  while (position < count) {
    // The finder looks at most one chunk ahead.
    const int ahead = count - position <= kMaxChunk ? count : position + kMaxChunk;
    if (computed < ahead) bits.compute(samples, computed, ahead, kAllPositions), computed = ahead;
    int width;
    const int len = find_next_chunk_to_compress(bits, position, count, &width);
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
  BitsRing bits;
  int start = 0;
  int fill = 0;
  for (;;) {
    if (start <= fill) {
      const int got =
          static_cast<int>(std::fread(ring + fill, 2, static_cast<std::size_t>(kRing - fill), in));
      if (got == 0 && start == fill) return 1;
      if (swap) swap_samples(ring + fill, got);
      bits.compute(ring, fill, fill + got, kRingMask);
      fill = fill + got == kRing ? 0 : fill + got;
    }
    if (start > fill) {
      const int got =
          static_cast<int>(std::fread(ring + fill, 2, static_cast<std::size_t>(start - fill), in));
      if (swap) swap_samples(ring + fill, got);
      bits.compute(ring, fill, fill + got, kRingMask);
      fill += got;
    }
    const int available =
        start == fill ? kRing : (start < fill ? fill - start : kRing - (start - fill));
    int width;
    const int len = find_next_chunk_to_compress(bits, start, start + available, &width);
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
