// Shortpack's encoder: the bits needed by each sample, the chunk finder that cuts the samples
// into chunks by comparing storage costs with a short look-ahead, and the packing and writing
// of chunks. Chunk words go out most significant byte first on every host.
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "errorstr.h"
#include "sampzip_chunks.hh"

namespace sampzip {
namespace {

constexpr int kLookAhead = 16;
// Stands for the positions past a chunk's limit in the look-ahead: wider than any sample.
constexpr unsigned char kPastLimit = 127;
// Marks after a chunk's cache: enough for 16 positions looked at together, each 9 ahead.
constexpr int kPad = 32;
static_assert(kMaxChunk + 128 + kPad <= kRing);

// Position of the highest set bit among bits 14..0 of the magnitude, plus one.
int find_bits_needed(short sample) {
  const int v = sample;
  const unsigned magnitude = static_cast<unsigned>(v < 0 ? -v : v) & 0x7fffu;
  return std::bit_width(magnitude);
}

// Bits needed by count consecutive samples, stored at bits and at copy.
template <bool kWide>
void bits_needed_run(const short* samples, unsigned char* bits, unsigned char* copy, int count) {
  int k = 0;
#if defined(__SSE2__)
  if constexpr (kWide) {
    // The bits needed by a magnitude below 32768 are its float exponent less 126, and 0 for 0.
    const __m128i low15 = _mm_set1_epi16(0x7fff);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(126);
    auto widths = [&](__m128i x) {
      const __m128i sign = _mm_srai_epi16(x, 15);
      const __m128i magnitude = _mm_and_si128(_mm_sub_epi16(_mm_xor_si128(x, sign), sign), low15);
      const __m128i lo = _mm_castps_si128(_mm_cvtepi32_ps(_mm_unpacklo_epi16(magnitude, zero)));
      const __m128i hi = _mm_castps_si128(_mm_cvtepi32_ps(_mm_unpackhi_epi16(magnitude, zero)));
      const __m128i exponents = _mm_packs_epi32(_mm_srli_epi32(lo, 23), _mm_srli_epi32(hi, 23));
      return _mm_max_epi16(_mm_sub_epi16(exponents, bias), zero);
    };
    for (; k + 16 <= count; k += 16) {
      const __m128i a = widths(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + k)));
      const __m128i b = widths(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + k + 8)));
      const __m128i both = _mm_packus_epi16(a, b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bits + k), both);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + k), both);
    }
  }
#endif
  for (; k < count; ++k)
    bits[k] = copy[k] = static_cast<unsigned char>(find_bits_needed(samples[k]));
}

bool better_to_chop_here_vs_using_more_bits(int bits_needed, int width, int len) {
  return words_for(len, width) + 1 < words_for(len, bits_needed);
}

// The run from i that first pays under width, as its last position j and running maximum m;
// false when the test fails before one pays.
template <bool kWide>
bool first_paying_run(const unsigned char* bits, int i, int width, int* j_out, int* m_out) {
#if defined(__SSE2__)
  if constexpr (kWide) {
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
  }
#endif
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
template <bool kWide>
bool better_to_chop_here_and_use_fewer_bits_for_future(int bits_needed, int width,
                                                       const unsigned char* bits, int i, int limit,
                                                       LookAheadMemo& memo) {
  if (bits_needed >= width - 1) return false;
  if (memo.decision[width][i] == memo.current) return memo.result[width][i];
  int j, m;
  bool holds = first_paying_run<kWide>(bits, i, width, &j, &m);
  for (int k = i + 1; holds && k <= j; ++k)
    if (better_to_chop_here_and_use_fewer_bits_for_future<kWide>(bits[k], m, bits, k, limit, memo))
      holds = false;
  memo.decision[width][i] = memo.current;
  memo.result[width][i] = holds;
  return holds;
}

// Puts kPad marks of kPastLimit at a chunk's limit in the ring, and the values they covered back
// when the decision is made.
class PastLimitMarks {
 public:
  explicit PastLimitMarks(unsigned char* at) : at_(at) {
    std::memcpy(saved_, at, kPad);
    std::memset(at, kPastLimit, kPad);
  }
  ~PastLimitMarks() { std::memcpy(at_, saved_, kPad); }
  PastLimitMarks(const PastLimitMarks&) = delete;
  PastLimitMarks& operator=(const PastLimitMarks&) = delete;

 private:
  unsigned char* at_;
  unsigned char saved_[kPad];
};

// The chunk finder's scalar walk: every position in turn.
template <bool kWide>
int next_chunk_scalar(const unsigned char* bits, int limit, LookAheadMemo& memo, int* width) {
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
      if (better_to_chop_here_and_use_fewer_bits_for_future<kWide>(n, cur, bits, i, limit, memo)) {
        *width = cur;
        return i;
      }
    }
  }
  *width = cur;
  return limit;
}

