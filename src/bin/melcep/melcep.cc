// melcep: computes the mel-band cepstra of speech files and writes them in cbtrain's vector file
// layout (count and dimension as text lines, the order byte, the floats): the frames of all
// inputs, in order, as one file, or with -d one file per input plus the list of those files.
// Every frame gives one row, so row r of an input belongs to the time r x step: frames of
// digital silence get a fixed dither instead of the logarithm of zero (see floor_silent_frames).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bandcep.h"
#include "errorstr.h"
#include "hostorder.h"
#include "multidim.h"
#include "plumbing.hh"
#include "program_options.hh"
#include "seeded_random.hh"
#include "sigproc.h"
#include "threads.hh"
#include "vecio.hh"
#include "waveload.h"

namespace {

constexpr float kWindowMs = 25.0f;
constexpr float kStepMs = 10.0f;
constexpr int kBands = 24;
constexpr int kCoeffs = 13;
constexpr int kRawRate = 16000;                        // headerless input without -r
constexpr int kMaxRate = 1000000;                      // -r above this is refused
constexpr std::uint64_t kDitherSeed = 0x6d656c636570;  // "melcep"
constexpr std::size_t kTextProbeBytes = 512;           // bytes of headerless input tested for text
constexpr int kFramesPerPart = 256;                    // fewest frames of a file worth a thread
constexpr char kOptions[] =
    ":w:s:b:n:r:o:d:L:S:j:h";  // leading colon: missing values reported here

float window_ms = kWindowMs;
float step_ms = kStepMs;
int bands = kBands;
int coeffs = kCoeffs;
int raw_rate = kRawRate;
bool rate_given = false;
const char* output_name = nullptr;  // null: standard output
const char* output_dir = nullptr;   // -d: one feature file per input
const char* list_name = nullptr;    // -L
int shard = 0, shards = 0;          // -S K/N; 0/0: every input
bool progress = false;              // a progress line on a terminal
bool progress_shown = false;
int threads = 0;  // -j; 0: SPEECHKIT_THREADS, else the CPUs

void usage(FILE* to) {
  std::fprintf(
      to,
      "usage: melcep [-w ms] [-s ms] [-b bands] [-n coeffs] [-r rate] [-o file | -d dir]\n"
      "              [-L list] [-S k/n] [-j threads] [speechfile...]\n"
      "\n"
      "Writes the mel-band cepstra of the speech files as cbtrain vector files: frame count and\n"
      "dimension as text lines, the order byte, the floats. Every frame is one row, so row r of\n"
      "a file belongs to the time r x step; frames of digital silence get a fixed dither of one\n"
      "unit (the same on every machine) instead of the logarithm of zero. A speech file is\n"
      "SPHERE or any format libsndfile reads, else headerless 16-bit little-endian samples;\n"
      "\"-\" is standard input.\n"
      "\n"
      "\t-w ms      analysis window length in milliseconds      [%g]\n"
      "\t-s ms      frame step in milliseconds                  [%g]\n"
      "\t-b bands   number of mel bands                         [%d]\n"
      "\t-n coeffs  number of cepstral coefficients             [%d]\n"
      "\t-r rate    sampling rate of headerless input in Hz     [%d, with a warning]\n"
      "\t-o file    one vector file of all frames, in order     [standard output]\n"
      "\t-d dir     one vector file per input (dir/NAME.vec for input NAME.EXT) and\n"
      "\t           dir/all.list (dir/K.list with -S) naming them in input order\n"
      "\t-L list    read input names from list, one a line, after the operands\n"
      "\t-S k/n     only the k-th of n contiguous shards of the inputs (sizes by count,\n"
      "\t           differing by at most one, the larger first)\n"
      "\t-j threads threads over the files and the frames of a file\n"
      "\t           [$SPEECHKIT_THREADS, else the CPUs]; the output is the same for any count\n"
      "\t-h, --help this help message\n"
      "\t--version  the toolkit's version\n",
      static_cast<double>(kWindowMs), static_cast<double>(kStepMs), kBands, kCoeffs, kRawRate);
}

[[noreturn]] void usage_error() {
  usage(stderr);
  std::exit(1);
}

// Ends a progress line before any other message.
void end_progress() {
  if (progress_shown) std::fputc('\n', stderr);
  progress_shown = false;
}

// While a thread works on a file or on part of one, its messages are kept here and written
// afterwards in input order, so that a run says the same whatever the thread count.
thread_local std::string* captured = nullptr;

void put(const std::string& text) {
  if (text.empty()) return;
  if (captured != nullptr) {
    *captured += text;
    return;
  }
  end_progress();
  std::fputs(text.c_str(), stderr);
}

[[gnu::format(printf, 1, 2)]] void tell(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  put(text);
}

void say(const char* format, const char* a, const char* b = "") {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  tell(format, a, b);
#pragma GCC diagnostic pop
}

[[noreturn]] void bad_value(char option, const char* what, const char* text) {
  std::fprintf(stderr, "melcep: -%c needs %s, not \"%s\"\n", option, what, text);
  std::exit(1);
}

float milliseconds(char option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0.0f) {
    bad_value(option, "a positive number of milliseconds", text);
  }
  return v;
}

