// melcep: computes the mel-band cepstra of speech files and writes the frames of all of them,
// in order, as one vector file (count and dimension as text lines, the order byte, the floats),
// the layout cbtrain trains on. Frames without a finite cepstrum (digital silence) are left out.
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bandcep.h"
#include "errorstr.h"
#include "hostorder.h"
#include "multidim.h"
#include "waveload.h"

namespace {

constexpr float kWindowMs = 25.0f;
constexpr float kStepMs = 10.0f;
constexpr int kBands = 24;
constexpr int kCoeffs = 13;
constexpr char kOptions[] = ":w:s:b:n:o:h";  // leading colon: missing values reported here

float window_ms = kWindowMs;
float step_ms = kStepMs;
int bands = kBands;
int coeffs = kCoeffs;
const char* output_name = nullptr;  // null: standard output

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: melcep [-w ms] [-s ms] [-b bands] [-n coeffs] [-o file] speechfile...\n"
               "\n"
               "Writes the mel-band cepstra of the frames of the speech files, in order, as one\n"
               "vector file: frame count and dimension as text lines, the order byte, the floats.\n"
               "Frames of digital silence have no finite cepstrum; they are left out and counted\n"
               "on standard error. A speech file is SPHERE or any format libsndfile reads; \"-\"\n"
               "is standard input.\n"
               "\n"
               "\t-w ms      analysis window length in milliseconds [%g]\n"
               "\t-s ms      frame step in milliseconds             [%g]\n"
               "\t-b bands   number of mel bands                    [%d]\n"
               "\t-n coeffs  number of cepstral coefficients        [%d]\n"
               "\t-o file    output vector file                     [standard output]\n"
               "\t-h         this help message\n",
               static_cast<double>(kWindowMs), static_cast<double>(kStepMs), kBands, kCoeffs);
  std::exit(1);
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

int count(char option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < 1 || v > INT_MAX) {
    bad_value(option, "a whole number of at least 1", text);
  }
  return static_cast<int>(v);
}

void get_comline(int argc, char** argv) {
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
      case 'o':
        output_name = optarg;
        break;
      case 'h':  // like every program of the toolkit: the usage text and status 1
        usage();
      case ':':
        std::fprintf(stderr, "melcep: -%c needs a value\n", optopt);
        usage();
      default:
        std::fprintf(stderr, "melcep: unknown option -%c\n", optopt);
        usage();
    }
  }
  if (optind >= argc) usage();
}

// The cepstra of one speech file: the matrix from BandCepstrum, its finite rows moved to the
// front of its block.
struct FileCepstra {
  float** rows = nullptr;
  int kept = 0;
};

// Computes the cepstra of one speech file; prints why and returns false on failure.
bool add_file(const char* name, std::vector<FileCepstra>& files) {
  short* samples = nullptr;
  float rate = 0.0f;
  const int n = WaveLoad(name, &samples, &rate);
  if (n < 0) {
    std::fprintf(stderr, "melcep: %s: %s\n", name, ErrorString);
    return false;
  }
  float** cepstra = nullptr;
  const int rows = BandCepstrum(samples, n, window_ms, step_ms, rate, bands, &cepstra, coeffs);
  std::free(samples);
  if (rows < 0) {
    std::fprintf(stderr, "melcep: %s: %s\n", name, ErrorString);
    return false;
  }
  // A frame of digital silence has bands of zero energy, whose logarithm is -infinity, and so
  // no finite cepstrum; such frames would spoil any training on the file, so they are left out.
  // The rows lie one after another in one block from row 0, so the kept ones move up in it.
  int kept = 0;
  for (int r = 0; r < rows; ++r) {
    const float* row = cepstra[r];
    if (!std::all_of(row, row + coeffs, [](float c) { return std::isfinite(c); })) continue;
    if (kept != r) std::memmove(cepstra[kept], row, sizeof(float) * coeffs);
    ++kept;
  }
  if (kept < rows) {
    std::fprintf(stderr, "melcep: %s: %d of %d frames left out (silence has no finite cepstrum)\n",
                 name, rows - kept, rows);
  }
  files.push_back({cepstra, kept});
  return true;
}

// Writes the vector file; a file left half written is removed.
bool write_vectors(const std::vector<FileCepstra>& files) {
  std::size_t total = 0;
  for (const FileCepstra& f : files) total += static_cast<std::size_t>(f.kept);
  const char* shown = output_name != nullptr ? output_name : "standard output";
  if (total > static_cast<std::size_t>(INT_MAX)) {
    std::fprintf(stderr, "melcep: %s: too many frames for one vector file\n", shown);
    return false;
  }
  FILE* out = stdout;
  if (output_name != nullptr) {
    errno = 0;
    out = std::fopen(output_name, "wb");
    if (out == nullptr) {
      std::fprintf(stderr, "melcep: %s: %s\n", shown, SetErrorString("fopen failed"));
      return false;
    }
  }
  errno = 0;
  bool ok = std::fprintf(out, "%d\n%d\n", static_cast<int>(total), coeffs) > 0 &&
            std::fputc(static_cast<char>(HostOrder()), out) != EOF;
  for (std::size_t i = 0; ok && i < files.size(); ++i) {
    const std::size_t values = static_cast<std::size_t>(files[i].kept) * coeffs;
    ok = values == 0 || std::fwrite(files[i].rows[0], sizeof(float), values, out) == values;
  }
  const char* text = ok ? nullptr : SetErrorString("fwrite failed");
  if (output_name != nullptr) {
    if (std::fclose(out) != 0 && ok) ok = false, text = SetErrorString("fclose failed");
    if (!ok) std::remove(output_name);
  } else if (std::fflush(out) != 0 && ok) {
    ok = false, text = SetErrorString("fflush failed");
  }
  if (!ok) std::fprintf(stderr, "melcep: %s: %s\n", shown, text);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Whole speech files and cepstrum matrices are large blocks: keep them in the heap, where a
  // released block is used again, rather than mapping fresh zeroed pages for each one.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
  get_comline(argc, argv);
  std::vector<FileCepstra> files;
  bool ok = true;
  for (int i = optind; ok && i < argc; ++i) ok = add_file(argv[i], files);
  if (ok) ok = write_vectors(files);
  for (FileCepstra& f : files) Free2d(reinterpret_cast<void**>(f.rows));
  return ok ? 0 : 1;
}
