// Label files of other tools (Praat TextGrids, TIMIT .phn, HTK .lab and master label files,
// Kaldi CTM) and vavo files, read into one form whose times are integer 100 ns ticks, and
// written back out; shared by labconv and labload.
#ifndef SRC_BIN_LABCONV_LABFORMATS_H_
#define SRC_BIN_LABCONV_LABFORMATS_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tier.h"

namespace labformats {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerMillisecond = 10000;
constexpr std::size_t kMaxLabel = 22;  // what a phoneme index entry holds

enum class Format { kVavo, kTextGrid, kPhn, kLab, kMlf, kCtm };

// A failure to read or write one file. line is the 1-based line of the input it concerns, or 0
// when it concerns no line; what() is the text without file or line.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text, long line = 0) : std::runtime_error(text), line_(line) {}
  long line() const { return line_; }

 private:
  long line_;
};

// Reads the whole file at path into bytes; false with the system's reason in problem.
bool ReadFileBytes(const char* path, std::string* bytes, std::string* problem);

// The format named on a command line ("vavo", "textgrid", "phn", "lab", "mlf", "ctm"); false for
// any other name.
bool FormatFromName(std::string_view name, Format* format);
const char* FormatName(Format format);
// The extension written: ".vavo", ".TextGrid", ".phn", ".lab", ".mlf", ".ctm".
const char* FormatExtension(Format format);
// The format of a file from its first line (a TextGrid's "File type" or a UTF-16 mark,
// "#!MLF!#", a vavo keyword header line), else from its name's extension in any case; false
// when neither tells.
bool GuessFormat(std::string_view path, std::string_view bytes, Format* format);

// One labelled stretch in ticks. Labels are as the file holds them (UTF-8); an empty label is
// an empty TextGrid interval.
struct Span {
  std::int64_t start;
  std::int64_t end;
  std::string label;
};

// One keyword header line of a vavo file, kept to be written again.
struct HeaderLine {
  std::string keyword;
  bool has_values;
  std::vector<std::string> values;
};

// A grid of time points step = numerator / denominator ticks apart (a vavo frame, a sample).
struct Grid {
  std::int64_t numerator;
  std::int64_t denominator;
};

// What one input file (or one entry of a master label file or CTM file) holds.
struct Utterance {
  std::string name;  // the MLF entry's or CTM utterance's name; empty for one-utterance files
  std::vector<Span> spans;
  std::string tier_name;        // the TextGrid tier read
  std::int64_t end_ticks = -1;  // the TextGrid tier's xmax, -1 when the input has none
  bool from_vavo = false;       // header and frame are those of the vavo file read
  std::vector<HeaderLine> header;
  Grid frame{kTicksPerMillisecond, 1};
  std::string frame_text;  // MillisecondsPerFrame as the file wrote it
};

struct ReadOptions {
  std::string tier;                  // TextGrid tier; empty: "phones", else the first interval tier
  std::int64_t sample_rate = 16000;  // .phn samples per second
};

// Reads the text of a file in format (not vavo, which needs a file: see ReadVavo). TextGrids
// may be UTF-8 with or without a byte-order mark or UTF-16 in either order with its mark;
// every other format is read as UTF-8. Throws Error for malformed input, naming the line.
std::vector<Utterance> ReadText(Format format, std::string_view bytes, const ReadOptions& options);
// Reads a Praat TextGrid (long or short text form, any of the encodings above) and returns the
// tier named tier, or when tier is empty the one named "phones", else the first interval tier.
// Throws Error for malformed text, naming the line, and for a missing or point tier.
Utterance ReadTextGrid(std::string_view bytes, const std::string& tier);
// The offset of the first byte in text that is not well-formed UTF-8 or is NUL, or npos.
std::size_t Utf8Problem(std::string_view text);
// Reads a vavo file with ReadTierAndHeader; each frame boundary becomes ticks through the file's
// MillisecondsPerFrame (3.0 when it has none, as ReadTier takes it). Throws Error.
Utterance ReadVavo(const char* path);