long whole(const char* text, const char** end_out = nullptr) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || *text == '-' || *text == '+' || *text == ' ') return -1;
  if (end_out != nullptr) {
    *end_out = end;
  } else if (*end != '\0') {
    return -1;
  }
  return v;
}

int count(char option, const char* text) {
  const long v = whole(text);
  if (v < 1 || v > INT_MAX) bad_value(option, "a whole number of at least 1", text);
  return static_cast<int>(v);
}

void parse_shard(const char* text) {
  const char* slash = nullptr;
  const long k = whole(text, &slash);
  const long n = k >= 0 && *slash == '/' ? whole(slash + 1) : -1;
  if (k < 1 || n < 1 || k > n || n > INT_MAX) {
    bad_value('S', "k/n with 1 <= k <= n", text);
  }
  shard = static_cast<int>(k);
  shards = static_cast<int>(n);
}

void get_comline(int argc, char** argv) {
  speechkit::AnswerHelpOrVersion(argc, argv, "melcep", usage);
  int c;
  opterr = 0;  // getopt would name the program by its full path; say it here instead
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'w':
        window_ms = milliseconds('w', optarg);
        break;
      case 's':
        step_ms = milliseconds('s', optarg);
        break;
      case 'b':
        bands = count('b', optarg);
        break;
      case 'n':
        coeffs = count('n', optarg);
        break;
      case 'r': {
        const long v = whole(optarg);
        if (v < 1 || v > kMaxRate) bad_value('r', "a sampling rate from 1 to 1000000 Hz", optarg);
        raw_rate = static_cast<int>(v);
        rate_given = true;
        break;
      }
      case 'o':
        output_name = optarg;
        break;
      case 'd':
        output_dir = optarg;
        break;
      case 'L':
        list_name = optarg;
        break;
      case 'S':
        parse_shard(optarg);
        break;
      case 'j':
        threads = speechkit::ParseThreadCount(optarg);
        if (threads == 0) {
          std::fprintf(stderr, "melcep: -j needs a thread count from 1 to %d, not \"%s\"\n",
                       speechkit::kMaxThreads, optarg);
          std::exit(1);
        }
        break;
      case 'h':
        usage(stdout);
        std::exit(0);
      case ':':
        std::fprintf(stderr, "melcep: -%c needs a value\n", optopt);
        usage_error();
      default:
        std::fprintf(stderr, "melcep: unknown option -%c\n", optopt);
        usage_error();
    }
  }
  if (output_name != nullptr && output_dir != nullptr) {
    std::fprintf(stderr, "melcep: -o and -d exclude each other\n");
    usage_error();
  }
  if (optind >= argc && list_name == nullptr) usage_error();
}

// ---- Inputs ----

using SampleBuffer = speechkit::CHeap<short>;

struct FreeMatrix {
  void operator()(float** rows) const noexcept { Free2d(reinterpret_cast<void**>(rows)); }
};
using Matrix = std::unique_ptr<float*, FreeMatrix>;

// The rows of one input, in consecutive runs of frames (one per thread that made them).
struct FileCepstra {
  struct Run {
    Matrix rows;
    int count = 0;  // rows used; the matrix may hold a few more
  };
  std::vector<Run> runs;
  int count = 0;  // rows of all runs
};

