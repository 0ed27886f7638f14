// cbtrain: trains a vector-quantizer codebook on a file of feature vectors with the LBG
// iteration, continues training an existing codebook (-s) or measures one (-t).
#include "cbtrain.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "multidim.h"
#include "plumbing.hh"

namespace {

using namespace cbtrain;

// The feature vectors and the codebook, held for the whole run (a failure exits with them).
float** data = nullptr;
float** codevect = nullptr;

// The random start: numcv distinct feature vectors, chosen with the seed rnd.
void start_at_random() {
  if (numcv < 1 || numcv >= no_of_inputs) {
    const std::string why = "main: the number of codevectors (" + std::to_string(numcv) +
                            ") must be at least 1 and below the number of feature vectors (" +
                            std::to_string(no_of_inputs) + ")";
    eerror(why.c_str());
  }
  codevect = reinterpret_cast<float**>(Alloc2d(numcv, ip_dimension, sizeof(float)));
  if (codevect == nullptr) eerror("main: codevect --> Alloc2d failed");
  int* rand_vect = static_cast<int*>(std::calloc(static_cast<std::size_t>(numcv), sizeof(int)));
  if (rand_vect == nullptr) {
    std::fputs("error allocating memory rand_vect\n", stderr);
    std::exit(1);
  }
  Generate_RndVec(rand_vect, numcv, no_of_inputs);
  for (int i = 0; i < numcv; ++i)
    for (int j = 0; j < ip_dimension; ++j) codevect[i][j] = data[rand_vect[i]][j];
  std::free(rand_vect);
}

void run(int argc, char** argv) {
  get_comline(argc, argv);
  // The codebook replaces its file only once it is written, but a codebook written over the
  // feature file would still destroy the data it was trained on.
  if (!test_flag && speechkit::SameFile(CodeFile.c_str(), FeatureFile.c_str())) {
    const std::string why = "main: the codebook file " + CodeFile +
                            " is the same file as the feature file " + FeatureFile;
    eerror(why.c_str());
  }
  data = get_data();
  if (test_flag) {
    iters = 1;
    out_flag = 1;
    trainflag = 1;
  }
  if (trainflag)
    Load_Codebook(CodeFile.c_str(), &codevect);
  else
    start_at_random();
  LBG_Codebook(codevect, data, numcv, no_of_inputs, ip_dimension, iters);
  if (!test_flag) print_op(CodeFile.c_str(), codevect, numcv, ip_dimension);
  Free2d(reinterpret_cast<void**>(data));
  Free2d(reinterpret_cast<void**>(codevect));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    eerror("main: out of memory");
  }
  return 0;
}
