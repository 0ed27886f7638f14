// vavocat: reads a vavo label file and writes it again, header first, then the segments in the
// order of their first frames; to standard output, or with -o to a file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errorstr.h"
#include "headtext.h"
#include "plumbing.hh"
#include "tier.h"

namespace {

constexpr char kOptions[] = "o:";
constexpr char kUsage[] =
    "usage: vavocat [-o output] vavofile\n"
    "  Reads the vavo label file vavofile and writes it again: its header, then one line\n"
    "  \"first last label\" per segment, ordered by first frame.\n"
    "  -o output  write to the file output (created or replaced, permissions 0666 less the\n"
    "             creation mask) instead of standard output\n";

const char* output = nullptr;  // -o, or null for standard output
const char* input = nullptr;

bool get_comline(int argc, char** argv) {
  opterr = 0;  // the usage text says it all
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    if (c == 'o') {
      output = optarg;
    } else {
      return false;
    }
  }
  if (argc - optind != 1) return false;
  input = argv[optind];
  return true;
}

// Standard output gets the same lines that the file writer makes.
bool write_stdout(const Segment* tier, const HeaderEntry* header) {
  if (WriteHeader(stdout, header) != 1) return false;
  for (const Segment* s = tier->sl_next; s != nullptr; s = s->sl_next) {
    const bool unlabelled = s->sl_label == nullptr || std::strcmp(s->sl_label, "<no label>") == 0;
    const int written = unlabelled ? std::printf("%d %d\n", s->sl_start, s->sl_end)
                                   : std::printf("%d %d %s\n", s->sl_start, s->sl_end, s->sl_label);
    if (written < 0) return false;
  }
  return std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!get_comline(argc, argv)) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  // The input is read whole before the output is opened, but a failed write would still lose
  // it: a file is never written over itself.
  if (output != nullptr && speechkit::SameFile(output, input)) {
    std::fprintf(stderr, "vavocat: %s: the output is the same file as the input %s\n", output,
                 input);
    return 1;
  }
  Segment* tier = nullptr;
  HeaderEntry* header = nullptr;
  if (ReadTierAndHeader(input, &tier, &header) != 1) {
    std::fprintf(stderr, "ReadTierAndHeader: %s\n", speechkit::ErrorText());
    return 1;
  }
  int status = 0;
  if (output != nullptr) {
    if (WriteTierAndHeader(output, tier, header) != 1) {
      std::fprintf(stderr, "WriteTierAndHeader: %s\n", speechkit::ErrorText());
      status = 1;
    }
  } else {
    errno = 0;
    if (!write_stdout(tier, header)) {
      std::fprintf(stderr, "vavocat: standard output: %s\n",
                   errno != 0 ? std::strerror(errno) : "write failed");
      status = 1;
    }
  }
  FreeTier(tier);
  FreeHeader(header);
  return status;
}