// Reads the input names of a list file, one a line; empty lines are skipped.
bool read_list(const char* name, std::vector<std::string>& inputs) {
  FILE* fp = stdin;
  if (std::strcmp(name, "-") != 0) {
    errno = 0;
    fp = std::fopen(name, "r");
    if (fp == nullptr) {
      say("melcep: %s: %s\n", name, SetErrorString("fopen failed"));
      return false;
    }
  }
  std::string line;
  int c;
  while ((c = std::getc(fp)) != EOF) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (!line.empty()) inputs.push_back(line);
    line.clear();
  }
  if (!line.empty()) inputs.push_back(line);
  const bool failed = std::ferror(fp) != 0;
  if (fp != stdin) static_cast<void>(std::fclose(fp));  // read only: nothing to lose
  if (failed) say("melcep: %s: %s\n", name, "read error");
  return !failed;
}

// Whether bytes[0..n-1] read as text: valid UTF-8 without control characters other than tab,
// newline, carriage return and form feed. Sampled speech almost never passes: silence is zero
// bytes and low-order bytes of real samples take every value.
bool looks_like_text(const unsigned char* bytes, std::size_t n) {
  if (n == 0) return false;
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f') return false;
      if (b == 0x7f) return false;
      ++i;
      continue;
    }
    const int follow = b >= 0xf0 && b < 0xf5 ? 3 : b >= 0xe0 ? 2 : b >= 0xc2 && b < 0xe0 ? 1 : -1;
    if (follow < 0 || (b >= 0xf5)) return false;
    for (int k = 1; k <= follow; ++k) {
      if (i + k >= n) return true;  // cut at the end of the probe
      if ((bytes[i + k] & 0xc0) != 0x80) return false;
    }
    i += static_cast<std::size_t>(follow) + 1;
  }
  return true;
}

