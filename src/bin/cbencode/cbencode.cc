// cbencode: quantizes a feature file with a codebook. Each feature vector gets the index of its
// codevector by the rule cbtrain trains with: the assignment pass of cbtrain itself (scores
// x.c - c.c/2 in double stored as float, the first highest score winning), so an index here is
// the cell cbtrain put the vector in. The vectors are cut into contiguous parts, one pass object
// each, over the threads; a vector's winner depends on nothing but the vector and the codebook,
// so the output is the same for any thread count.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cbtrain.h"
#include "hostorder.h"
#include "lbg_pass.h"
#include "multidim.h"
#include "plumbing.hh"
#include "program_options.hh"
#include "threads.hh"
#include "vecio.hh"

namespace {

// The leading colon makes getopt return ':' for an option without its value and '?' for an unknown
// one, so the option switch can word the two errors differently.
constexpr char kOptions[] = ":dt:o:j:h";
constexpr std::size_t kMinPartVectors = 4096;  // fewer vectors per part are not worth a thread

enum class Format { kText, kNpy, kIndex };

void usage(FILE* to) {
  std::fprintf(
      to,
      "usage: cbencode [-d] [-t text|npy|idx] [-o file] [-j threads] codebook features\n"
      "\n"
      "Writes for every feature vector the index of its nearest codevector, by cbtrain's\n"
      "own assignment (ties to the lowest index). The files are cbtrain's codebook and\n"
      "feature files, either byte order; \"-\" reads the features from standard input.\n"
      "\n"
      "\t-d         also each vector's squared distance to its codevector\n"
      "\t-t kind    text: one index a line (\"index distance\" with -d);\n"
      "\t           npy: int32 (N,), with -d a record of index <i4 and distance <f4;\n"
      "\t           idx: \"N\\n1\\n\" (\"N\\n2\\n\" with -d), the order byte, then N int32\n"
      "\t           (each followed by a float32 distance with -d), host order  [text,\n"
      "\t           or from the output's extension .npy, .idx, .txt]\n"
      "\t-o file    output file                                  [standard output]\n"
      "\t-j threads threads                        [$SPEECHKIT_THREADS, else the CPUs]\n"
      "\t-h, --help this help message\n"
      "\t--version  the toolkit's version\n");
}

[[noreturn]] void usage_error() {
  usage(stderr);
  std::exit(1);
}

// Returns the exit status 1, so that run can print the reason and leave in one statement.
int fail(const std::string& name, const std::string& why) {
  std::fprintf(stderr, "cbencode: %s: %s\n", name.c_str(), why.c_str());
  return 1;
}

struct FreeArray {
  // unique_ptr calls this only for a non-null array, so a reader that returned null needs no
  // release.
  void operator()(float** rows) const noexcept { Free2d(reinterpret_cast<void**>(rows)); }
};
using Array = std::unique_ptr<float*, FreeArray>;

// Opens a named file, or standard input for "-".
FILE* open_input(const std::string& name) {
  if (name == "-") return stdin;
  // Cleared so that the text made from errno after a failed open can't come from an earlier call.
  errno = 0;
  return std::fopen(name.c_str(), "rb");
}

// The winners and squared distances of vectors [begin, end).
const char* encode_part(float** codebook, float** data, int m, int D, std::size_t begin,
                        std::size_t end, bool distances, int* labels, float* squares) {
  // The pass object belongs to this part alone. labels and squares are the arrays of the whole
  // run, indexed by global vector number; parts write disjoint ranges of them and so need no lock.
  cbtrain::LbgPass pass;
  // The cast can't overflow: begin and end lie within the vector count, which is itself an int.
  const int n = static_cast<int>(end - begin);
  if (const char* why = pass.init(m, n, D)) return why;
  // Shifting the row pointers makes the pass count its vectors from 0, so its label k belongs to
  // vector begin + k, which is where the copy below puts it.
  pass.assign(codebook, data + begin);
  std::memcpy(labels + begin, pass.labels(), sizeof(int) * static_cast<std::size_t>(n));
  // The pass's scores leave out the x.x term, so the distance is computed afresh from the winner.
  // Differences are taken in float, squared and summed in double, and rounded once when stored: x
  // = (1, 2) and c = (0, 4) give 1 + 4 = 5.
  if (distances) {
    for (std::size_t i = begin; i < end; ++i) {
      const float* x = data[i];
      const float* c = codebook[labels[i]];
      double e = 0;
      for (int j = 0; j < D; ++j) {
        const float d = x[j] - c[j];
        e += static_cast<double>(d) * d;
      }
      squares[i] = static_cast<float>(e);
    }
  }
  return nullptr;
}

// Returns false at the first write that falls short. Text output and output without distances
// finish inside the switch; the two binary formats with distances write only their header there
// and go on to the shared loop at the end.
bool write_output(FILE* f, Format format, bool distances, const std::vector<int>& labels,
                  const std::vector<float>& squares) {
  const std::size_t n = labels.size();
  switch (format) {
    case Format::kText:
      for (std::size_t i = 0; i < n; ++i) {
        // Nine significant digits are enough to read a float back to the same value.
        const int w = distances
                          ? std::fprintf(f, "%d %.9g\n", labels[i], static_cast<double>(squares[i]))
                          : std::fprintf(f, "%d\n", labels[i]);
        if (w < 0) return false;
      }
      return true;
    case Format::kNpy: {
      if (!distances) {
        return vecio::write_npy_header(f, vecio::host_int_descr(), n, 0) &&
               std::fwrite(labels.data(), 4, n, f) == n;
      }
      // A structured type of two 4-byte fields without padding, matching the 8 bytes per vector
      // that the final loop writes.
      const std::string descr = std::string("[('index', ") + vecio::host_int_descr() +
                                "), ('distance', " + vecio::host_float_descr() + ")]";
      if (!vecio::write_npy_header(f, descr.c_str(), n, 0)) return false;
      break;
    }
    case Format::kIndex:
      if (std::fprintf(f, "%zu\n%d\n", n, distances ? 2 : 1) < 0 ||
          std::fputc(HostOrder(), f) == EOF)
        return false;
      if (!distances) return std::fwrite(labels.data(), 4, n, f) == n;
      break;
  }
  // Index and distance side by side, as the record and the idx layout both hold them.
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fwrite(&labels[i], 4, 1, f) != 1 || std::fwrite(&squares[i], 4, 1, f) != 1)
      return false;
  }
  return true;
}

