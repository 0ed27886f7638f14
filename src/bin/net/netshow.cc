// netshow: prints a network weight file as text, layer sizes first, then every weight grouped
// by weight layer and destination neuron, in file order.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "errorstr.h"
#include "netshow_use.h"
#include "nnet.h"
#include "plumbing.hh"

namespace {

constexpr const char* kOptions = "o:";  // see netshow_print_usage

FILE* inp = nullptr;   // the weight file
FILE* outp = nullptr;  // the listing: standard output or the -o file

// Prints the message as perror does, or the message alone when no system call named a cause,
// and ends the run.
[[noreturn]] void eerror(const char* message) {
  const char* cause = SystemErrorText(errno);
  if (cause != nullptr)
    std::fprintf(stderr, "%s: %s\n", message, cause);
  else
    std::fprintf(stderr, "%s\n", message);
  std::exit(1);
}

void print_listing(const NNet& nn) {
  std::fprintf(outp, "\nLayers: %d\n\n", nn.nlayers);
  for (int l = 0; l < nn.nlayers; ++l)
    std::fprintf(outp, "layer %d has %d neurons\n", l + 1, nn.neurons[l]);
  std::fprintf(outp, "\n");
  std::fprintf(outp, "Weights:\n");
  const float* w = nn.weights;
  for (int l = 0; l + 1 < nn.nlayers; ++l) {
    std::fprintf(outp, "\n*** layer %d to layer %d ***\n", l + 1, l + 2);
    for (int i = 0; i < nn.neurons[l + 1]; ++i) {
      std::fprintf(outp, "to neuron %d:\n", i + 1);
      for (int j = 0; j < nn.neurons[l]; ++j) std::fprintf(outp, " %f", static_cast<double>(*w++));
      std::fprintf(outp, "\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* output_path = nullptr;
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    if (c == 'o') {
      output_path = optarg;
    } else {
      netshow_print_usage();
      return 1;
    }
  }
  if (argc - optind != 1) {
    netshow_print_usage();
    return 1;
  }
  const char* weight_path = argv[optind];

  // The listing is opened (and so emptied) before the weights are read: it must not be them.
  if (output_path != nullptr && speechkit::SameFile(output_path, weight_path)) {
    std::fprintf(stderr, "netshow: %s: the output is the same file as the input %s\n", output_path,
                 weight_path);
    return 1;
  }
  errno = 0;
  inp = std::fopen(weight_path, "r");
  if (inp == nullptr) eerror("Error reading input weight file");
  outp = stdout;
  if (output_path != nullptr) {
    errno = 0;
    outp = std::fopen(output_path, "w");
    if (outp == nullptr) eerror("Error opening output results file");
  }

  NNet nn;
  if (NNRead(inp, &nn) != 1) {
    std::fprintf(stderr, "netshow: %s: %s\n", weight_path, speechkit::ErrorText());
    return 1;
  }
  print_listing(nn);
  NNFree(&nn);

  int status = std::fclose(inp);
  if (output_path != nullptr) status = std::fclose(outp);
  return status;
}