// True when name is a regular file or cannot be examined (the open then says why).
bool regular_or_missing(const char* name) {
  struct stat st;
  return stat(name, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// Loads one speech file. Returns the sample count, or -1 after saying why.
int load_samples(const char* name, SampleBuffer& samples, float& rate) {
  short* raw = nullptr;
  int headerless = 0;
  // The loader peeks at a named file, closes it and lets the reader open it again: a pipe or
  // device would lose what the peek took. Such a file becomes the standard input stream, which
  // the loader peeks at without losing anything, and is read as "-".
  const char* load_name = name;
  if (std::strcmp(name, "-") != 0 && !regular_or_missing(name)) {
    errno = 0;
    if (std::freopen(name, "rb", stdin) == nullptr) {
      say("melcep: %s: %s\n", name, SetErrorString("fopen failed"));
      return -1;
    }
    load_name = "-";
  }
  const int n = WaveLoadWithRate(load_name, &raw, &rate, raw_rate, &headerless);
  if (n < 0) {
    say("melcep: %s: %s\n", name, ErrorString);
    return -1;
  }
  samples.reset(raw);
  if (headerless != 0) {
    unsigned char probe[kTextProbeBytes];
    const std::size_t bytes = std::min(kTextProbeBytes, static_cast<std::size_t>(n) * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
      const auto s = static_cast<unsigned short>(raw[i / 2]);
      probe[i] = static_cast<unsigned char>(i % 2 == 0 ? s & 0xff : s >> 8);
    }
    if (looks_like_text(probe, bytes)) {
      say("melcep: %s: %s\n", name, "looks like text, not speech samples; refused");
      return -1;
    }
    if (!rate_given) {
      tell(
          "melcep: %s: no header; read as 16-bit little-endian samples at %d Hz (-r sets the "
          "rate)\n",
          name, kRawRate);
    }
  }
  return n;
}

// ---- Cepstra ----

// The dither of sample i of a file: +1 or -1.
short dither(std::uint64_t i) {
  return (speechkit::SeededRandom::At(kDitherSeed, i) >> 63) != 0 ? -1 : 1;
}

bool finite_row(const float* row) {
  return std::all_of(row, row + coeffs, [](float c) { return std::isfinite(c); });
}

// Frame length and step in samples, as BandCepstrum works them out.
void frame_sizes(float rate, int* length, int* step) {
  *length = static_cast<int>((window_ms / 1000.0f) * rate);
  *step = static_cast<int>(rate * (step_ms / 1000.0f));
}

// The cepstrum of frame r of samples[0..n-1] with the frame's samples changed by change(i, s)
// (i counted from the file's first sample, zeros past its end included), written to out.
// Returns false with ErrorString set when BandCepstrum fails.
template <typename Change>
bool changed_frame(const short* samples, int n, float rate, int r, Change change, float* out) {
  int length, step;
  frame_sizes(rate, &length, &step);
  // One frame alone: room for one step at least, so BandCepstrum makes exactly row 0 from it.
  std::vector<short> frame(static_cast<std::size_t>(std::max(length, step)), 0);
  const std::int64_t first = static_cast<std::int64_t>(r) * step;
  for (int k = 0; k < length; ++k) {
    const std::int64_t i = first + k;
    frame[k] = change(static_cast<std::uint64_t>(i), i < n ? samples[i] : short{0});
  }
  float** one = nullptr;
  const int rows = BandCepstrum(frame.data(), static_cast<int>(frame.size()), window_ms, step_ms,
                                rate, bands, &one, coeffs);
  if (rows < 1) {
    if (rows == 0) ErrorString = "BandCepstrum made no frame";
    return false;
  }
  std::memcpy(out, one[0], sizeof(float) * coeffs);
  Free2d(reinterpret_cast<void**>(one));
  return true;
}

// A frame of digital silence has bands of zero energy, whose logarithm is -infinity. Such a
// frame keeps its row: its zero samples become +1 or -1 by the sign bit of the i-th SplitMix64
// value from kDitherSeed, i the sample's position in the file, and the row is the cepstrum of
// the dithered frame. Silent rows thus stay distinct from one another (so training on them
// cannot end with a codevector that wins nothing) and are the same on every run and machine.
// A frame still without a finite cepstrum then (none seen in speech) has the dither added to
// every sample. Returns false, after saying why, when a frame stays without one or fails.
// Rows[0..count-1] are the frames first .. first+count-1.
bool floor_silent_frames(const char* name, const short* samples, int n, float rate, float** rows,
                         int first, int count) {
  for (int r = first; r < first + count; ++r) {
    float* row = rows[r - first];
    if (finite_row(row)) continue;
    const auto zeros = [](std::uint64_t i, short s) { return s == 0 ? dither(i) : s; };
    const auto every = [](std::uint64_t i, short s) {
      return static_cast<short>(std::clamp(s + dither(i), -32768, 32767));
    };
    if (!changed_frame(samples, n, rate, r, zeros, row) ||
        (!finite_row(row) && !changed_frame(samples, n, rate, r, every, row))) {
      say("melcep: %s: %s\n", name, ErrorString);
      return false;
    }
    if (!finite_row(row)) {
      tell("melcep: %s: frame %d has no finite cepstrum, even dithered\n", name, r);
      return false;
    }
  }
  return true;
}

// The window length the Hamming table of the front end is built for; -1 before the first. The
// table is shared by every thread and rebuilt whenever the window length changes, so it is
// built only here, while no thread of this program runs, and threads only read it.
int table_length = -1;

void build_table(int length) {
  if (length > 0) {
    std::vector<float> frame(static_cast<std::size_t>(length), 0.0f);
    static_cast<void>(Hamming(frame.data(), frame.data(), length));
  }
  table_length = length;
}

// Loading sets the shared ErrorString and may read the standard input: one file at a time.
std::mutex loading;

// The cepstra of frames [first, first + count) of samples[0..n-1] into run: one BandCepstrum
// call on the samples those frames cover (a frame never depends on samples outside its window),
// then the silent frames floored. Says why and returns false on failure.
bool run_cepstra(const char* name, const short* samples, int n, float rate, int first, int count,
                 bool whole, FileCepstra::Run& run) {
  int length, step;
  frame_sizes(rate, &length, &step);
  const short* from = samples;
  int have = n;
  if (!whole) {
    const std::int64_t start = static_cast<std::int64_t>(first) * step;
    const std::int64_t need = std::max(static_cast<std::int64_t>(count) * step,
                                       static_cast<std::int64_t>(count - 1) * step + length);
    from = samples + start;
    have = static_cast<int>(std::min<std::int64_t>(n - start, need));
  }
  float** cepstra = nullptr;
  const int rows = BandCepstrum(from, have, window_ms, step_ms, rate, bands, &cepstra, coeffs);
  if (rows < 0) {
    say("melcep: %s: %s\n", name, ErrorString);
    return false;
  }
  run.rows.reset(cepstra);
  run.count = whole ? rows : std::min(rows, count);
  return floor_silent_frames(name, samples, n, rate, cepstra, first, run.count);
}

// Computes the cepstra of one speech file, one row per frame, its frames spread over up to
// frame_threads threads; says why and returns false on failure. When the file's window length
// is not the one the Hamming table holds and the table may not be rebuilt (other threads run),
// sets *deferred and returns false without a word.
bool file_cepstra(const char* name, FileCepstra& out, int frame_threads, bool may_build,
                  bool* deferred) {
  SampleBuffer samples;
  float rate = 0.0f;
  int n;
  {
    std::lock_guard<std::mutex> hold(loading);
    n = load_samples(name, samples, rate);
  }
  if (n < 0) return false;
  int length, step;
  frame_sizes(rate, &length, &step);
  if (length != table_length) {
    if (!may_build) {
      *deferred = true;
      return false;
    }
    build_table(length);
  }
  const int frames = step > 0 && n >= step ? n / step : 0;
  const std::size_t parts =
      std::clamp<std::size_t>(static_cast<std::size_t>(frames / kFramesPerPart), 1,
                              static_cast<std::size_t>(frame_threads));
  if (parts == 1) {
    out.runs.resize(1);
    if (!run_cepstra(name, samples.get(), n, rate, 0, frames, true, out.runs[0])) return false;
    out.count = out.runs[0].count;
    return true;
  }
  // The Hamming table holds this file's window length already (see table_length).
  out.runs.resize(parts);
  std::vector<std::string> messages(parts);
  std::vector<char> ok(parts, 0), exhausted(parts, 0);
  speechkit::RunParts(frame_threads, parts, [&](std::size_t part) {
    std::size_t begin, end;
    speechkit::PartRange(static_cast<std::size_t>(frames), parts, part, &begin, &end);
    std::string* outer = captured;
    captured = &messages[part];
    try {
      ok[part] = run_cepstra(name, samples.get(), n, rate, static_cast<int>(begin),
                             static_cast<int>(end - begin), false, out.runs[part]);
    } catch (const std::bad_alloc&) {
      exhausted[part] = 1;  // said by main, in its turn
    }
    captured = outer;
  });
  out.count = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    put(messages[part]);
    if (exhausted[part] != 0) throw std::bad_alloc();
    if (!ok[part]) return false;  // a run of frames alone would have stopped here
    out.count += out.runs[part].count;
  }
  return true;
}

// ---- Outputs ----

// Opens an output through vecio::Output (a temporary file renamed into place; devices and FIFOs
// written in place, links refused); says why and returns false when it cannot.
bool open_output(vecio::Output& out, const std::string& name) {
  std::string why;
  if (out.open(name, &why)) return true;
  say("melcep: %s: %s\n", name.empty() ? "standard output" : name.c_str(), why.c_str());
  return false;
}

// Ends an output; says why and returns false when a write, the close or the rename failed.
bool commit_output(vecio::Output& out, bool ok) {
  std::string why;
  if (out.commit(ok, &why)) return true;
  say("melcep: %s: %s\n", out.name().c_str(), why.c_str());
  return false;
}

// Writes the head and the rows of the vector file.
bool write_vectors(vecio::Output& out, const std::vector<const FileCepstra*>& files) {
  std::size_t total = 0;
  for (const FileCepstra* f : files) total += static_cast<std::size_t>(f->count);
  if (total > static_cast<std::size_t>(INT_MAX)) {
    say("melcep: %s: %s\n", out.name().c_str(), "too many frames for one vector file");
    return false;  // the temporary goes with out
  }
  FILE* fp = out.stream();
  errno = 0;
  bool ok = std::fprintf(fp, "%d\n%d\n", static_cast<int>(total), coeffs) > 0 &&
            std::fputc(static_cast<char>(HostOrder()), fp) != EOF;
  for (std::size_t i = 0; ok && i < files.size(); ++i) {
    for (const FileCepstra::Run& run : files[i]->runs) {
      const std::size_t values = static_cast<std::size_t>(run.count) * coeffs;
      ok = ok &&
           (values == 0 || std::fwrite(run.rows.get()[0], sizeof(float), values, fp) == values);
    }
  }
  return commit_output(out, ok);
}

// The feature file of an input under -d: dir/ + the input's path without its extension + .vec.
// Leading slashes and "." parts are dropped; a ".." part or "-" has no place there ("" then).
std::string feature_name(const std::string& input) {
  if (input == "-") return {};
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= input.size()) {
    std::size_t slash = input.find('/', at);
    if (slash == std::string::npos) slash = input.size();
    const std::string part = input.substr(at, slash - at);
    if (part == "..") return {};
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  if (parts.empty()) return {};
  std::string& last = parts.back();
  const std::size_t dot = last.rfind('.');
  if (dot != std::string::npos && dot > 0) last.resize(dot);
  std::string name = output_dir;
  for (const std::string& p : parts) name += "/" + p;
  return name + ".vec";
}

// Makes the folders of path up to its last slash.
bool make_folders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    errno = 0;
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      say("melcep: %s: %s\n", folder.c_str(), SetErrorString("mkdir failed"));
      return false;
    }
  }
  return true;
}