#if defined(__SSE2__)
// The comparison values of decision_points for one width.
struct Thresholds {
  __m128i width;
  __m128i below[10];  // a run to distance d pays when its maximum is below this

  explicit Thresholds(int cur) {
    width = _mm_set1_epi8(static_cast<char>(cur));
    for (int d = 2; d <= 9; ++d) below[d] = _mm_set1_epi8(static_cast<char>(cur - kLookAhead / d));
  }
};

// The positions among the 16 from bits + i where the chunk finder has something to decide under
// the width of t: bit k is set when position i + k needs more bits than that, or when a run of
// narrower samples from it pays (the first step of the fewer-bits test, which needs at most ten
// positions; see better_to_chop_here_and_use_fewer_bits_for_future). A run that pays at d has
// its maximum at least 2 below the width, so the test has not failed at d or before.
unsigned decision_points(const unsigned char* bits, int i, const Thresholds& t) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i));
  const auto wider = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(first, t.width)));
  // A wider sample first: nothing before it to decide.
  if (wider & 1u) return 1u;
  // run holds, for each of the 16 positions, the running maximum over the next d positions.
  __m128i run =
      _mm_max_epu8(first, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i + 1)));
  __m128i pays = _mm_setzero_si128();
  for (int d = 2; d <= 9; ++d) {
    run = _mm_max_epu8(run, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i + d)));
    pays = _mm_or_si128(pays, _mm_cmpgt_epi8(t.below[d], run));
  }
  return wider | static_cast<unsigned>(_mm_movemask_epi8(pays));
}

// The chunk finder's wide walk: it visits only the decision points of 16 positions at a time,
// under the current width; a wider sample changes the width, and the points after it are found
// again. The positions it skips are those where the scalar walk decides nothing.
int next_chunk_wide(const unsigned char* bits, int limit, LookAheadMemo& memo, int* width) {
  int cur = 0;
  Thresholds thresholds(cur);
  auto points_from = [&](int base) {
    unsigned points = decision_points(bits, base, thresholds);
    if (limit - base < 16) points &= (1u << (limit - base)) - 1;
    return points;
  };
  int base = 0;
  unsigned points = points_from(0);
  for (;;) {
    if (points == 0) {
      base += 16;
      if (base >= limit) break;
      points = points_from(base);
      continue;
    }
    const int i = base + __builtin_ctz(points);
    points &= points - 1;
    const int n = bits[i];
    if (n > cur) {
      if (i != 0 && better_to_chop_here_vs_using_more_bits(n, cur, i)) {
        *width = cur;
        return i;
      }
      cur = n;
      thresholds = Thresholds(cur);
      base = i + 1;
      if (base >= limit) break;
      points = points_from(base);
    } else if (better_to_chop_here_and_use_fewer_bits_for_future<true>(n, cur, bits, i, limit,
                                                                       memo)) {
      *width = cur;
      return i;
    }
  }
  *width = cur;
  return limit;
}
#endif

void store_be64(unsigned char* out, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(out, &v, 8);
}

