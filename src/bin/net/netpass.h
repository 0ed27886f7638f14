// The forward pass netscore scores with: logistic units whose weighted sums are held to
// [-50, 50], run over blocks of test vectors at once. Every sum is formed in single precision
// in the order of its terms (source neuron 0 first), so the results are exactly those of the
// plain one-vector-at-a-time loop; only independent sums run side by side.
#ifndef SRC_BIN_NET_NETPASS_H_
#define SRC_BIN_NET_NETPASS_H_

#include <vector>

#include "kernels.hh"
#include "nnet.h"

namespace netpass {

// netscore's activation: x held to [-50, 50], then 1 / (1 + e^-x) in double precision, rounded
// to single precision.
float HeldLogistic(float x);

// Rows scored together, as many as keep their sums in the vector registers.
constexpr int kBlockRows = 6;

// What scoring needs besides the test vectors, made once so that scoring allocates nothing.
struct Plan {
  int nlayers = 0;
  std::vector<int> neurons;                    // n_l
  std::vector<int> padded;                     // n_l rounded up to a multiple of 8 or 16
  std::vector<std::vector<float>> transposed;  // per weight layer: n_l rows of padded[l + 1]
  std::vector<std::vector<float>> scratch;     // per layer: kBlockRows rows of padded[l]
  std::vector<float> zero_row;                 // fills up the last block of rows
  speechkit::Kernel kernel = speechkit::Kernel::kPortable;  // the kernel ScoreRows runs
};

// Builds the plan for a network of at least two layers, with the widest kernel the processor
// runs (callers may choose another that it runs). Returns false when memory runs out.
bool MakePlan(const NNet& net, Plan* plan);

// Scores count rows of neurons[0] floats each (the last one the bias input, 1.0): each weight
// layer in turn computes every neuron of the next layer as HeldLogistic of its weighted sum.
// Stores the index of each row's winning output neuron (the first of equal best ones) in
// winners and, when outputs is not null, the output activations row after row.
void ScoreRows(Plan& plan, const float* const* rows, int count, int* winners, float* outputs);

}  // namespace netpass

#endif  // SRC_BIN_NET_NETPASS_H_