// Refuses an output that is the same file as an input, before anything is written.
bool check_not_an_input(const std::string& output, const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs) {
    if (speechkit::SameFile(output.c_str(), input.c_str())) {
      say("melcep: %s: is the input %s; refused\n", output.c_str(), input.c_str());
      return false;
    }
  }
  return true;
}

void show_progress(std::size_t done, std::size_t total) {
  if (!progress) return;
  std::fprintf(stderr, "\rmelcep: %zu of %zu files", done, total);
  progress_shown = true;
}

// Whether an input is read through the standard input stream ("-", a pipe or a device).
bool through_stdin(const std::string& input) {
  return input == "-" || !regular_or_missing(input.c_str());
}

// Computes the inputs and hands each to take(index, cepstra) in input order, batch inputs at a
// time spread over the threads (the frames of a file too when there are threads to spare).
// Messages come out in input order and the run ends at the first failing input, so that what
// is said and written is the same for any thread count. Returns false on the first failure.
template <typename Take>
bool compute_inputs(const std::vector<std::string>& inputs, std::size_t batch, Take take) {
  const bool reads_stdin = std::any_of(inputs.begin(), inputs.end(), through_stdin);
  const int file_threads = reads_stdin ? 1
                                       : static_cast<int>(std::clamp<std::size_t>(
                                             inputs.size(), 1, static_cast<std::size_t>(threads)));
  const int frame_threads = std::max(1, threads / file_threads);
  struct Job {
    FileCepstra cepstra;
    std::string messages;
    bool ok = false;
    bool deferred = false;
    bool exhausted = false;
  };
  if (file_threads > 1 && table_length < 0 && !inputs.empty()) {
    // The first file's window length, from a load whose words are dropped: the first batch can
    // then start with the table built (a file that fails here is said again in its turn).
    std::string dropped;
    captured = &dropped;
    SampleBuffer samples;
    float rate = 0.0f;
    if (load_samples(inputs[0].c_str(), samples, rate) >= 0) {
      int length, step;
      frame_sizes(rate, &length, &step);
      if (length > 0) build_table(length);  // else the file fails alone, in its turn
    }
    captured = nullptr;
  }
  for (std::size_t i = 0; i < inputs.size();) {
    if (file_threads == 1 || table_length < 0) {
      // One file alone, in this thread, with every thread for its frames; it may rebuild the
      // Hamming table, since no other thread runs.
      FileCepstra cepstra;
      bool deferred = false;
      if (!file_cepstra(inputs[i].c_str(), cepstra, threads, true, &deferred) ||
          !take(i, cepstra)) {
        return false;
      }
      show_progress(++i, inputs.size());
      continue;
    }
    const std::size_t end = std::min(inputs.size(), i + batch);
    std::vector<Job> jobs(end - i);
    // The threads start only here, with the Hamming table built for table_length by an earlier
    // file; they only read it. A file of another window length is deferred to the ordered pass
    // below, where it runs alone.
    speechkit::RunParts(file_threads, jobs.size(), [&](std::size_t k) {
      Job& job = jobs[k];
      captured = &job.messages;
      try {
        job.ok =
            file_cepstra(inputs[i + k].c_str(), job.cepstra, frame_threads, false, &job.deferred);
      } catch (const std::bad_alloc&) {
        job.exhausted = true;  // said by main, in its turn
      }
      captured = nullptr;
    });
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      Job& job = jobs[k];
      if (job.deferred) {
        job = Job{};  // what its first load said is said again now
        job.ok = file_cepstra(inputs[i + k].c_str(), job.cepstra, threads, true, &job.deferred);
      } else {
        put(job.messages);
        if (job.exhausted) throw std::bad_alloc();
      }
      if (!job.ok || !take(i + k, job.cepstra)) return false;
      job.cepstra = FileCepstra{};
      show_progress(i + k + 1, inputs.size());
    }
    i = end;
  }
  return true;
}