// The sign bit and the width low bits of the magnitude of count consecutive samples.
template <bool kWide>
void codes_run(const short* samples, std::uint16_t* codes, int count, int width) {
  const std::uint32_t magnitude_mask = log2s[width] - 1u;
  int k = 0;
#if defined(__SSE2__)
  if constexpr (kWide) {
    const __m128i low = _mm_set1_epi16(static_cast<short>(magnitude_mask));
    const __m128i sign_bit = _mm_set1_epi16(static_cast<short>(log2s[width]));
    for (; k + 8 <= count; k += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + k));
      const __m128i sign = _mm_srai_epi16(x, 15);
      const __m128i magnitude = _mm_and_si128(_mm_sub_epi16(_mm_xor_si128(x, sign), sign), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + k),
                       _mm_or_si128(magnitude, _mm_and_si128(sign, sign_bit)));
    }
  }
#endif
  for (; k < count; ++k) {
    const int v = samples[k];
    const std::uint32_t sign = v < 0 ? 1u : 0u;
    const std::uint32_t magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v) & magnitude_mask;
    codes[k] = static_cast<std::uint16_t>((sign << width) | magnitude);
  }
}

// Puts count codes of field bits each into the words. group codes at a time (group * field at
// most 56) are joined into one, which goes below the fewer than 8 bits still pending at the top
// of a 64-bit word; that word is stored whole, and the whole bytes in it move on.
template <bool kWide, int kGroup>
void put_codes(const std::uint16_t* codes, int count, int field, unsigned char* out) {
  std::uint64_t acc = 0;
  int pending = 0;
  auto put = [&](std::uint64_t bits, int n) {
    acc |= bits << (64 - pending - n);
    pending += n;
    store_be64(out, acc);
    const int whole = pending >> 3;
    out += whole;
    acc <<= 8 * whole;
    pending &= 7;
  };
  int k = 0;
#if defined(__SSE2__)
  if constexpr (kWide && kGroup == 4) {
    // Eight codes at a time: a multiply-add joins neighbours into pairs (2^field fits a signed
    // 16-bit factor for field <= 14), a 32 x 32 -> 64-bit multiply joins pairs into fours.
    // Lanes (2^field, 1) for each pair: the first code of a pair is the more significant.
    const __m128i pair_factor = _mm_set1_epi32(static_cast<int>(1u << 16 | 1u << field));
    const __m128i four_factor = _mm_set1_epi64x(static_cast<long long>(1) << (2 * field));
    for (; k + 8 <= count; k += 8) {
      const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + k));
      const __m128i pairs = _mm_madd_epi16(eight, pair_factor);
      const __m128i fours =
          _mm_add_epi64(_mm_mul_epu32(pairs, four_factor), _mm_srli_epi64(pairs, 32));
      put(static_cast<std::uint64_t>(_mm_cvtsi128_si64(fours)), 4 * field);
      put(static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(fours, fours))),
          4 * field);
    }
  }
#endif
  for (; k + kGroup <= count; k += kGroup) {
    std::uint64_t joined = 0;
    for (int g = 0; g < kGroup; ++g) joined = (joined << field) | codes[k + g];
    put(joined, kGroup * field);
  }
  for (; k < count; ++k) put(codes[k], field);
  store_be64(out, acc);
}

// Packs count samples of width magnitude bits; returns the words used, counting a partly
// filled last word, whose unused low bits are 0.
template <bool kWide>
int pack_short_array_into_buffer(const short* samples, int start, int count, int width, int mask,
                                 ChunkWords& words) {
  // Zeroed first: the static analyser cannot see that the two runs below fill all count codes.
  std::uint16_t codes[kMaxChunk] = {};
  const int first = start & mask;
  // Through the ring's mask a chunk may wrap around its end.
  const int straight = mask == kAllPositions || first + count <= kRing ? count : kRing - first;
  codes_run<kWide>(samples + first, codes, straight, width);
  if (straight < count) codes_run<kWide>(samples, codes + straight, count - straight, width);
  const int field = width + 1;
  if (field <= 14)
    put_codes<kWide, 4>(codes, count, field, words.bytes);
  else
    put_codes<kWide, 3>(codes, count, field, words.bytes);
  return words_for(count, field);
}

}  // namespace

