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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
constexpr char kOptions[] = ":w:s:b:n:r:o:d:L:S:h";  // leading colon: missing values reported here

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

void usage(FILE* to) {
  std::fprintf(
      to,
      "usage: melcep [-w ms] [-s ms] [-b bands] [-n coeffs] [-r rate] [-o file | -d dir]\n"
      "              [-L list] [-S k/n] [speechfile...]\n"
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

void say(const char* format, const char* a, const char* b = "") {
  end_progress();
  std::fprintf(stderr, format, a, b);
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
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      std::exit(0);
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("melcep (speechkit) %s\n", SPEECHKIT_VERSION);
      std::exit(0);
    }
  }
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

struct FreeWithFree {
  void operator()(void* p) const noexcept { std::free(p); }
};
using SampleBuffer = std::unique_ptr<short, FreeWithFree>;

struct FreeMatrix {
  void operator()(float** rows) const noexcept { Free2d(reinterpret_cast<void**>(rows)); }
};
using Matrix = std::unique_ptr<float*, FreeMatrix>;

struct FileCepstra {
  Matrix rows;
  int count = 0;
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
      end_progress();
      std::fprintf(stderr,
                   "melcep: %s: no header; read as 16-bit little-endian samples at %d Hz (-r "
                   "sets the rate)\n",
                   name, kRawRate);
    }
  }
  return n;
}

// ---- Cepstra ----

// The i-th value of SplitMix64 started at seed: a generator defined by its arithmetic alone, so
// the dither is the same on every machine and for any order in which frames are computed.
std::uint64_t splitmix64(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t z = seed + (i + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The dither of sample i of a file: +1 or -1.
short dither(std::uint64_t i) { return (splitmix64(kDitherSeed, i) >> 63) != 0 ? -1 : 1; }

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
bool floor_silent_frames(const char* name, const short* samples, int n, float rate, float** rows,
                         int count) {
  for (int r = 0; r < count; ++r) {
    if (finite_row(rows[r])) continue;
    const auto zeros = [](std::uint64_t i, short s) { return s == 0 ? dither(i) : s; };
    const auto every = [](std::uint64_t i, short s) {
      return static_cast<short>(std::clamp(s + dither(i), -32768, 32767));
    };
    if (!changed_frame(samples, n, rate, r, zeros, rows[r]) ||
        (!finite_row(rows[r]) && !changed_frame(samples, n, rate, r, every, rows[r]))) {
      say("melcep: %s: %s\n", name, ErrorString);
      return false;
    }
    if (!finite_row(rows[r])) {
      end_progress();
      std::fprintf(stderr, "melcep: %s: frame %d has no finite cepstrum, even dithered\n", name, r);
      return false;
    }
  }
  return true;
}

// Computes the cepstra of one speech file, one row per frame; says why and returns false on
// failure.
bool file_cepstra(const char* name, FileCepstra& out) {
  SampleBuffer samples;
  float rate = 0.0f;
  const int n = load_samples(name, samples, rate);
  if (n < 0) return false;
  float** cepstra = nullptr;
  const int rows =
      BandCepstrum(samples.get(), n, window_ms, step_ms, rate, bands, &cepstra, coeffs);
  if (rows < 0) {
    say("melcep: %s: %s\n", name, ErrorString);
    return false;
  }
  out.rows.reset(cepstra);
  out.count = rows;
  return floor_silent_frames(name, samples.get(), n, rate, cepstra, rows);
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
    const std::size_t values = static_cast<std::size_t>(files[i]->count) * coeffs;
    ok = values == 0 || std::fwrite(files[i]->rows.get()[0], sizeof(float), values, fp) == values;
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

// All inputs into one vector file.
bool run_one_output(const std::vector<std::string>& inputs) {
  std::vector<FileCepstra> files(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!file_cepstra(inputs[i].c_str(), files[i])) return false;
    show_progress(i + 1, inputs.size());
  }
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
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    FileCepstra f;
    if (!file_cepstra(inputs[i].c_str(), f) || !make_folders(names[i])) return false;
    vecio::Output out;
    if (!open_output(out, names[i]) || !write_vectors(out, {&f})) return false;
    show_progress(i + 1, inputs.size());
  }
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
