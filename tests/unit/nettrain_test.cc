// The trainer against the loss it documents, and the vector-file reader across its pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "trainer.hh"
#include "vector_set.hh"

namespace {

using nettrain::Network;
using nettrain::Settings;
using nettrain::VectorSet;

// Six vectors of three features, every feature of mean 0 and deviation 1, so that folding the
// normalisation into the first layer changes no weight.
VectorSet balanced_set() {
  VectorSet set;
  set.count = 6;
  set.dimension = 3;
  set.labels = {1, 2, 3, 1, 2, 3};
  set.features = {1, 1, -1, -1, 1, 1, 1, -1, 1, -1, -1, -1, 1, 1, 1, -1, -1, -1};
  return set;
}

double held_logistic(double s) { return 1 / (1 + std::exp(-std::min(std::max(s, -50.0), 50.0))); }

// The mean loss of the set under a three-layer network in file order, in double precision:
// the sum over outputs of log(1 + e^s) - t s.
double mean_loss(const std::vector<int>& n, const std::vector<double>& w, const VectorSet& set) {
  double total = 0;
  for (std::size_t v = 0; v < set.count; ++v) {
    std::vector<double> hidden(n[1]);
    std::size_t k = 0;
    for (int i = 0; i < n[1]; ++i) {
      double s = 0;
      for (int j = 0; j + 1 < n[0]; ++j) s += w[k++] * set.features[v * set.dimension + j];
      s += w[k++];
      hidden[i] = held_logistic(s);
    }
    for (int i = 0; i < n[2]; ++i) {
      double s = 0;
      for (int j = 0; j < n[1]; ++j) s += w[k++] * hidden[j];
      const double t = i == set.labels[v] - 1 ? 1 : 0;
      total += std::log1p(std::exp(s)) - t * s;
    }
  }
  return total / set.count;
}

Network trained(const VectorSet& set, float rate) {
  Settings s;
  s.hidden = {4};
  s.epochs = 1;
  s.batch = 6;  // one step over the whole set
  s.rate = rate;
  s.momentum = 0;
  s.seed = 7;
  Network net;
  std::string error;
  EXPECT_TRUE(nettrain::Train(s, set, nullptr, {}, &net, &error)) << error;
  return net;
}

TEST(Nettrain, OneStepFollowsTheGradientOfTheDocumentedLoss) {
  const VectorSet set = balanced_set();
  // One step from the same start with two rates: w_r = w0 - r g, so both g and w0 follow.
  const Network a = trained(set, 0.01f), b = trained(set, 0.02f);
  ASSERT_EQ(a.neurons, (std::vector<int>{4, 4, 3}));
  const std::size_t count = a.weights.size();
  ASSERT_EQ(count, 4u * 4 + 4 * 3);
  std::vector<double> start(count), step(count);
  for (std::size_t k = 0; k < count; ++k) {
    step[k] = (static_cast<double>(a.weights[k]) - b.weights[k]) / 0.01;
    start[k] = a.weights[k] + 0.01 * step[k];
  }
  for (std::size_t k = 0; k < count; ++k) {
    SCOPED_TRACE("weight " + std::to_string(k));
    std::vector<double> up = start, down = start;
    up[k] += 1e-5;
    down[k] -= 1e-5;
    const double numeric = (mean_loss(a.neurons, up, set) - mean_loss(a.neurons, down, set)) / 2e-5;
    EXPECT_NEAR(step[k], numeric, 2e-3 + 2e-3 * std::fabs(numeric));
  }
}

TEST(Nettrain, DivergenceWritesNothing) {
  const VectorSet set = balanced_set();
  Settings s;
  s.hidden = {4};
  s.rate = 1e30f;
  s.momentum = 0;
  s.batch = 1;
  Network net;
  std::string error;
  EXPECT_FALSE(nettrain::Train(s, set, nullptr, {}, &net, &error));
  EXPECT_EQ(error.rfind("training diverged in epoch 1", 0), 0u) << error;
  EXPECT_TRUE(net.weights.empty());
}

class NettrainRead : public TempFolderTest {};

TEST_F(NettrainRead, NumbersLandInPlaceAcrossPieces) {
  // Over 2 MB of text, so that the reader cuts it into several pieces, with mixed white space.
  const int count = 60000, dimension = 5;
  std::string text = std::to_string(count) + "\n";
  for (int v = 0; v < count; ++v) {
    text += std::to_string(1 + v % 7);
    for (int j = 0; j < dimension; ++j)
      text += (j % 2 ? "\t" : "  ") + std::to_string(v * 0.25 - j);
    text += v % 3 ? "\n" : "\r\n";
  }
  const std::string path = write("many.vec", text);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    VectorSet set;
    std::string error;
    ASSERT_TRUE(nettrain::ReadVectorSet(path.c_str(), threads, &set, &error)) << error;
    ASSERT_EQ(set.count, static_cast<std::size_t>(count));
    ASSERT_EQ(set.dimension, dimension);
    bool all = true;
    for (int v = 0; v < count && all; ++v) {
      all = set.labels[v] == 1 + v % 7;
      for (int j = 0; j < dimension; ++j)
        all = all && set.features[static_cast<std::size_t>(v) * dimension + j] ==
                         static_cast<float>(v * 0.25 - j);
      if (!all) ADD_FAILURE() << "vector " << v + 1;
    }
  }
}

TEST_F(NettrainRead, TheFirstBadNumberIsReported) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "no vector count"},
      {"0\n", "the vector count \"0\" is not a whole number of at least 1"},
      {"2\n1 +0.5\n0 1\n",
       "vector 2: the class label \"0\" is not a whole number from 1 to 2147483647"},
      {"2\n1 0.5x\n2 inf\n", "vector 1: feature 1 \"0.5x\" is not a finite number"},
      {"2\n1 1e-50\n2 -inf\n", "vector 2: feature 1 \"-inf\" is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VectorSet set;
    std::string error;
    EXPECT_FALSE(nettrain::ReadVectorSet(write("bad.vec", c.text).c_str(), 2, &set, &error));
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
