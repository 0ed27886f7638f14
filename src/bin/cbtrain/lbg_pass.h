// One LBG training pass, fast and exact: nearest-codevector assignment of every feature vector
// and the centroid sums of every cell, with all buffers made once for the whole training.
#ifndef SRC_BIN_CBTRAIN_LBG_PASS_H_
#define SRC_BIN_CBTRAIN_LBG_PASS_H_

#include <cstdlib>
#include <memory>

namespace cbtrain {

class LbgPass {
 public:
  // Makes the buffers for passes of N feature vectors of dimension D against m codevectors.
  // Returns null, or the text naming the buffer that could not be allocated.
  const char* init(int m, int N, int D);

  // Labels every feature vector with its nearest codevector and returns the sum, over the
  // feature vectors in order and their components in order, of the squared differences to
  // the winner, each square formed exactly and added in double. Also forms the sums and
  // counts of every cell for update. The result is the same, bit for bit, as scoring each
  // codevector with x.c - c.c/2 summed in index order in double and stored as float, and
  // taking the first codevector with the highest score.
  double assign(float* const* codebook, float* const* data);

  // Replaces every codevector by the mean of its cell as assign found it (single-precision
  // sums in vector order, divided by the count). Returns -1, or the lowest codevector whose
  // cell is empty; then the codebook is left unchanged.
  int update(float* const* codebook) const;

  const int* labels() const { return labels_.get(); }

  // Tests compare the vector kernel with the portable one on the same data.
  static void use_portable_kernel(bool portable);

 private:
  struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
  };
  template <typename T>
  using Buffer = std::unique_ptr<T[], Free>;

  void prepare(float* const* codebook);
  std::size_t panel_index(int k, int j) const;
  double assign_portable(float* const* codebook, float* const* data);
  double assign_vector(float* const* codebook, float* const* data);
  void finish_vector(int i, int winner, float* const* codebook, float* const* data, double& e);

  int m_ = 0, n_ = 0, d_ = 0;
  int panels_ = 0;                // codevectors in groups of four, the last one padded with zeros
  bool vector_ = false;           // the AVX2 kernel runs on this host
  Buffer<int> labels_;            // N winners
  Buffer<float> dist_;            // D differences of the current feature vector
  Buffer<float> y_;               // scores of every codevector for a few feature vectors
  Buffer<double> panel_;          // codebook in double, four codevectors side by side per component
  Buffer<double> half_norm_;      // c.c / 2 of every codevector, once per pass
  Buffer<double> xd_;             // a few feature vectors in double
  Buffer<float> sums_;            // m x D cell sums
  Buffer<int> counts_;            // m cell sizes
  Buffer<double> squares_;        // squared differences of two groups of feature vectors
  std::size_t square_slots_ = 0;  // room for the squares of one group
  Buffer<int> iota_;              // 0, 1, 2, ... : the index of every score
  int sum_stride_ = 0;            // floats per cell sum, D rounded up to a multiple of eight
  int y_stride_ = 0;              // scores per feature vector, padded to a multiple of eight
};

}  // namespace cbtrain

#endif  // SRC_BIN_CBTRAIN_LBG_PASS_H_