template <bool kWide>
void BitsRing::compute(const short* samples, int from, int to, int sample_mask) {
  while (from < to) {
    const int slot = from & kRingMask;
    const int piece = to - from < kRing - slot ? to - from : kRing - slot;
    bits_needed_run<kWide>(samples + (from & sample_mask), at + slot, at + slot + kRing, piece);
    from += piece;
  }
}

LookAheadMemo::LookAheadMemo() { std::memset(decision, 0, sizeof decision); }

void LookAheadMemo::next_decision() {
  if (++current == 0) {
    std::memset(decision, 0, sizeof decision);
    current = 1;
  }
}

template <bool kWide>
int find_next_chunk_to_compress(BitsRing& ring, LookAheadMemo& memo, int start, int end,
                                int* width) {
  memo.next_decision();
  const int limit = end - start <= kMaxChunk ? end - start : kMaxChunk;
  // The candidate chunk's bits-needed values lie in one piece of the ring; past its limit the
  // marks that stop the look-ahead stand in for the values there while this decision lasts.
  unsigned char* const bits = ring.at + (start & kRingMask);
  const PastLimitMarks marks(bits + limit);
#if defined(__SSE2__)
  if constexpr (kWide) return next_chunk_wide(bits, limit, memo, width);
#endif
  return next_chunk_scalar<kWide>(bits, limit, memo, width);
}

// Each chunk is packed (N, B, then its words most significant byte first) at the end of a
// block, and the block goes out in one write call when the next chunk might not fit or the
// samples are done; what a call left unwritten is retried, and a write that makes no progress
// is a failure. The chunk holding the first byte not written names the failure: "fputc failed"
// within its two header bytes, "fwrite failed" within its words. Chunks before it are out.
ChunkWriter::ChunkWriter(FILE* out) : out_(out), had_error_(std::ferror(out) != 0) {}

template <bool kWide>
int ChunkWriter::pack_and_write_chunk_to_file(const short* samples, int start, int count, int width,
                                              int mask) {
  if (used_ + kMaxChunkBytes > sizeof block_ && flush() < 0) return -1;
  unsigned char* chunk = block_ + used_;
  auto& words = *reinterpret_cast<ChunkWords*>(chunk + 2);
  const int n = pack_short_array_into_buffer<kWide>(samples, start, count, width, mask, words);
  chunk[0] = static_cast<unsigned char>(count);
  chunk[1] = static_cast<unsigned char>(width);
  used_ += 2 + 2 * static_cast<std::size_t>(n);
  return 1;
}

int ChunkWriter::flush() {
  std::size_t written = 0;
  while (written < used_) {
    errno = 0;
    const std::size_t n = std::fwrite(block_ + written, 1, used_ - written, out_);
    // Some streams count a refused write as done and only raise their error flag; nothing
    // of such a write is known to be out.
    const bool whole = written + n == used_;
    if (n == 0 || (std::ferror(out_) && (!whole || !had_error_))) {
      SetErrorString(in_chunk_header(whole ? written : written + n) ? "fputc failed"
                                                                    : "fwrite failed");
      return -1;
    }
    written += n;
  }
  used_ = 0;
  return 1;
}

bool ChunkWriter::in_chunk_header(std::size_t offset) const {
  for (std::size_t p = 0; p < used_;) {
    if (offset < p + 2) return true;
    p += 2 + 2 * static_cast<std::size_t>(words_for(block_[p], block_[p + 1] + 1));
    if (offset < p) return false;
  }
  return false;
}

template void BitsRing::compute<false>(const short*, int, int, int);
template void BitsRing::compute<true>(const short*, int, int, int);
template int find_next_chunk_to_compress<false>(BitsRing&, LookAheadMemo&, int, int, int*);
template int find_next_chunk_to_compress<true>(BitsRing&, LookAheadMemo&, int, int, int*);
template int ChunkWriter::pack_and_write_chunk_to_file<false>(const short*, int, int, int, int);
template int ChunkWriter::pack_and_write_chunk_to_file<true>(const short*, int, int, int, int);

}  // namespace sampzip
