// Feature files named in a list, read as one sequence of vectors in list order, of which a
// process reads only the range it was given.
#ifndef SRC_BIN_CBTRAIN_MPI_FEATURELIST_H_
#define SRC_BIN_CBTRAIN_MPI_FEATURELIST_H_

#include <string>
#include <vector>

namespace cbexact {

// The head of one feature file (the vector-file layout: count and dimension as text lines, the
// writer's order byte, then the floats).
struct FeatureHead {
  std::string path;
  long long count = 0;  // vectors in the file
  int dimension = 0;
  bool swap = false;     // the floats must be byte-reversed on this host
  long data_offset = 0;  // where the first float starts
};

// Reads a list file: one feature-file name a line, taken as written (relative names from the
// current folder); empty lines are skipped. False with *why naming the list when it cannot be
// read or names no file.
bool ReadFeatureList(const std::string& list_path, std::vector<std::string>* names,
                     std::string* why);

// Reads the head of the feature file at path and checks that the file holds every vector it
// promises. False with *why naming the file.
bool ReadFeatureHead(const std::string& path, FeatureHead* head, std::string* why);

// Reads vectors [first, first + count) of the file into rows[0..count), refusing a vector with
// a component that is not finite (*why names the file and the vector, counted from 1).
bool ReadFeatureRange(const FeatureHead& head, long long first, long long count, float* const* rows,
                      std::string* why);

}  // namespace cbexact

#endif  // SRC_BIN_CBTRAIN_MPI_FEATURELIST_H_