// All inputs into one vector file.
bool run_one_output(const std::vector<std::string>& inputs) {
  std::vector<FileCepstra> files(inputs.size());
  const bool done = compute_inputs(inputs, inputs.size(), [&](std::size_t i, FileCepstra& f) {
    files[i] = std::move(f);
    return true;
  });
  if (!done) return false;
  end_progress();
  std::vector<const FileCepstra*> all;
  for (const FileCepstra& f : files) all.push_back(&f);
  vecio::Output out;
  if (!open_output(out, output_name != nullptr ? output_name : "")) return false;
  return write_vectors(out, all);
}

// One vector file per input, then the list of them. A failing input ends the run; the files
// written before it stay, the list is not written.
bool run_per_file(const std::vector<std::string>& inputs) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const std::string& input : inputs) {
    std::string name = feature_name(input);
    if (name.empty()) {
      say("melcep: %s: %s\n", input.c_str(), "no feature file name under -d (\"-\" or \"..\")");
      return false;
    }
    if (!seen.insert(name).second) {
      say("melcep: %s: feature file %s is made for an earlier input already\n", input.c_str(),
          name.c_str());
      return false;
    }
    if (!check_not_an_input(name, inputs)) return false;
    names.push_back(std::move(name));
  }
  const std::string list = std::string(output_dir) + "/" +
                           (shards > 0 ? std::to_string(shard) : std::string("all")) + ".list";
  if (!check_not_an_input(list, inputs)) return false;
  if (!make_folders(list)) return false;
  // Batches of one file per thread keep the cepstra held at once to a file per thread.
  const std::size_t batch = static_cast<std::size_t>(threads);
  const bool done = compute_inputs(inputs, batch, [&](std::size_t i, FileCepstra& f) {
    if (!make_folders(names[i])) return false;
    vecio::Output out;
    return open_output(out, names[i]) && write_vectors(out, {&f});
  });
  if (!done) return false;
  end_progress();
  vecio::Output out;
  if (!open_output(out, list)) return false;
  errno = 0;
  bool ok = true;
  for (const std::string& name : names) {
    ok = ok && std::fprintf(out.stream(), "%s\n", name.c_str()) >= 0;
  }
  return commit_output(out, ok);
}

