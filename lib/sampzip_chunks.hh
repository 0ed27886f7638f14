// Shortpack's inner parts, shared by the encoder (sampzip_encode.cc), the decoder
// (sampzip_decode.cc) and the four entry points (sampzip.cc). Private to the base library.
//
// Each routine comes in two kernels, picked by the template flag kWide: the portable one in
// plain C++, and the wide one with SSE2 steps (run when the kernel choice is avx2 or wider,
// which every such processor has). Both give the same chunk boundaries, widths and bytes.
#ifndef LIB_SAMPZIP_CHUNKS_HH_
#define LIB_SAMPZIP_CHUNKS_HH_

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace sampzip {

constexpr int kMaxChunk = 255;
constexpr int kChunkWords = 256;
constexpr int kMaxWidth = 15;
constexpr int kRing = 512;
constexpr int kRingMask = kRing - 1;
constexpr int kAllPositions = ~0;

constexpr const char kRead0[] = "read_shortpack_chunk_from_file read 0";
constexpr const char kOverflow[] =
    "unpack_short_array_into_buffer:HEY! something seems wrong - ran out of space in buffer!! "
    "(just truncating)\n";
constexpr const char kTroubleWriting[] = "read_shortpack_writing_to_file: HAD_TROUBLE_WRITING!!\n";
constexpr const char kBadWidth[] = "shortpack chunk width above 15";

// Single-bit masks: entry k is 2 to the power k.
extern const std::uint16_t log2s[16];

// W(x): the words that len samples of x bits take, rounded up.
inline int words_for(int len, int bits) { return (len * bits + 15) / 16; }

// The packed words of one chunk, laid out as they go to the file (most significant byte
// first), with slack after the last word for the eight-byte loads and stores of both sides.
struct ChunkWords {
  unsigned char bytes[2 * kChunkWords + 8];
};

// Bits needed by every sample, kept in a ring of the positions still to be compressed: each
// value is computed once, when its sample arrives, and the chunk finder's look-ahead reads them
// there. Each value is kept twice, at its ring position and 512 places on, so that the values of
// any chunk, and the marks put after it, lie in one piece.
struct BitsRing {
  unsigned char at[2 * kRing];
  // Positions from to to (exclusive) of samples taken through sample_mask, which is either all
  // positions or the ring's own.
  template <bool kWide>
  void compute(const short* samples, int from, int to, int sample_mask);
};

// Results of the fewer-bits test within one chunk decision. The test at a position under a
// width always gives the same answer within one decision, and its look-ahead calls itself on
// later positions under narrower widths; remembering each answer keeps the work of one decision
// within one test per position and width, whatever the samples. An entry counts for the
// decision whose number it carries.
struct LookAheadMemo {
  std::uint16_t decision[kMaxWidth + 1][kMaxChunk + 1];
  bool result[kMaxWidth + 1][kMaxChunk + 1];
  std::uint16_t current = 0;

  LookAheadMemo();
  void next_decision();
};

// Length (at least 1 when start < end) and width of the next chunk over [start, end); ring
// holds the bits needed at every position of it.
template <bool kWide>
int find_next_chunk_to_compress(BitsRing& ring, LookAheadMemo& memo, int start, int end,
                                int* width);

// Chunks on their way to an output stream, sent in large blocks (see sampzip_encode.cc).
class ChunkWriter {
 public:
  explicit ChunkWriter(FILE* out);
  // Packs one chunk of count samples from start (through mask) of width magnitude bits; 1, or
  // -1 with ErrorString set when writing out the chunks before it failed.
  template <bool kWide>
  int pack_and_write_chunk_to_file(const short* samples, int start, int count, int width, int mask);
  // Writes out every chunk packed so far; 1, or -1 with ErrorString set.
  int flush();

 private:
  static constexpr std::size_t kMaxChunkBytes = 2 + sizeof(ChunkWords);
  bool in_chunk_header(std::size_t offset) const;

  FILE* out_;
  const bool had_error_;  // the stream's error flag as the call found it
  std::size_t used_ = 0;
  unsigned char block_[1 << 14];
};

// Reads and unpacks one chunk into destination at position (through mask); a sample at or
// past limit fails with the overflow text. Returns its sample count, 0 at the end of the
// stream (or at an empty chunk), -1 on failure. The caller holds the stream's lock.
template <bool kWide>
int read_shortpack_chunk_from_file(FILE* in, short* destination, int position, int limit, int mask);

}  // namespace sampzip

#endif  // LIB_SAMPZIP_CHUNKS_HH_
