// One LBG training pass, fast and exact: nearest-codevector assignment of every feature vector
// and the centroid sums of every cell, with all buffers made once for the whole training.
#ifndef SRC_BIN_CBTRAIN_LBG_PASS_H_
#define SRC_BIN_CBTRAIN_LBG_PASS_H_

#include <atomic>
#include <cstdlib>
#include <memory>

#include "kernels.hh"

namespace cbtrain {

class LbgPass {
 public:
  // Makes the buffers for passes of N feature vectors of dimension D against m codevectors,
  // run with the given kernel (one the processor runs) on up to `threads` threads. Returns
  // null, or the text naming the buffer that could not be allocated.
  const char* init(int m, int N, int D, speechkit::Kernel kernel, int threads);

  // The same on one thread with the kernel SPEECHKIT_KERNEL picks (the widest the processor
  // runs when it is unset); a setting that names no kernel the processor runs is refused with
  // its fixed text.
  const char* init(int m, int N, int D);

  // Labels every feature vector with its nearest codevector and returns the sum, over the
  // feature vectors in order and their components in order, of the squared differences to
  // the winner, each square formed exactly and added in double. Also forms the sums and
  // counts of every cell for update. The result is the same, bit for bit, as scoring each
  // codevector with x.c - c.c/2 summed in index order in double and stored as float, and
  // taking the first codevector with the highest score, whatever the kernel and the number of
  // threads: the winners are found in parallel, the distortion is summed in vector order as
  // they come, and each cell's sum is formed in vector order.
  double assign(float* const* codebook, float* const* data);

  // Replaces every codevector by the mean of its cell as assign found it (single-precision
  // sums in vector order, divided by the count). Returns -1, or the lowest codevector whose
  // cell is empty; then the codebook is left unchanged.
  int update(float* const* codebook) const;

  const int* labels() const { return labels_.get(); }

 private:
  struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
  };
  template <typename T>
  using Buffer = std::unique_ptr<T[], Free>;

  void prepare(float* const* codebook);
  std::size_t panel_index(int k, int j) const;
  int portable_winner(const float* x, float* y) const;
  double assign_portable(float* const* codebook, float* const* data);
  double assign_threads(float* const* codebook, float* const* data);
  void finish_vector(int i, int winner, float* const* codebook, float* const* data, double& e);

  int m_ = 0, n_ = 0, d_ = 0;
  speechkit::Kernel kernel_ = speechkit::Kernel::kPortable;
  int threads_ = 1;                // threads of a pass; 1 makes none
  int lanes_ = 4;                  // doubles per register of the kernel: codevectors per panel
  int panels_ = 0;                 // codevectors in groups of lanes_, the last padded with zeros
  Buffer<int> labels_;             // N winners
  Buffer<float> dist_;             // D differences of the current feature vector
  Buffer<float> y_;                // per thread: scores of every codevector for a few vectors
  Buffer<double> panel_;           // codebook in double, lanes_ codevectors side by side
  Buffer<double> half_norm_;       // c.c / 2 of every codevector, once per pass
  Buffer<double> xd_;              // per thread: a few feature vectors in double
  std::size_t xd_slot_ = 0;        // doubles per thread in xd_
  Buffer<double> zeros_;           // squares that add nothing, for scoring without a sum
  Buffer<double> finish_squares_;  // squares of the vector joining the distortion chain
  Buffer<int> free_slots_;         // per thread: the scratch slots not in use
  std::unique_ptr<std::atomic<bool>[]> scored_;  // per range of a threaded pass: scored
  Buffer<float> sums_;                           // m x D cell sums
  Buffer<int> counts_;                           // m cell sizes
  Buffer<double> squares_;        // squared differences of two groups of feature vectors
  std::size_t square_slots_ = 0;  // room for the squares of one group
  Buffer<int> iota_;              // 0, 1, 2, ... : the index of every score
  int sum_stride_ = 0;            // floats per cell sum, D rounded up to a multiple of eight
  int y_stride_ = 0;              // scores per feature vector, padded to a multiple of eight
};

}  // namespace cbtrain

#endif  // SRC_BIN_CBTRAIN_LBG_PASS_H_