// Turns the segments of one utterance into what a vavo file holds.
struct CleanOptions {
  bool label_empty = false;  // an empty interval becomes a segment labelled empty_label
  std::string empty_label;
  char white = '_';   // replaces each run of white space inside a label
  bool trim = false;  // an overlapping segment starts where the one before it ends
};
struct CleanNotes {
  int whitespace = 0;                 // labels whose white space was replaced or trimmed
  std::vector<std::string> messages;  // trimmed overlaps, zero-length segments
};
// Labels lose their outer white space and have inner runs replaced; empty ones are dropped as
// gaps (or labelled); the rest are ordered by start (equal starts in file order). A reversed
// segment, or an overlap without trim, throws Error naming the segments.
std::vector<Span> CleanSpans(const Utterance& utterance, const CleanOptions& options,
                             CleanNotes* notes);

// The nearest grid point number to ticks, a half going up.
std::int64_t ToGrid(std::int64_t ticks, Grid grid);
// Ticks of grid point n, to the nearest tick with a half going up.
std::int64_t FromGrid(std::int64_t n, Grid grid);
// A decimal number (an optional sign, digits with an optional point, an optional exponent)
// scaled by 10^shift and rounded once to an integer, a half going up; false when text is not
// such a number or the result does not fit 62 bits.
bool ParseDecimal(std::string_view text, int shift, std::int64_t* out);
// Ticks as the shortest exact decimal number of seconds ("0", "0.005", "-1.25").
std::string SecondsText(std::int64_t ticks);
// MillisecondsPerFrame text as a grid of ticks; false when it is not a positive decimal.
bool FrameGrid(std::string_view milliseconds, Grid* grid);

// Builds the vavo tier of spans on frame; a boundary whose frame number does not fit an int
// throws Error. Segments that round to zero length are kept and reported in notes.
Segment* MakeTier(const std::vector<Span>& spans, Grid frame, CleanNotes* notes);

// Reports each segment that the grid makes zero length where it was not.
void NoteRoundedAway(const std::vector<Span>& spans, Grid grid, CleanNotes* notes);
// Writes spans on frame with WriteTierAndHeader, header first. Throws Error with its text.
void WriteVavo(const char* path, const std::vector<Span>& spans, Grid frame,
               const std::vector<HeaderLine>& header, CleanNotes* notes);

// The texts of the other formats. Times are rounded once to each format's grid.
// A TextGrid's tier covers 0 (or an earlier first start) to the last end or end_ticks, with
// empty intervals in the gaps; zero-length segments, which Praat cannot hold, are left out and
// reported in notes.
std::string TextGridText(const std::vector<Span>& spans, const std::string& tier_name,
                         std::int64_t end_ticks, CleanNotes* notes);
std::string PhnText(const std::vector<Span>& spans, std::int64_t sample_rate);
std::string LabText(const std::vector<Span>& spans);
struct Named {
  std::string name;
  std::vector<Span> spans;
};
std::string MlfText(const std::vector<Named>& entries);
// decimals 2 or 3: the grid of 10 ms or 1 ms that starts and durations are written on.
std::string CtmText(const std::vector<Named>& utterances, int decimals);

// Reads any label file labload takes (format by GuessFormat unless given; vavo when that
// tells nothing) into a vavo tier: vavo files through ReadTier as they stand; the others on a 1 ms
// frame, with labels cleaned as CleanSpans does by default. On success stores the tier and its
// frame length and returns 1, with notes on what was changed; on failure returns -1 with the reason
// in *problem.
int LoadTier(const char* path, const Format* format, Segment** tier, float* frame_length,
             std::string* problem, CleanNotes* notes);

}  // namespace labformats

#endif  // SRC_BIN_LABCONV_LABFORMATS_H_
