// Minibatch training with the gradient formed in a fixed order. Each weight layer is kept
// source-major (row j holds the weights from source j to every destination, padded to a
// multiple of 8), so the inner loops of the forward pass and of the gradient run over
// destinations: every lane is a sum of its own, taken term after term in source or vector
// order, and the vector width decides how many sums run at once, never how one is rounded.
// The backward pass runs the same kernel over a destination-major copy of each weight layer
// above the first, remade after every step.
#include "trainer.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "netpass.h"
#include "nnet.h"
#include "part_pool.hh"
#include "seeded_random.hh"
#include "threads.hh"

namespace nettrain {
namespace {

typedef float v8f __attribute__((vector_size(32)));

constexpr int kLanes = 8;
constexpr int kTileRows = 4;
constexpr std::size_t kCombineChunk = 4096;  // weights per part of the combining step
constexpr std::size_t kThreadedCombine = std::size_t{1} << 18;  // floats worth adding on threads
constexpr std::size_t kStatisticsRows = 4096;  // vectors per part of the mean and deviation
constexpr float kHold = 50.0f;                 // netscore's limit on a weighted sum

int padded(int n) { return (n + kLanes - 1) / kLanes * kLanes; }

#define TRAINER_INLINE inline __attribute__((always_inline))

TRAINER_INLINE v8f load(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
TRAINER_INLINE void store(float* p, v8f v) { std::memcpy(p, &v, sizeof v); }

// out[r][i] = init[i] + sum over j of in[r][j] * b[j][i] (init null: 0), for R rows and the
// 8 C destinations from i0, the terms added in j order.
template <int R, int C>
TRAINER_INLINE void tile(const float* const* in, int n_src, const float* b, int stride,
                         const float* init, float* const* out, int i0) {
  v8f acc[R][C];
  for (int c = 0; c < C; ++c) {
    const v8f start = init != nullptr ? load(init + i0 + kLanes * c) : v8f{};
    for (int r = 0; r < R; ++r) acc[r][c] = start;
  }
  for (int j = 0; j < n_src; ++j) {
    const float* row = b + static_cast<std::size_t>(j) * stride + i0;
    v8f w[C];
    for (int c = 0; c < C; ++c) w[c] = load(row + kLanes * c);
    for (int r = 0; r < R; ++r) {
      const float x = in[r][j];
      for (int c = 0; c < C; ++c) acc[r][c] += w[c] * x;
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) store(out[r] + i0 + kLanes * c, acc[r][c]);
}

template <int R>
TRAINER_INLINE void rows_times(const float* const* in, int n_src, const float* b, int stride,
                               const float* init, float* const* out) {
  int i0 = 0;
  for (; i0 + 2 * kLanes <= stride; i0 += 2 * kLanes)
    tile<R, 2>(in, n_src, b, stride, init, out, i0);
  for (; i0 < stride; i0 += kLanes) tile<R, 1>(in, n_src, b, stride, init, out, i0);
}

// The product for any number of rows, kTileRows at a time.
__attribute__((target_clones("avx2", "default"))) void product(const float* const* in, int rows,
                                                               int n_src, const float* b,
                                                               int stride, const float* init,
                                                               float* const* out) {
  int r = 0;
  for (; r + kTileRows <= rows; r += kTileRows)
    rows_times<kTileRows>(in + r, n_src, b, stride, init, out + r);
  switch (rows - r) {
    case 3:
      rows_times<3>(in + r, n_src, b, stride, init, out + r);
      break;
    case 2:
      rows_times<2>(in + r, n_src, b, stride, init, out + r);
      break;
    case 1:
      rows_times<1>(in + r, n_src, b, stride, init, out + r);
      break;
    default:
      break;
  }
}

// g[j][i0 ...] += sum over r (in order) of a[r][j] * d[r][i0 ...] for 8 C destinations; a null
// a stands for the bias unit's 1.
template <int C>
TRAINER_INLINE void gradient_tile(const float* const* a, const float* const* d, int rows, int j,
                                  float* grow, int i0) {
  v8f acc[C];
  for (int c = 0; c < C; ++c) acc[c] = load(grow + i0 + kLanes * c);
  for (int r = 0; r < rows; ++r) {
    const float* dr = d[r] + i0;
    if (a != nullptr) {
      const float x = a[r][j];
      for (int c = 0; c < C; ++c) acc[c] += load(dr + kLanes * c) * x;
    } else {
      for (int c = 0; c < C; ++c) acc[c] += load(dr + kLanes * c);
    }
  }
  for (int c = 0; c < C; ++c) store(grow + i0 + kLanes * c, acc[c]);
}

TRAINER_INLINE void gradient_row(const float* const* a, const float* const* d, int rows, int j,
                                 int stride, float* grow) {
  int i0 = 0;
  for (; i0 + 4 * kLanes <= stride; i0 += 4 * kLanes) gradient_tile<4>(a, d, rows, j, grow, i0);
  for (; i0 < stride; i0 += kLanes) gradient_tile<1>(a, d, rows, j, grow, i0);
}

// g[j][i] += sum over r (in order) of a[r][j] * d[r][i], for j < n_src; with bias, row n_src
// adds the d rows themselves (the bias unit's value is 1).
__attribute__((target_clones("avx2", "default"))) void accumulate_gradient(const float* const* a,
                                                                           const float* const* d,
                                                                           int rows, int n_src,
                                                                           bool bias, int stride,
                                                                           float* g) {
  for (int j = 0; j < n_src; ++j)
    gradient_row(a, d, rows, j, stride, g + static_cast<std::size_t>(j) * stride);
  if (bias) gradient_row(nullptr, d, rows, 0, stride, g + static_cast<std::size_t>(n_src) * stride);
}

typedef int v8i __attribute__((vector_size(32)));

// e^x for x in [-50, 0], eight at a time: x = n ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor
// series to the 7th power (truncation below 6e-9 relative), 2^n put into the exponent. Plain
// lane-wise arithmetic, so every lane is the same on every vector width.
TRAINER_INLINE v8f exp_negative(v8f x) {
  const v8f shift = v8f{} + 0x1.8p23f;  // adding it rounds to a whole number
  const v8f n = (x * 0x1.715476p0f + shift) - shift;
  // ln 2 in two parts; the first has so few bits that n times it is exact.
  const v8f r = (x - n * 0x1.62e4p-1f) - n * 0x1.7f7d1cp-20f;
  v8f p = v8f{} + 1.0f / 5040;
  p = p * r + 1.0f / 720;
  p = p * r + 1.0f / 120;
  p = p * r + 1.0f / 24;
  p = p * r + 1.0f / 6;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const v8i bits = (__builtin_convertvector(n, v8i) + 127) << 23;
  v8f scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

TRAINER_INLINE v8f held(v8f s) {
  const v8f hi = v8f{} + kHold, lo = v8f{} - kHold;
  s = s > hi ? hi : s;
  return s < lo ? lo : s;
}

// netscore's unit, f(s) = 1 / (1 + e^-s) with s held to [-50, 50], from e = e^-|s|.
TRAINER_INLINE v8f logistic_of(v8f s, v8f e) {
  const v8f one = v8f{} + 1.0f;
  return s >= 0 ? one / (one + e) : e / (one + e);
}

// log(1 + e) for e in [0, 1]: 2 atanh(z) with z = e / (2 + e) <= 1/3, by its series to z^13
// (truncation below 2e-8 relative).
TRAINER_INLINE v8f log1p_small(v8f e) {
  const v8f z = e / (2.0f + e), z2 = z * z;
  v8f p = v8f{} + 1.0f / 13;
  p = p * z2 + 1.0f / 11;
  p = p * z2 + 1.0f / 9;
  p = p * z2 + 1.0f / 7;
  p = p * z2 + 1.0f / 5;
  p = p * z2 + 1.0f / 3;
  p = p * z2 + 1.0f;
  return 2.0f * z * p;
}

// A hidden layer's activations in place, eight at a time (the padding too; nothing reads it).
__attribute__((target_clones("avx2", "default"))) void activate(float* a, int stride) {
  for (int i = 0; i < stride; i += kLanes) {
    const v8f s = held(load(a + i));
    const v8f abs = s >= 0 ? s : -s;
    store(a + i, logistic_of(s, exp_negative(-abs)));
  }
}

// The output layer of one vector: activations in place, deltas (y - t) scale for the n outputs
// (the padding gets 0), and the loss, sum over outputs of log(1 + e^s) - t s (the cross-entropy
// of a logistic output), its lanes added in lane order. Returns the loss.
__attribute__((target_clones("avx2", "default"))) float output_layer(float* a, float* delta, int n,
                                                                     int stride, int label,
                                                                     float scale) {
  v8f loss = v8f{};
  const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
  for (int i = 0; i < stride; i += kLanes) {
    const v8f s = held(load(a + i));
    const v8f abs = s >= 0 ? s : -s;
    const v8f e = exp_negative(-abs);
    const v8f y = logistic_of(s, e);
    const v8i index = lane + i;
    const v8f t = index == label ? v8f{} + 1.0f : v8f{};
    const v8i used = index < n;
    const v8f positive = s > 0 ? s : v8f{};
    loss += used ? positive + log1p_small(e) - t * s : v8f{};
    store(a + i, y);
    store(delta + i, used ? (y - t) * scale : v8f{});
  }
  float sum = 0;
  for (int k = 0; k < kLanes; ++k) sum += loss[k];
  return sum;
}

struct Layer {
  int n_src = 0, n_dst = 0, stride = 0;  // stride: n_dst padded
  std::size_t offset = 0;                // of the source-major block in the weight array
  bool bias = false;                     // a last source row for the bias unit (layer 0 only)
  std::size_t size() const { return static_cast<std::size_t>(n_src + (bias ? 1 : 0)) * stride; }
};

// The work space of one part of a batch.
struct PartSpace {
  std::vector<std::vector<float>> act;    // per layer l >= 1: kPartRows rows of padded n_l
  std::vector<std::vector<float>> delta;  // the same shape
  std::vector<float> gradient;            // like the weights
  double loss = 0;
  std::size_t right = 0;
};

class Trainer {
 public:
  Trainer(const Settings& s, const VectorSet& train) : s_(s), train_(train) {}

  bool Run(const VectorSet* heldout, const std::function<void(const EpochReport&)>& on_epoch,
           Network* net, std::string* error);

 private:
  void normalise();
  void initialise();
  void compute_part(std::size_t part, const std::size_t* order, std::size_t rows);
  bool step(std::size_t rows);
  void refresh_backward_copies();
  void fold(Network* net) const;

  const Settings& s_;
  const VectorSet& train_;
  int classes_ = 0;
  std::vector<int> units_;  // n_l without the bias unit: D, hidden..., C
  std::vector<Layer> layers_;
  std::vector<float> weights_, velocity_;     // source-major, all layers
  std::vector<std::vector<float>> backward_;  // per layer l >= 1: destination-major
  std::vector<double> mean_, deviation_;      // deviation 0: a constant feature
  std::vector<float> z_;                      // the normalised training features
  std::vector<PartSpace> parts_;
  std::size_t batch_rows_ = 0;      // vectors in the batch being computed
  std::unique_ptr<PartPool> pool_;  // the threads of the batches
};

void Trainer::normalise() {
  const std::size_t n = train_.count, d = static_cast<std::size_t>(train_.dimension);
  const std::size_t pieces = (n + kStatisticsRows - 1) / kStatisticsRows;
  std::vector<std::vector<double>> sums(pieces, std::vector<double>(d, 0.0));
  auto rows_of = [&](std::size_t p, std::size_t* b, std::size_t* e) {
    *b = p * kStatisticsRows;
    *e = std::min(n, *b + kStatisticsRows);
  };
  speechkit::RunParts(s_.threads, pieces, [&](std::size_t p) {
    std::size_t b, e;
    rows_of(p, &b, &e);
    for (std::size_t r = b; r < e; ++r)
      for (std::size_t j = 0; j < d; ++j) sums[p][j] += train_.features[r * d + j];
  });
  mean_.assign(d, 0.0);
  for (std::size_t p = 0; p < pieces; ++p)
    for (std::size_t j = 0; j < d; ++j) mean_[j] += sums[p][j];
  for (double& m : mean_) m /= static_cast<double>(n);
  speechkit::RunParts(s_.threads, pieces, [&](std::size_t p) {
    std::size_t b, e;
    rows_of(p, &b, &e);
    std::fill(sums[p].begin(), sums[p].end(), 0.0);
    for (std::size_t r = b; r < e; ++r)
      for (std::size_t j = 0; j < d; ++j) {
        const double x = train_.features[r * d + j] - mean_[j];
        sums[p][j] += x * x;
      }
  });
  deviation_.assign(d, 0.0);
  for (std::size_t p = 0; p < pieces; ++p)
    for (std::size_t j = 0; j < d; ++j) deviation_[j] += sums[p][j];
  for (double& v : deviation_) v = std::sqrt(v / static_cast<double>(n));
  z_.resize(n * d);
  speechkit::RunParts(s_.threads, pieces, [&](std::size_t p) {
    std::size_t b, e;
    rows_of(p, &b, &e);
    for (std::size_t r = b; r < e; ++r)
      for (std::size_t j = 0; j < d; ++j)
        z_[r * d + j] =
            deviation_[j] > 0
                ? static_cast<float>((train_.features[r * d + j] - mean_[j]) / deviation_[j])
                : 0.0f;
  });
}

// Weights in file order (destination after destination, each one's sources in turn) drawn
// uniformly from [-b, b] with b = sqrt(2 / (sources + destinations)), the bias counted as no
// source; the padding stays 0.
void Trainer::initialise() {
  speechkit::SeededRandom random(s_.seed);
  for (const Layer& layer : layers_) {
    const int sources = layer.n_src + (layer.bias ? 1 : 0);
    const float bound = static_cast<float>(std::sqrt(2.0 / (layer.n_src + layer.n_dst)));
    for (int i = 0; i < layer.n_dst; ++i)
      for (int j = 0; j < sources; ++j)
        weights_[layer.offset + static_cast<std::size_t>(j) * layer.stride + i] =
            (2.0f * random.Uniform() - 1.0f) * bound;
  }
}

void Trainer::refresh_backward_copies() {
  for (std::size_t l = 1; l < layers_.size(); ++l) {
    const Layer& layer = layers_[l];
    const int back_stride = padded(layer.n_src);
    float* back = backward_[l].data();
    for (int j = 0; j < layer.n_src; ++j)
      for (int i = 0; i < layer.n_dst; ++i)
        back[static_cast<std::size_t>(i) * back_stride + j] =
            weights_[layer.offset + static_cast<std::size_t>(j) * layer.stride + i];
  }
}

// Forward and backward pass of the rows order[0 .. rows) of a batch of batch_rows vectors: the
// part's gradient of the batch's mean loss, its loss sum and its count of right answers.
void Trainer::compute_part(std::size_t part, const std::size_t* order, std::size_t rows) {
  PartSpace& space = parts_[part];
  const std::size_t d = static_cast<std::size_t>(train_.dimension);
  const int n = static_cast<int>(rows);
  const int last = static_cast<int>(layers_.size());  // the output layer's number
  std::fill(space.gradient.begin(), space.gradient.end(), 0.0f);
  space.loss = 0;
  space.right = 0;

  // The output deltas are of the batch's mean loss: (y - t) / batch.
  const float scale = 1.0f / static_cast<float>(batch_rows_);
  const float* input[kPartRows];
  float* out[kPartRows];
  const float* src[kPartRows];
  for (int r = 0; r < n; ++r) input[r] = z_.data() + order[r] * d;
  for (int l = 0; l < last; ++l) {
    const Layer& layer = layers_[l];
    for (int r = 0; r < n; ++r)
      out[r] = space.act[l + 1].data() + static_cast<std::size_t>(r) * layer.stride;
    const float* const* from = l == 0 ? input : src;
    const float* w = weights_.data() + layer.offset;
    product(from, n, layer.n_src, w, layer.stride,
            l == 0 ? w + static_cast<std::size_t>(layer.n_src) * layer.stride : nullptr, out);
    for (int r = 0; r < n; ++r) {
      float* a = out[r];
      if (l + 1 == last) {
        const int label = train_.labels[order[r]] - 1;
        float* dl = space.delta[last].data() + static_cast<std::size_t>(r) * layer.stride;
        space.loss += output_layer(a, dl, layer.n_dst, layer.stride, label, scale);
        int best = 0;
        for (int i = 1; i < layer.n_dst; ++i)
          if (a[i] > a[best]) best = i;
        if (best == label) ++space.right;
      } else {
        activate(a, layer.stride);
      }
      src[r] = a;
    }
  }

  for (int l = last - 1; l >= 0; --l) {
    const Layer& layer = layers_[l];
    const float* dst_delta[kPartRows];
    const float* from[kPartRows];
    for (int r = 0; r < n; ++r) {
      dst_delta[r] = space.delta[l + 1].data() + static_cast<std::size_t>(r) * layer.stride;
      from[r] = l == 0 ? input[r]
                       : space.act[l].data() + static_cast<std::size_t>(r) * padded(layer.n_src);
    }
    accumulate_gradient(from, dst_delta, n, layer.n_src, l == 0, layer.stride,
                        space.gradient.data() + layer.offset);
    if (l == 0) break;
    // The deltas of layer l: the weighted sum of the deltas above times f'(s) = a (1 - a).
    const int back_stride = padded(layer.n_src);
    float* below[kPartRows];
    for (int r = 0; r < n; ++r)
      below[r] = space.delta[l].data() + static_cast<std::size_t>(r) * back_stride;
    product(dst_delta, n, layer.n_dst, backward_[l].data(), back_stride, nullptr, below);
    for (int r = 0; r < n; ++r) {
      const float* a = from[r];
      for (int j = 0; j < layer.n_src; ++j) below[r][j] *= a[j] * (1.0f - a[j]);
    }
  }
}

bool Trainer::step(std::size_t parts) {
  const std::size_t total = weights_.size();
  const std::size_t chunks = (total + kCombineChunk - 1) / kCombineChunk;
  std::vector<char> finite(chunks, 1);
  // Adding the parts up streams through memory once; threads pay for their start only when
  // there is much to add.
  const std::function<void(std::size_t)> add_up = [&](std::size_t c) {
    const std::size_t b = c * kCombineChunk, n = std::min(total, b + kCombineChunk) - b;
    // Each weight's sum runs over the parts in part order; the loops over weights vectorise.
    float g[kCombineChunk];
    std::copy_n(parts_[0].gradient.data() + b, n, g);
    for (std::size_t p = 1; p < parts; ++p) {
      const float* part = parts_[p].gradient.data() + b;
      for (std::size_t k = 0; k < n; ++k) g[k] += part[k];
    }
    float* w = weights_.data() + b;
    float* v = velocity_.data() + b;
    const float momentum = s_.momentum, rate = s_.rate;
    bool ok = true;
    for (std::size_t k = 0; k < n; ++k) {
      v[k] = momentum * v[k] - rate * g[k];
      w[k] += v[k];
      ok &= std::isfinite(w[k]);
    }
    finite[c] = ok;
  };
  if (total * parts >= kThreadedCombine) {
    pool_->Run(chunks, add_up);
  } else {
    for (std::size_t c = 0; c < chunks; ++c) add_up(c);
  }
  refresh_backward_copies();
  return std::all_of(finite.begin(), finite.end(), [](char ok) { return ok != 0; });
}

// The trained network in the weight file's terms, the normalisation folded into layer 0:
// w' = w / deviation, bias' = bias - sum of w mean / deviation, in double precision.
void Trainer::fold(Network* net) const {
  net->neurons.clear();
  net->neurons.push_back(units_[0] + 1);
  for (std::size_t l = 1; l < units_.size(); ++l) net->neurons.push_back(units_[l]);
  net->weights.clear();
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    const Layer& layer = layers_[l];
    auto w = [&](int j, int i) {
      return weights_[layer.offset + static_cast<std::size_t>(j) * layer.stride + i];
    };
    for (int i = 0; i < layer.n_dst; ++i) {
      if (l == 0) {
        double bias = w(layer.n_src, i);
        for (int j = 0; j < layer.n_src; ++j) {
          if (deviation_[j] > 0) {
            net->weights.push_back(static_cast<float>(w(j, i) / deviation_[j]));
            bias -= w(j, i) * mean_[j] / deviation_[j];
          } else {
            net->weights.push_back(0.0f);
          }
        }
        net->weights.push_back(static_cast<float>(bias));
      } else {
        for (int j = 0; j < layer.n_src; ++j) net->weights.push_back(w(j, i));
      }
    }
  }
}

// A view of a network for the weight-file routines and netscore's forward pass.
NNet view_of(const Network& net) {
  NNet v{};
  v.iterations = net.iterations;
  v.nlayers = static_cast<int>(net.neurons.size());
  v.neurons = const_cast<int*>(net.neurons.data());
  v.weights = const_cast<float*>(net.weights.data());
  return v;
}

// Counts the vectors of set whose class output wins in netscore's forward pass.
std::size_t count_right(const std::vector<float>& rows, const VectorSet& set, netpass::Plan& plan) {
  const std::size_t width = static_cast<std::size_t>(set.dimension) + 1;
  std::vector<const float*> row(set.count);
  for (std::size_t r = 0; r < set.count; ++r) row[r] = rows.data() + r * width;
  std::vector<int> winners(set.count);
  constexpr std::size_t kScoreRows = 1 << 16;  // ScoreRows counts in int
  for (std::size_t b = 0; b < set.count; b += kScoreRows) {
    const int n = static_cast<int>(std::min(kScoreRows, set.count - b));
    netpass::ScoreRows(plan, row.data() + b, n, winners.data() + b, nullptr);
  }
  std::size_t right = 0;
  for (std::size_t r = 0; r < set.count; ++r)
    if (winners[r] == set.labels[r] - 1) ++right;
  return right;
}

// The set's rows as netscore holds them: the features, then the bias input 1.0.
std::vector<float> with_bias(const VectorSet& set) {
  const std::size_t d = static_cast<std::size_t>(set.dimension);
  std::vector<float> rows(set.count * (d + 1));
  for (std::size_t r = 0; r < set.count; ++r) {
    std::copy_n(set.features.data() + r * d, d, rows.data() + r * (d + 1));
    rows[r * (d + 1) + d] = 1.0f;
  }
  return rows;
}

std::string check_classes(const VectorSet& set, const char* name, int classes) {
  for (std::size_t r = 0; r < set.count; ++r)
    if (set.labels[r] > classes)
      return std::string(name) + ": vector " + std::to_string(r + 1) + ": class " +
             std::to_string(set.labels[r]) + " above the output count " + std::to_string(classes);
  return "";
}

bool Trainer::Run(const VectorSet* heldout, const std::function<void(const EpochReport&)>& on_epoch,
                  Network* net, std::string* error) {
  if (s_.epochs < 1 || s_.batch < 1 || s_.threads < 1 || s_.hidden.empty() ||
      !std::isfinite(s_.rate) || s_.rate <= 0 || !std::isfinite(s_.momentum) || s_.momentum < 0 ||
      s_.momentum >= 1) {
    *error = "unusable settings";
    return false;
  }
  if (train_.count == 0 || train_.dimension < 1) {
    *error = "training set: no vectors";
    return false;
  }
  classes_ = s_.classes > 0 ? s_.classes : train_.LargestClass();
  if (std::string e = check_classes(train_, "training set", classes_); !e.empty()) {
    *error = e;
    return false;
  }
  if (heldout != nullptr) {
    if (heldout->dimension != train_.dimension) {
      *error = "held-out set: " + std::to_string(heldout->dimension) +
               " features a vector, the training set " + std::to_string(train_.dimension);
      return false;
    }
    if (std::string e = check_classes(*heldout, "held-out set", classes_); !e.empty()) {
      *error = e;
      return false;
    }
  }

  units_.assign(1, train_.dimension);
  units_.insert(units_.end(), s_.hidden.begin(), s_.hidden.end());
  units_.push_back(classes_);
  std::size_t total = 0;
  for (std::size_t l = 0; l + 1 < units_.size(); ++l) {
    Layer layer;
    layer.n_src = units_[l];
    layer.n_dst = units_[l + 1];
    layer.stride = padded(layer.n_dst);
    layer.offset = total;
    layer.bias = l == 0;
    total += layer.size();
    layers_.push_back(layer);
  }
  weights_.assign(total, 0.0f);
  velocity_.assign(total, 0.0f);
  backward_.resize(layers_.size());
  for (std::size_t l = 1; l < layers_.size(); ++l)
    backward_[l].assign(static_cast<std::size_t>(layers_[l].n_dst) * padded(layers_[l].n_src),
                        0.0f);
  const std::size_t batch = std::min<std::size_t>(static_cast<std::size_t>(s_.batch), train_.count);
  parts_.resize((batch + kPartRows - 1) / kPartRows);
  for (PartSpace& space : parts_) {
    space.act.resize(units_.size());
    space.delta.resize(units_.size());
    for (std::size_t l = 1; l < units_.size(); ++l) {
      space.act[l].assign(static_cast<std::size_t>(kPartRows) * padded(units_[l]), 0.0f);
      space.delta[l].assign(static_cast<std::size_t>(kPartRows) * padded(units_[l]), 0.0f);
    }
    space.gradient.assign(total, 0.0f);
  }

  normalise();
  initialise();
  pool_ = std::make_unique<PartPool>(s_.threads);
  refresh_backward_copies();
  std::vector<float> heldout_rows;
  if (heldout != nullptr) heldout_rows = with_bias(*heldout);

  speechkit::SeededRandom shuffle(s_.seed ^ 0x5bd1e995u);
  std::vector<std::size_t> order(train_.count);
  for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
  double best_rate = -1;
  Network best;
  for (int epoch = 1; epoch <= s_.epochs; ++epoch) {
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t r = order.size(); r > 1; --r) std::swap(order[r - 1], order[shuffle.Below(r)]);
    double loss = 0;
    std::size_t right = 0;
    for (std::size_t first = 0; first < order.size(); first += batch) {
      batch_rows_ = std::min(batch, order.size() - first);
      const std::size_t parts = (batch_rows_ + kPartRows - 1) / kPartRows;
      pool_->Run(parts, [&](std::size_t p) {
        const std::size_t b = p * kPartRows;
        compute_part(p, order.data() + first + b,
                     std::min<std::size_t>(kPartRows, batch_rows_ - b));
      });
      double batch_loss = 0;
      for (std::size_t p = 0; p < parts; ++p) {
        batch_loss += parts_[p].loss;
        right += parts_[p].right;
      }
      loss += batch_loss;
      if (!std::isfinite(batch_loss) || !step(parts)) {
        *error = "training diverged in epoch " + std::to_string(epoch) +
                 " (loss or weights not finite); a smaller learning rate may help";
        return false;
      }
    }
    EpochReport report;
    report.epoch = epoch;
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    report.loss = loss / static_cast<double>(train_.count);
    report.train_rate = 100.0 * static_cast<double>(right) / static_cast<double>(train_.count);
    Network current;
    current.iterations = epoch;
    if (heldout != nullptr || epoch == s_.epochs) fold(&current);
    if (heldout != nullptr) {
      netpass::Plan plan;
      NNet v = view_of(current);
      if (!netpass::MakePlan(v, &plan)) throw std::bad_alloc();
      report.has_heldout = true;
      report.heldout_rate = 100.0 * static_cast<double>(count_right(heldout_rows, *heldout, plan)) /
                            static_cast<double>(heldout->count);
      if (report.heldout_rate > best_rate) {
        best_rate = report.heldout_rate;
        best = current;
      }
    } else if (epoch == s_.epochs) {
      best = current;
    }
    if (on_epoch) on_epoch(report);
  }
  *net = std::move(best);
  return true;
}

}  // namespace

bool Train(const Settings& settings, const VectorSet& train, const VectorSet* heldout,
           const std::function<void(const EpochReport&)>& on_epoch, Network* net,
           std::string* error) {
  try {
    Trainer trainer(settings, train);
    return trainer.Run(heldout, on_epoch, net, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

double RecognitionRate(const Network& net, const VectorSet& set) {
  netpass::Plan plan;
  NNet v = view_of(net);
  if (!netpass::MakePlan(v, &plan)) throw std::bad_alloc();
  return 100.0 * static_cast<double>(count_right(with_bias(set), set, plan)) /
         static_cast<double>(set.count);
}

bool WriteWeightFile(const char* path, const Network& net, std::string* error) {
  std::string temporary = std::string(path) + ".XXXXXX";
  errno = 0;
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    *error = std::string("cannot make a temporary file beside it: ") + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; a weight file is as readable as any file the user makes.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  NNet v = view_of(net);
  errno = 0;
  bool ok = NNWrite(f, &v) == 1;
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  const int saved = errno;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    *error = std::string("cannot write: ") +
             std::strerror(saved != 0 ? saved : (errno != 0 ? errno : EIO));
    unlink(temporary.c_str());
    return false;
  }
  errno = 0;
  if (std::rename(temporary.c_str(), path) != 0) {
    *error = std::string("cannot put the new file in place: ") + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace nettrain
