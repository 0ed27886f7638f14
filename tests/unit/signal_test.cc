/*
 * Checks the signal routines against results computed independently in the test. Pre-emphasis is
 * compared with its formula, the copying window with the in-place one, and the transform with a
 * direct sum in double precision. The transform is then repeated with shifted arrays, with other
 * orders in between and on several threads, where the results must match bit for bit. Refused
 * orders must return a negative value and set the global ErrorString.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "errorstr.h"
#include "sigproc.h"
#include "windows.h"

namespace {

// Equal seeds give equal vectors, so a test can regenerate its input later instead of keeping a
// copy.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-3000.0f, 3000.0f);
  std::vector<float> v(n);
  for (float& x : v) x = value(random);
  return v;
}

TEST(Signal, PreEmphasizeKeepsTheFirstSampleAndUsesPointNinetySeven) {
  const std::vector<float> in = {100, 50, -20, 7};
  std::vector<float> out(4, -1.0f);
  EXPECT_EQ(PreEmphasize(in.data(), out.data(), 4), 1);
  EXPECT_EQ(out[0], 100.0f);
  for (int i = 1; i < 4; ++i) {
    // The comparison is exact, so the arithmetic must run in double on the widened 0.97f and round
    // to float once. The second sample comes to about 50 - 0.97 * 100 = -47.
    EXPECT_EQ(out[i], static_cast<float>(in[i] - static_cast<double>(0.97f) * in[i - 1])) << i;
  }
  // Input and output may be the same array. A forward loop that read back its own output would
  // take about -47 instead of 50 as the predecessor of the third sample.
  std::vector<float> same = in;
  PreEmphasize(same.data(), same.data(), 4);
  EXPECT_EQ(same, out);
}

TEST(Signal, HammingWritesTheWindowedCopy) {
  const std::vector<float> in = noise(400, 1);
  std::vector<float> expected = in;
  ASSERT_EQ(HammingWindow(expected.data(), 400), 1);
  std::vector<float> out(400);
  EXPECT_EQ(Hamming(in.data(), out.data(), 400), 1);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(in, noise(400, 1));  // the input is only read
}

// The full complex spectrum of a real signal by the defining sum, in double.
std::vector<std::complex<double>> naive_dft(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> y(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t t = 0; t < n; ++t) {
      // The exponential repeats every n steps, so reducing k * t modulo n keeps the angle within
      // one turn and preserves the precision of the reference.
      sum += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * M_PI * double((k * t) % n) / n);
    }
    y[k] = sum;
  }
  return y;
}

TEST(Signal, FloatFFTWritesTheLowerHalfOfTheUnscaledForwardTransform) {
  for (int order = 0; order <= 10; ++order) {
    SCOPED_TRACE(order);
    const std::size_t n = std::size_t{1} << order;
    const std::vector<float> in = noise(n, 10 + order);
    const std::size_t written = n / 2 + 1;  // bins 0 to n/2; the rest is their conjugates
    // The -7 fill shows writes past the promised bins. For order 3, n is 8 and 5 bins take floats
    // 0 to 9, so floats 10 to 17 must still hold -7.
    std::vector<float> copy = in, out(2 * n + 2, -7.0f);
    ASSERT_EQ(FloatFFT(copy.data(), out.data(), order), 1);
    EXPECT_EQ(copy, in);  // input unchanged
    const auto expected = naive_dft(in);
    // The tolerance is relative to the largest bin, with a floor of 1, because rounding error in a
    // small bin grows with the size of the whole signal.
    double scale = 1.0;
    for (const auto& c : expected) scale = std::max(scale, std::abs(c));
    for (std::size_t k = 0; k < written; ++k) {
      EXPECT_NEAR(out[2 * k], expected[k].real(), 1e-5 * scale) << k;
      EXPECT_NEAR(out[2 * k + 1], expected[k].imag(), 1e-5 * scale) << k;
    }
    for (std::size_t i = 2 * written; i < out.size(); ++i) ASSERT_EQ(out[i], -7.0f) << i;
  }
}

// The plan is kept per order: any arrays, aligned or not, in any order of calls, give the same
// bits for the same input.
TEST(Signal, FloatFFTGivesTheSameBitsWhateverTheArraysAndCallOrder) {
  const std::vector<float> in = noise(512, 3);
  std::vector<float> first(1024);
  ASSERT_EQ(FloatFFT(in.data(), first.data(), 9), 1);
  std::vector<float> other(300);
  ASSERT_EQ(FloatFFT(other.data(), std::vector<float>(600).data(), 8), 1);  // another order
  // One extra float lets the data start 4 bytes into each allocation, off the alignment that the
  // first call had.
  std::vector<float> shifted_in(513), shifted_out(1025);
  std::memcpy(shifted_in.data() + 1, in.data(), 512 * sizeof(float));
  ASSERT_EQ(FloatFFT(shifted_in.data() + 1, shifted_out.data() + 1, 9), 1);
  EXPECT_EQ(0, std::memcmp(first.data(), shifted_out.data() + 1, 1024 * sizeof(float)));
  std::vector<float> again(1024);
  ASSERT_EQ(FloatFFT(in.data(), again.data(), 9), 1);
  EXPECT_EQ(first, again);
}

// Several threads at once, each planning and running orders in its own sequence on aligned and
// shifted arrays, get the bits of one thread alone.
TEST(Signal, FloatFFTGivesTheSameBitsOnSeveralThreadsAtOnce) {
  const std::vector<int> orders = {3, 7, 9, 11, 12, 13};
  std::vector<std::vector<float>> inputs, expected;
  for (int order : orders) inputs.push_back(noise(std::size_t{1} << order, 40 + order));
  // The one-thread spectra are taken after the threads, so that the threads make the plans of
  // these orders themselves, racing.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::vector<std::vector<float>>> got(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      got[t].resize(orders.size());
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t j = 0; j < orders.size(); ++j) {
          // Each thread starts at a different place in the list and wraps round: thread 0 begins
          // with order 3, thread 1 with order 7, and thread 6 with order 3 again.
          const std::size_t o = (j + static_cast<std::size_t>(t)) % orders.size();
          const std::size_t n = inputs[o].size();
          const std::size_t shift = static_cast<std::size_t>(round + t) % 2;  // unaligned half
          std::vector<float> in(n + 1), out(n + 3);
          std::memcpy(in.data() + shift, inputs[o].data(), n * sizeof(float));
          if (FloatFFT(in.data() + shift, out.data() + shift, orders[o]) != 1) ++failures[t];
          // Dropping the shift and trimming to n + 2 floats leaves just the n/2 + 1 complex bins,
          // so shifted and unshifted rounds compare directly.
          out.erase(out.begin(), out.begin() + static_cast<long>(shift));
          out.resize(n + 2);
          if (round == 0) {
            got[t][o] = out;
          } else if (out != got[t][o]) {
            ++failures[t];
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t o = 0; o < orders.size(); ++o) {
    const std::size_t n = inputs[o].size();
    std::vector<float> alone(n + 2);
    ASSERT_EQ(FloatFFT(inputs[o].data(), alone.data(), orders[o]), 1);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(failures[t], 0) << t;
      EXPECT_EQ(got[t][o], alone) << "order " << orders[o] << " thread " << t;
    }
  }
}

TEST(Signal, FloatFFTRefusesOrdersItCannotServe) {
  float in[2] = {1, 2}, out[4];
  for (int order : {-1, 31, 1000}) {
    // Cleared on each pass so that a message from the previous order can't satisfy the check.
    ErrorString = nullptr;
    EXPECT_LT(FloatFFT(in, out, order), 0) << order;
    EXPECT_STREQ(ErrorString, "FloatFFT: order out of range");
  }
}

}  // namespace
