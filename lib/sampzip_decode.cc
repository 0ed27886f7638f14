// Shortpack's decoder: one chunk read from a stream and unpacked, sample by sample or eight at
// a time, into a buffer or a ring.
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
#include "sampzip_chunks.hh"

namespace sampzip {
namespace {

std::uint32_t load_be32(const unsigned char* in) {
  std::uint32_t v;
  std::memcpy(&v, in, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

// The sample of a sign bit and a magnitude; a negative zero stands for -32768.
template <int kWidth>
short decode_code(std::uint32_t code) {
  const int magnitude = static_cast<int>(code & ((1u << kWidth) - 1));
  const int negative = magnitude == 0 ? -32768 : -magnitude;
  return static_cast<short>((code >> kWidth) != 0 ? negative : magnitude);
}

// The code of field bits that starts bit bits into in (bit below 8, plus field, fits 32 bits).
template <int kField>
std::uint32_t code_at(const unsigned char* in, int bit) {
  return (load_be32(in) >> (32 - kField - bit)) & ((1u << kField) - 1);
}

// Unpacks n samples of one width into out. Eight samples take exactly kField bytes, so within
// each group of eight every sample's byte and bit offset are constants.
template <bool kWide, int kWidth>
void unpack_width(short* out, const ChunkWords& words, int n) {
  constexpr int kField = kWidth + 1;
  const unsigned char* in = words.bytes;
  int k = 0;
  for (; k + 8 <= n; k += 8, in += kField) {
#if defined(__SSE2__)
    if constexpr (kWide) {
      // Eight codes, then their samples together: the magnitude, negated under a sign bit, and
      // a negative zero (the code holding only its sign bit) made -32768.
      const __m128i codes = [&]<int... kLane>(std::integer_sequence<int, kLane...>) {
        return _mm_setr_epi16(
            static_cast<short>(code_at<kField>(in + kLane * kField / 8, kLane * kField % 8))...);
      }
      (std::make_integer_sequence<int, 8>());
      const __m128i sign_only = _mm_set1_epi16(static_cast<short>(1u << kWidth));
      const __m128i magnitude_mask = _mm_set1_epi16(static_cast<short>((1u << kWidth) - 1));
      const __m128i negative = _mm_srai_epi16(_mm_slli_epi16(codes, 15 - kWidth), 15);
      const __m128i magnitude =
          _mm_or_si128(_mm_and_si128(codes, magnitude_mask),
                       _mm_and_si128(_mm_cmpeq_epi16(codes, sign_only), _mm_set1_epi16(-32768)));
      const __m128i value = _mm_sub_epi16(_mm_xor_si128(magnitude, negative), negative);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), value);
      continue;
    }
#endif
    [&]<int... kLane>(std::integer_sequence<int, kLane...>) {
      ((out[k + kLane] =
            decode_code<kWidth>(code_at<kField>(in + kLane * kField / 8, kLane * kField % 8))),
       ...);
    }
    (std::make_integer_sequence<int, 8>());
  }
  for (int bit = 0; k < n; ++k, bit += kField)
    out[k] = decode_code<kWidth>(code_at<kField>(in + bit / 8, bit % 8));
}

template <bool kWide, int... kWidths>
void unpack_dispatch(int width, short* out, const ChunkWords& words, int n,
                     std::integer_sequence<int, kWidths...>) {
  ((width == kWidths ? unpack_width<kWide, kWidths>(out, words, n) : void()), ...);
}

// Unpacks count samples of width magnitude bits into destination from position on; a sample
// whose position reaches limit ends the call with the overflow text, the earlier ones stored.
template <bool kWide>
int unpack_short_array_into_buffer(short* destination, int position, int limit, int width, int mask,
                                   const ChunkWords& words, int count) {
  const int room = limit - position;
  const int n = count <= room ? count : (room > 0 ? room : 0);
  const int first = position & mask;
  constexpr auto kWidths = std::make_integer_sequence<int, kMaxWidth + 1>();
  if (mask == kAllPositions || first + n <= kRing) {
    unpack_dispatch<kWide>(width, destination + first, words, n, kWidths);
  } else {
    // The chunk wraps around the end of the ring.
    short unpacked[kMaxChunk];
    unpack_dispatch<kWide>(width, unpacked, words, n, kWidths);
    const int straight = kRing - first;
    std::memcpy(destination + first, unpacked, sizeof(short) * static_cast<std::size_t>(straight));
    std::memcpy(destination, unpacked + straight,
                sizeof(short) * static_cast<std::size_t>(n - straight));
  }
  if (n < count) {
    ErrorString = kOverflow;
    return -1;
  }
  return count;
}

// fread on a stream whose lock the caller holds.
std::size_t read_locked(void* to, std::size_t size, std::size_t count, FILE* fp) {
#if defined(__GLIBC__)
  return fread_unlocked(to, size, count, fp);
#else
  return std::fread(to, size, count, fp);
#endif
}

}  // namespace

template <bool kWide>
int read_shortpack_chunk_from_file(FILE* in, short* destination, int position, int limit,
                                   int mask) {
  // The caller holds the stream's lock (StreamLock), so the bytes are taken without it.
  const int count = getc_unlocked(in);
  if (count == EOF) return 0;
  const int width = getc_unlocked(in);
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
        read_locked(words.bytes + 2 * got, 2, static_cast<std::size_t>(needed - got), in);
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  if (got < needed) {
    SetErrorString("fread failed");
    return -1;
  }
  std::memset(words.bytes + 2 * needed, 0, 8);
  return unpack_short_array_into_buffer<kWide>(destination, position, limit, width, mask, words,
                                               count);
}

template int read_shortpack_chunk_from_file<false>(FILE*, short*, int, int, int);
template int read_shortpack_chunk_from_file<true>(FILE*, short*, int, int, int);

}  // namespace sampzip