int run(int argc, char** argv) {
  // Must come before getopt, whose option string knows no long options and would reject --help and
  // --version.
  speechkit::AnswerHelpOrVersion(argc, argv, "cbencode", usage);
  bool distances = false;
  const char* format_text = nullptr;
  std::string output;
  // 0 means that no count was given; ParseThreadCount also returns 0 for a bad value, which is why
  // -j rejects it at once.
  int threads = 0;
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'd':
        distances = true;
        break;
      case 't':
        format_text = optarg;
        break;
      case 'o':
        output = optarg;
        break;
      case 'j':
        threads = speechkit::ParseThreadCount(optarg);
        if (threads == 0) {
          std::fprintf(stderr, "cbencode: -j needs a thread count from 1 to %d, not \"%s\"\n",
                       speechkit::kMaxThreads, optarg);
          return 1;
        }
        break;
      case 'h':
        usage(stdout);
        return 0;
      case ':':
        std::fprintf(stderr, "cbencode: -%c needs a value\n", optopt);
        usage_error();
      default:
        std::fprintf(stderr, "cbencode: unknown option -%c\n", optopt);
        usage_error();
    }
  }
  if (argc - optind != 2) usage_error();
  const std::string code_name = argv[optind], feature_name = argv[optind + 1];

  Format format = Format::kText;
  std::string kind = format_text != nullptr ? format_text : "";
  // Without -t the kind comes from the output's extension. The dot must follow the last slash:
  // "out/run.npy" gives npy, while "a.b/run" has no extension and becomes text. An unknown
  // extension also means text, whereas an unknown -t value is an error below.
  if (kind.empty() && !output.empty() && output != "-") {
    const std::size_t dot = output.rfind('.');
    const std::size_t slash = output.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
      kind = output.substr(dot + 1);
    if (kind == "txt") kind = "text";
    if (kind != "npy" && kind != "idx") kind = "text";
  }
  if (kind == "npy") {
    format = Format::kNpy;
  } else if (kind == "idx") {
    format = Format::kIndex;
  } else if (!kind.empty() && kind != "text") {
    std::fprintf(stderr, "cbencode: -t needs text, npy or idx, not \"%s\"\n", kind.c_str());
    return 1;
  }
  if (threads == 0) {
    std::string why;
    threads = speechkit::DefaultThreadCount(&why);
    if (threads == 0) {
      std::fprintf(stderr, "cbencode: %s\n", why.c_str());
      return 1;
    }
  }
  // Checked before anything is read or opened for writing, so that the output can't replace one of
  // its own inputs.
  if (!output.empty() && output != "-") {
    for (const std::string& in : {code_name, feature_name}) {
      if (speechkit::SameFile(output.c_str(), in.c_str()))
        return fail(output, "is the input " + in + "; refused");
    }
  }

  // The features first: the codebook reader checks its dimension against theirs.
  std::string why;
  FILE* f = open_input(feature_name);
  if (f == nullptr) return fail(feature_name, vecio::system_text("fopen failed"));
  Array data(cbtrain::read_features(f, &why));
  if (f != stdin) static_cast<void>(std::fclose(f));  // read only: nothing to lose
  if (!data) return fail(feature_name, why);
  // Copied from cbtrain's globals, which describe the features just read; D is then what the
  // codebook is checked against.
  const int N = cbtrain::no_of_inputs, D = cbtrain::ip_dimension;
  f = open_input(code_name);
  if (f == nullptr) return fail(code_name, vecio::system_text("fopen failed"));
  bool no_memory = false;
  // Keeps the codebook reader from printing the count and dimension.
  cbtrain::out_flag = 0;
  Array codebook(cbtrain::read_codebook(f, code_name.c_str(), D, &why, &no_memory));
  if (f != stdin) static_cast<void>(std::fclose(f));  // read only: nothing to lose
  if (!codebook) return fail(code_name, why);
  const int m = cbtrain::numcv;

  std::vector<int> labels(static_cast<std::size_t>(N));
  // Stays empty without -d; encode_part touches squares only when distances are wanted.
  std::vector<float> squares(distances ? static_cast<std::size_t>(N) : 0);
  std::size_t parts = static_cast<std::size_t>(threads);
  // With 8 threads, 10000 vectors give 10000 / 4096 = 2 parts, and 3000 vectors give 0, raised to
  // 1.
  parts = std::min(parts, std::max<std::size_t>(1, static_cast<std::size_t>(N) / kMinPartVectors));
  std::vector<const char*> failures(parts, nullptr);
  speechkit::RunParts(threads, parts, [&](std::size_t part) {
    std::size_t begin, end;
    speechkit::PartRange(static_cast<std::size_t>(N), parts, part, &begin, &end);
    // Each part writes only its own slot, and the slots are read after RunParts returns. The
    // failure reported is thus the first in part order, whichever thread finished first.
    failures[part] = encode_part(codebook.get(), data.get(), m, D, begin, end, distances,
                                 labels.data(), squares.data());
  });
  for (const char* failure : failures)
    if (failure != nullptr) return fail(feature_name, failure);

  // Opened only once every vector is encoded, so a bad input or a failed part leaves an existing
  // output file untouched.
  vecio::Output out;
  if (!out.open(output, &why)) return fail(output, why);
  errno = 0;
  const bool ok = write_output(out.stream(), format, distances, labels, squares);
  // Called after a failed write too, with ok false; its result alone decides whether the run
  // succeeded.
  if (!out.commit(ok, &why)) return fail(out.name(), why);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "cbencode: out of memory\n");
    return 1;
  }
}
