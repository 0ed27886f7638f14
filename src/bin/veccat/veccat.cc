// veccat: converts feature and codebook files (cbtrain's vector file, either byte order) to and
// from NumPy .npy (float32, C order) and text (one vector a line, "%.9g", so every float reads
// back to the same bits). The input's kind is recognised from its bytes; the output's comes from
// -t or from the output name's extension, text on standard output by default.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "plumbing.hh"
#include "program_options.hh"
#include "vecio.hh"

namespace {

// Converts one vector file into another kind by way of a vecio::Matrix held in memory. run settles
// the output kind first, then reads the whole input, finds its kind from the bytes and parses it,
// and opens the output only after that, so an input that cannot be read or parsed leaves the
// destination untouched. The writer's result goes to Output::commit, which decides whether the new
// file takes the place of the old one.
constexpr char kOptions[] = ":t:o:h";

void usage(FILE* to) {
  std::fprintf(to,
               "usage: veccat [-t vec|npy|text] [-o file] file|-\n"
               "\n"
               "Converts a vector file (feature or codebook file in cbtrain's layout, either byte\n"
               "order), a NumPy .npy of float32 (C order, one or two dimensions) or text (one\n"
               "vector a line) into any of them. The input's kind is found from its bytes; the\n"
               "output's from -t, else from the output's extension (.vec, .code, .npy, .txt).\n"
               "\n"
               "\t-t kind    output kind: vec (host byte order), npy, text   [text]\n"
               "\t-o file    output file                                    [standard output]\n"
               "\t-h, --help this help message\n"
               "\t--version  the toolkit's version\n");
}

// std::exit skips the destructors of run's locals, so this is for the option stage only, before a
// vecio::Output with a temporary file exists.
[[noreturn]] void usage_error() {
  usage(stderr);
  std::exit(1);
}

int fail(const std::string& name, const std::string& why) {
  std::fprintf(stderr, "veccat: %s: %s\n", name.c_str(), why.c_str());
  return 1;
}

int run(int argc, char** argv) {
  // Comes before getopt, because kOptions has single letters only and --help would count as an
  // unknown option.
  speechkit::AnswerHelpOrVersion(argc, argv, "veccat", usage);
  const char* kind_text = nullptr;
  std::string output;
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 't':
        kind_text = optarg;
        break;
      case 'o':
        output = optarg;
        break;
      case 'h':
        usage(stdout);
        return 0;
      // The leading ':' in kOptions makes getopt return ':' for a missing value instead of '?';
      // optopt holds the letter in both cases.
      case ':':
        std::fprintf(stderr, "veccat: -%c needs a value\n", optopt);
        usage_error();
      default:
        std::fprintf(stderr, "veccat: unknown option -%c\n", optopt);
        usage_error();
    }
  }
  if (argc - optind != 1) usage_error();
  const std::string input = argv[optind];

  // -t wins over the extension: "-t npy -o a.txt" writes .npy data. A name such as a.dat without
  // -t is refused before anything is read.
  vecio::Kind out_kind = vecio::Kind::kText;
  if (kind_text != nullptr) {
    if (!vecio::kind_from_name(kind_text, false, &out_kind)) {
      std::fprintf(stderr, "veccat: -t needs vec, npy or text, not \"%s\"\n", kind_text);
      return 1;
    }
  } else if (!output.empty() && output != "-" && !vecio::kind_from_name(output, true, &out_kind)) {
    return fail(output, "no output kind: give -t, or a name ending in .vec, .code, .npy or .txt");
  }
  if (!output.empty() && output != "-" && speechkit::SameFile(output.c_str(), input.c_str()))
    return fail(output, "is the input; refused");

  FILE* in = stdin;
  if (input != "-") {
    errno = 0;
    in = std::fopen(input.c_str(), "rb");
    if (in == nullptr) return fail(input, vecio::system_text("fopen failed"));
  }
  std::vector<unsigned char> bytes;
  std::string why;
  const bool read = vecio::read_all(in, &bytes, &why);
  if (in != stdin) static_cast<void>(std::fclose(in));  // read only: nothing to lose
  const std::string shown = input == "-" ? "standard input" : input;
  if (!read) return fail(shown, why);
  vecio::Matrix m;
  if (!vecio::parse(bytes, vecio::kind_of(bytes), &m, &why)) return fail(shown, why);
  bytes = {};

  vecio::Output out;
  if (!out.open(output, &why)) return fail(output, why);
  // commit takes the reason for a failed write from errno, so a value left by an earlier call must
  // not linger.
  errno = 0;
  bool ok;
  switch (out_kind) {
    case vecio::Kind::kVector:
      ok = vecio::write_vector_file(out.stream(), m);
      break;
    case vecio::Kind::kNpy:
      ok = vecio::write_npy(out.stream(), m);
      break;
    default:
      ok = vecio::write_text(out.stream(), m);
      break;
  }
  if (!out.commit(ok, &why)) return fail(out.name(), why);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The input bytes and the matrix are held whole, so a large file can exhaust memory. Catching
  // here unwinds run, and Output's destructor then removes its temporary file.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "veccat: out of memory\n");
    return 1;
  }
}