int run(int argc, char** argv) {
  get_comline(argc, argv);
  if (threads == 0) {
    std::string why;
    threads = speechkit::DefaultThreadCount(&why);
    if (threads == 0) {
      std::fprintf(stderr, "melcep: %s\n", why.c_str());
      return 1;
    }
  }
  std::vector<std::string> inputs(argv + optind, argv + argc);
  if (list_name != nullptr && !read_list(list_name, inputs)) return 1;
  if (shards > 0) {
    std::size_t begin, end;
    speechkit::PartRange(inputs.size(), static_cast<std::size_t>(shards),
                         static_cast<std::size_t>(shard - 1), &begin, &end);
    inputs = std::vector<std::string>(inputs.begin() + static_cast<long>(begin),
                                      inputs.begin() + static_cast<long>(end));
  }
  // A pipe or device among the inputs is read through the standard input stream.
  if (std::find(inputs.begin(), inputs.end(), "-") != inputs.end()) {
    for (const std::string& input : inputs) {
      if (input != "-" && !regular_or_missing(input.c_str())) {
        say("melcep: %s: %s\n", input.c_str(),
            "a pipe or device is not read in the same run as standard input");
        return 1;
      }
    }
  }
  progress = isatty(STDERR_FILENO) != 0 && inputs.size() > 1;
  if (output_dir != nullptr) return run_per_file(inputs) ? 0 : 1;
  if (output_name != nullptr && !check_not_an_input(output_name, inputs)) return 1;
  return run_one_output(inputs) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Whole speech files and cepstrum matrices are large blocks: keep them in the heap, where a
  // released block is used again, rather than mapping fresh zeroed pages for each one.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    end_progress();
    std::fprintf(stderr, "melcep: out of memory\n");
    return 1;
  }
}
