// One LBG pass under the exact rule: cbtrain's winners, with every cell's component sums and
// its count kept exactly, so that the statistics of several shares of the vectors (threads, MPI
// ranks) add up to the very same numbers in any order. The distortion comes from the same sums:
// over a cell k of n vectors x with sum S, the sum of |x - c_k|^2 is exactly
// sum |x|^2 - 2 c_k.S + n |c_k|^2, and the sum of |x|^2 over all vectors is the same every pass.
#ifndef SRC_BIN_CBTRAIN_MPI_EXACT_PASS_H_
#define SRC_BIN_CBTRAIN_MPI_EXACT_PASS_H_

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "exactsum.h"
#include "lbg_pass.h"

namespace cbexact {

// The exact statistics of one pass over some of the vectors.
struct PassStats {
  int m = 0, D = 0;
  std::vector<FloatSum> sums;        // m x D: cell k's component j at k * D + j
  std::vector<std::int64_t> counts;  // m: vectors won by each codevector

  void reset(int m, int D);
  void normalize();
  void merge(const PassStats& other);  // both normalized
};

// Scores the vectors data[0..n) of dimension D against m codevectors with cbtrain's winner rule
// (its own pass kernel, its ties) on `threads` threads and gathers their exact statistics.
class ExactPass {
 public:
  // Makes the buffers; returns null, or the text naming what could not be allocated.
  const char* init(int m, int n, int D, int threads);

  // Fills *stats (normalized) for the codebook.
  void run(float* const* codebook, float* const* data, PassStats* stats);

  // The exact sum of the squares of every component of data[0..n), normalized.
  void sum_of_squares(float* const* data, SquareSum* out);

 private:
  struct Part {
    std::size_t begin = 0, end = 0;
    cbtrain::LbgPass pass;
    PassStats stats;
    SquareSum squares;
  };
  void run_part(Part& part, float* const* codebook, float* const* data);

  int m_ = 0, n_ = 0, d_ = 0, threads_ = 1;
  std::vector<std::unique_ptr<Part>> parts_;
};

// Replaces codevector k by its cell's exact mean, rounded once to the nearest float, for every
// k. Returns -1, or the lowest codevector whose cell is empty; then nothing is changed.
int UpdateCodebook(float* const* codebook, PassStats* stats);

// The distortion of a pass: the exact sum over the N vectors of their squared distance to the
// winner, from the pass's totals (before the codebook is updated) and the vectors' sum of
// squares, divided by N x D and rounded once to a double.
double Distortion(const PassStats& totals, float* const* codebook, const SquareSum& squares,
                  std::uint64_t N);

// The random start over N vectors (N may exceed the range of int): m distinct vector numbers
// in 1..N-1 drawn with srand(seed) and rand() by cbtrain's rule (b = r / 2147483647 * N,
// truncated; a draw of RAND_MAX, or of a number already taken or 0, is drawn again). Needs
// 1 <= m < N.
std::vector<long long> DrawStart(int m, long long N, int seed);

}  // namespace cbexact

#endif  // SRC_BIN_CBTRAIN_MPI_EXACT_PASS_H_
