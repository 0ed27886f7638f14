// The network trainer behind nettrain: a multi-layer perceptron of the weight-file layout that
// netscore reads, trained by minibatch gradient descent with momentum.
//
// The network: the input layer (the features and a bias unit whose value is 1), the hidden
// layers, and one output per class; every unit of every layer after the input is netscore's
// logistic unit f(s) = 1 / (1 + e^-s) with s held to [-50, 50], and only the input layer has
// a bias unit. The loss of a vector is the cross-entropy of each output against its target
// (1 for the output of the vector's class, 0 for the others), summed over the outputs:
// sum_k -t_k log y_k - (1 - t_k) log(1 - y_k); a batch's loss is the mean over its vectors.
// The features are trained on after subtracting the training set's mean and dividing by its
// standard deviation (a feature that never changes is left at 0); at the end both are folded
// into the first layer's weights and bias weights, so the weight file applies to raw features.
//
// Results are defined to the bit whatever the thread count: a batch is cut into parts of
// kPartRows vectors whatever the threads, each part sums its gradient in vector order, and the
// parts' sums are added in part order.
#ifndef SRC_BIN_NETTRAIN_TRAINER_HH_
#define SRC_BIN_NETTRAIN_TRAINER_HH_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vector_set.hh"

namespace nettrain {

inline constexpr int kPartRows = 32;

inline constexpr int kDefaultHidden = 32;
inline constexpr int kDefaultEpochs = 30;
inline constexpr int kDefaultBatch = 32;
inline constexpr float kDefaultRate = 0.5f;
inline constexpr float kDefaultMomentum = 0.9f;
inline constexpr std::uint64_t kDefaultSeed = 1;

struct Settings {
  std::vector<int> hidden{kDefaultHidden};  // units per hidden layer, input side first
  int classes = 0;                          // outputs; 0: the largest class of the training set
  int epochs = kDefaultEpochs;
  int batch = kDefaultBatch;          // vectors per gradient step (the last may be fewer)
  float rate = kDefaultRate;          // learning rate
  float momentum = kDefaultMomentum;  // v = momentum v - rate g; w = w + v
  std::uint64_t seed = kDefaultSeed;  // initial weights and the order of every epoch
  int threads = 1;
};

struct EpochReport {
  int epoch = 0;          // from 1
  double loss = 0;        // mean loss over the epoch's vectors, each taken before its step
  double train_rate = 0;  // percent of training vectors the network got right in the epoch
  bool has_heldout = false;
  double heldout_rate = 0;  // percent right on the held-out set after the epoch (netscore's rule)
  double seconds = 0;       // time of the epoch's training pass
};

// A network in the weight file's terms: the layer sizes n_0 (features and the bias unit) to
// n_(L-1), and the weights in file order (weight layer by weight layer, each destination
// neuron's group of source weights in turn).
struct Network {
  int iterations = 0;  // the epochs that made these weights
  std::vector<int> neurons;
  std::vector<float> weights;
};

// Checks the settings and the sets, then trains. Each epoch visits the training vectors in an
// order shuffled by the seed. With a held-out set the network of the epoch with the best
// held-out rate is kept (the earliest of equal ones), else that of the last epoch. on_epoch
// (may be empty) hears of every epoch. Returns false with *error set when the settings are not
// usable, a vector's class is above the output count or the sets' dimensions differ (naming the
// set: "training set" or "held-out set", and the vector from 1), memory runs out, or the
// training diverges (a loss or a weight that is not finite).
bool Train(const Settings& settings, const VectorSet& train, const VectorSet* heldout,
           const std::function<void(const EpochReport&)>& on_epoch, Network* net,
           std::string* error);

// The percentage of the set's vectors whose class output wins by netscore's forward pass and
// rule (the first of equal best outputs wins). The set's dimension must match the network.
double RecognitionRate(const Network& net, const VectorSet& set);

// Writes the network as a weight file: into a temporary file beside path, then renamed onto
// path, so that path is either untouched or complete. Returns false with *error set.
bool WriteWeightFile(const char* path, const Network& net, std::string* error);

}  // namespace nettrain

#endif  // SRC_BIN_NETTRAIN_TRAINER_HH_
