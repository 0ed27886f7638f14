// Labelled vectors in netscore's test-vector layout: the count N, then N records of a class
// label (1, 2, ...) and the features, all white-space separated text.
#ifndef SRC_BIN_NETTRAIN_VECTOR_SET_HH_
#define SRC_BIN_NETTRAIN_VECTOR_SET_HH_

#include <cstddef>
#include <string>
#include <vector>

namespace nettrain {

struct VectorSet {
  std::size_t count = 0;
  int dimension = 0;            // features per vector, the bias input not counted
  std::vector<int> labels;      // count class labels, each at least 1
  std::vector<float> features;  // count x dimension, vector after vector
  int LargestClass() const;
};

// Reads a vector file ("-" is standard input) with `threads` threads. The file holds no
// dimension: it follows from the number of numbers after N, which must be N times the same
// count of one label and at least one feature. Refuses, with a message in *error (without the
// path), a file that cannot be read, a count that is not a whole number of at least 1, a
// number count that does not divide, a label that is not a whole number from 1 to 2^31 - 1, and
// a feature that is not a number or not finite (naming the vector, counted from 1). Numbers
// read as in C's formatted input (a leading plus allowed, out-of-range values as strtof gives
// them), in every locale alike.
bool ReadVectorSet(const char* path, int threads, VectorSet* set, std::string* error);

}  // namespace nettrain

#endif  // SRC_BIN_NETTRAIN_VECTOR_SET_HH_
