/*
 * Checks the band cepstrum routine against slow reference arithmetic and against fixed sizes,
 * texts and boundaries. Wrapper functions stand between BandCepstrum and its pre-emphasis, window,
 * transform and allocation calls; flags in the seam namespace decide whether they record the
 * input, substitute a simple version or fail. A test resets the seam, sets flags, calls the
 * routine, copies what was recorded and resets again, since this state is global and a leftover
 * flag would reach later calls. The reference takes its routines as function pointers, past the
 * wrappers, so it adds nothing to the records or counts.
 */
#include "bandcep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "errorstr.h"
#include "kernels.hh"
#include "multidim.h"
#include "sigproc.h"

// The seam: every call BandCepstrum makes to the companion routines comes here. In stand-in
// mode simple, slow versions do the work; the frames and orders handed over are recorded.
namespace seam {
bool stand_in = false;
bool record = false;
std::vector<std::vector<float>> preemphasis_inputs;
std::vector<std::vector<float>> transform_inputs;
std::vector<int> orders;
// Counted on each wrapped transform, recording or not. The first call is number 1, so a fail
// number of 0 never matches.
int fft_calls = 0;
int fft_fail_at = 0;  // fail this FloatFFT call (from 1); 0: never

// One count for malloc and calloc together, running only while alloc_fail_at is nonzero, so
// earlier allocations do not shift the numbering.
int alloc_calls = 0;
int alloc_fail_at = 0;  // fail this malloc or calloc (from 1); 0: never
int alloc_errno = 0;    // errno the failing allocation leaves

// Clears the flags and the records alike: call it before setting flags, and after copying out what
// was recorded.
void reset() {
  stand_in = record = false;
  preemphasis_inputs.clear();
  transform_inputs.clear();
  orders.clear();
  fft_calls = fft_fail_at = alloc_calls = alloc_fail_at = alloc_errno = 0;
}

int standin_preemphasis(const float* in, float* out, int n) {
  // Runs from the end so that in[i - 1] is still the original sample even when in and out are the
  // same buffer.
  for (int i = n - 1; i > 0; --i) out[i] = static_cast<float>(in[i] - 0.9 * in[i - 1]);
  if (n > 0) out[0] = in[0];
  return 1;
}

int standin_hamming(const float* in, float* out, int n) {
  for (int i = 0; i < n; ++i) {
    // A one-sample window would divide by n - 1 = 0, so its weight is set to 1.
    const double w = n == 1 ? 1.0 : 0.54 - 0.46 * std::cos(2 * M_PI * i / (n - 1));
    out[i] = static_cast<float>(in[i] * w);
  }
  return 1;
}

// Direct transform of 2^order real samples. The output holds 2^order complex bins as interleaved
// pairs, so out needs twice as many floats as in.
int standin_fft(const float* in, float* out, int order) {
  const int n = 1 << order;
  for (int k = 0; k < n; ++k) {
    double re = 0, im = 0;
    for (int t = 0; t < n; ++t) {
      // The product is taken in long and reduced modulo n, which keeps the angle within one turn:
      // for n = 512, k = 3, t = 200 the step is 600 % 512 = 88.
      const double angle = -2 * M_PI * static_cast<double>((static_cast<long>(k) * t) % n) / n;
      re += in[t] * std::cos(angle);
      im += in[t] * std::sin(angle);
    }
    out[2 * k] = static_cast<float>(re);
    out[2 * k + 1] = static_cast<float>(im);
  }
  return 1;
}
}  // namespace seam

extern "C" {
// With the linker's --wrap option, calls to a wrapped name go to __wrap_ and __real_ reaches the
// original. Both prefixes must match the names given at link time.
int __real_PreEmphasize(const float*, float*, int);
int __real_Hamming(const float*, float*, int);
int __real_FloatFFT(const float*, float*, int);
void* __real_malloc(std::size_t);
void* __real_calloc(std::size_t, std::size_t);

int __wrap_PreEmphasize(const float* in, float* out, int n) {
  // Copied before the routine runs, so the record holds the input even if the output overwrites
  // it.
  if (seam::record) seam::preemphasis_inputs.emplace_back(in, in + n);
  return seam::stand_in ? seam::standin_preemphasis(in, out, n) : __real_PreEmphasize(in, out, n);
}
int __wrap_Hamming(const float* in, float* out, int n) {
  return seam::stand_in ? seam::standin_hamming(in, out, n) : __real_Hamming(in, out, n);
}
int __wrap_FloatFFT(const float* in, float* out, int order) {
  if (seam::record) {
    seam::transform_inputs.emplace_back(in, in + (1 << order));
    seam::orders.push_back(order);
  }
  // A refused call has already been recorded, but its output stays unwritten.
  if (++seam::fft_calls == seam::fft_fail_at) {
    ErrorString = "transform refused";
    return -1;
  }
  return seam::stand_in ? seam::standin_fft(in, out, order) : __real_FloatFFT(in, out, order);
}
void* __wrap_malloc(std::size_t size) {
  if (seam::alloc_fail_at != 0 && ++seam::alloc_calls == seam::alloc_fail_at) {
    // Written even when alloc_errno is 0, so no older error number survives to change which text
    // is reported.
    errno = seam::alloc_errno;
    return nullptr;
  }
  return __real_malloc(size);
}
void* __wrap_calloc(std::size_t n, std::size_t size) {
  if (seam::alloc_fail_at != 0 && ++seam::alloc_calls == seam::alloc_fail_at) {
    errno = seam::alloc_errno;
    return nullptr;
  }
  return __real_calloc(n, size);
}
}

namespace {

// The defaults give 400 samples a frame and 160 a step.
struct Settings {
  float window_ms = 25, step_ms = 10, rate = 16000;
  int bands = 24, coeffs = 13;
};

// Owns the matrix that BandCepstrum hands out. Pass it by reference: a copy would release the same
// rows a second time. After a refusal rows can still be null when it reaches Free2d.
struct Cepstra {
  int frames = -1;
  float** rows = nullptr;
  ~Cepstra() { Free2d(reinterpret_cast<void**>(rows)); }
};

// Runs BandCepstrum; the seam is reset before and after.
void run(const std::vector<short>& x, const Settings& s, Cepstra& c, bool stand_in = false) {
  seam::reset();
  // Set after the reset, which would clear it.
  seam::stand_in = stand_in;
  c.frames = BandCepstrum(x.data(), static_cast<int>(x.size()), s.window_ms, s.step_ms, s.rate,
                          s.bands, &c.rows, s.coeffs);
  seam::reset();
}

// Speech-like test signal: a few harmonics under a slow envelope, with noise.
std::vector<short> signal(std::size_t n, unsigned seed = 5) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 200.0);
  std::vector<short> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    const double envelope = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
    double v = 0;
    // Harmonics of 140 Hz reach only 1120 Hz; the noise puts energy into the higher bands, whose
    // logarithms would otherwise hang on rounding residue.
    for (int h = 1; h <= 8; ++h) v += 3000.0 / h * std::sin(2 * M_PI * 140 * h * t + h);
    x[i] = static_cast<short>(
        std::lround(std::clamp(envelope * v + noise(random), -32768.0, 32767.0)));
  }
  return x;
}

// A plain reference of the cepstrum's steps, one frame at a time, with the given routines.
struct Reference {
  std::vector<std::vector<float>> rows, energies;
};
using Routine = int (*)(const float*, float*, int);
Reference reference(const std::vector<short>& x, const Settings& s, Routine preemphasize,
                    Routine hamming, Routine fft) {
  // Single-precision products cut towards zero. Their form matters, as another order of operations
  // could round to a different sample count.
  const int L = static_cast<int>((s.window_ms / 1000.0f) * s.rate);
  const int S = static_cast<int>(s.rate * (s.step_ms / 1000.0f));
  // Only whole steps make a frame: 16037 samples at 160 a step give F = 100, and the last 37 start
  // none.
  const int N = static_cast<int>(x.size()), F = N / S, K = s.bands, J = s.coeffs;
  // Finds the smallest power of two strictly above L: 400 gives q = 9 and M = 512, and 256 also
  // gives 9, not 8.
  int q = 0;
  while ((1 << q) <= L) ++q;
  const int M = 1 << q;
  std::vector<float> E(K + 1);
  std::vector<int> B(K + 1);
  CalculateMelBands(0, s.rate / 2, K, E.data());
  MelIntBands(K, M / 2, E.data(), B.data());
  Reference ref;
  for (int r = 0; r < F; ++r) {
    std::vector<float> frame(L), pre(L), win(L), padded(M, 0.0f), spectrum(2 * M), mag(M / 2);
    for (int i = 0; i < L; ++i) frame[i] = r * S + i < N ? x[r * S + i] : 0.0f;
    preemphasize(frame.data(), pre.data(), L);
    hamming(pre.data(), win.data(), L);
    // M exceeds L, so at least one zero stays behind the windowed frame.
    std::copy(win.begin(), win.end(), padded.begin());
    fft(padded.data(), spectrum.data(), q);
    // Bins 0 to M / 2 - 1 only; the one at half the sampling rate is left out.
    for (int k = 0; k < M / 2; ++k) {
      mag[k] = static_cast<float>(std::sqrt(double(spectrum[2 * k]) * spectrum[2 * k] +
                                            double(spectrum[2 * k + 1]) * spectrum[2 * k + 1]));
    }
    std::vector<float> energy(K);
    for (int b = 0; b < K; ++b) {
      double sum = 0;
      for (int k = B[b]; k < B[b + 1]; ++k) sum += mag[k];
      // Logarithm of the mean magnitude over bins B[b] to B[b + 1] - 1. An empty band would divide
      // by zero, so the settings must give each band a bin.
      energy[b] = static_cast<float>(std::log(sum / (B[b + 1] - B[b])));
    }
    std::vector<float> row(J);
    for (int j = 0; j < J; ++j) {
      // Rounded to float after each addition. A double sum, or another order of k, would change
      // the last bits that the comparison looks at.
      float acc = 0;
      for (int k = 0; k < K; ++k)
        acc = static_cast<float>(acc + energy[k] * std::cos(M_PI * j * (k - 0.5) / K));
      row[j] = acc;
    }
    ref.rows.push_back(row);
    ref.energies.push_back(energy);
  }
  return ref;
}

// Compares bytes, so infinities match themselves but 0.0 and -0.0 differ. A failed assertion
// leaves only this helper, and the caller goes on to its cleanup.
void expect_same_bits(const Cepstra& c, const Reference& ref, int coeffs) {
  ASSERT_EQ(c.frames, static_cast<int>(ref.rows.size()));
  for (int r = 0; r < c.frames; ++r) {
    ASSERT_EQ(0, std::memcmp(c.rows[r], ref.rows[r].data(), sizeof(float) * coeffs))
        << "frame " << r << ": " << c.rows[r][0] << " vs " << ref.rows[r][0];
  }
}

TEST(Bandcep, DerivedSizesAndFrameStarts) {
  std::vector<short> x(16000);
  // Sample i holds i + 1, which fits a short up to 16000, so a frame's first value tells where it
  // starts.
  for (int i = 0; i < 16000; ++i) x[i] = static_cast<short>(i % 16000 + 1);
  seam::reset();
  seam::record = true;
  float** rows = nullptr;
  const int frames = BandCepstrum(x.data(), 16000, 25, 10, 16000, 24, &rows, 13);
  // Copies, because the reset empties the originals. The matrix is also released before the first
  // assertion that could leave the test.
  const auto inputs = seam::preemphasis_inputs;
  const auto transformed = seam::transform_inputs;
  const auto orders = seam::orders;
  seam::reset();
  Free2d(reinterpret_cast<void**>(rows));
  ASSERT_EQ(frames, 100);
  ASSERT_EQ(inputs.size(), 100u);
  for (int r = 0; r < 100; ++r) {
    ASSERT_EQ(inputs[r].size(), 400u);
    EXPECT_EQ(inputs[r][0], 160.0f * r + 1) << r;
    EXPECT_EQ(orders[r], 9);
    ASSERT_EQ(transformed[r].size(), 512u);
    for (int k = 400; k < 512; ++k) ASSERT_EQ(transformed[r][k], 0.0f) << r;  // zero tail kept
  }
  // The last frames run past the samples: what lies beyond counts as zeros.
  EXPECT_EQ(inputs[99][159], 16000.0f);
  // Frame 99 starts at 15840: 160 samples remain and the other 240 are filled in.
  for (int i = 160; i < 400; ++i) EXPECT_EQ(inputs[99][i], 0.0f) << i;

  // A frame of 256 samples still gets a transform longer than itself.
  seam::reset();
  seam::record = true;
  rows = nullptr;
  EXPECT_EQ(BandCepstrum(x.data(), 16000, 16, 10, 16000, 24, &rows, 13), 100);
  EXPECT_EQ(seam::orders.at(0), 9);
  EXPECT_EQ(seam::preemphasis_inputs.at(0).size(), 256u);
  seam::reset();
  Free2d(reinterpret_cast<void**>(rows));
}

TEST(Bandcep, MatchesThePlainReferenceBitForBit) {
  struct Case {
    const char* name;
    Settings settings;
    std::size_t samples;
  };
  // The one-sample case is the smallest: L = 1 gives M = 2 and a single bin for its single band.
  // The 32 ms case at 8 kHz has L = 256 and so M = 512.
  const Case cases[] = {
      {"25 ms every 10 ms at 16 kHz", {}, 16037},
      {"frame of a power of two, more coefficients than bands", {32, 8, 8000, 20, 30}, 9000},
      {"last frames past the end", {25, 10, 16000, 24, 13}, 1000},
      {"frame step longer than the window", {10, 15, 16000, 12, 6}, 4000},
      {"one-sample frames, one band", {1, 1, 1000, 1, 2}, 50},
      {"more coefficients than the cosine table holds", {25, 10, 16000, 24, 70}, 3000},
  };
  for (speechkit::Kernel kernel : speechkit::RunnableKernels())
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.name << ", " << speechkit::KernelName(kernel) << " kernel");
      // Must precede the run, since the variable selects the kernel; the last argument replaces a
      // value already in the environment.
      setenv(speechkit::kKernelVariable, speechkit::KernelName(kernel), 1);
      const std::vector<short> x = signal(c.samples);
      Cepstra standin, real;
      run(x, c.settings, standin, true);
      expect_same_bits(standin,
                       reference(x, c.settings, seam::standin_preemphasis, seam::standin_hamming,
                                 seam::standin_fft),
                       c.settings.coeffs);
      run(x, c.settings, real, false);
      expect_same_bits(
          real, reference(x, c.settings, __real_PreEmphasize, __real_Hamming, __real_FloatFFT),
          c.settings.coeffs);
      unsetenv(speechkit::kKernelVariable);
    }
}

TEST(Bandcep, AKernelThatCannotRunIsRefused) {
  std::vector<std::pair<const char*, const char*>> cases = {
      {"neon", "SPEECHKIT_KERNEL names no kernel (portable, avx2, avx512)"}};
  // Only a processor without this kernel can refuse it, so elsewhere the case is left out.
  if (!speechkit::KernelRuns(speechkit::Kernel::kAvx512))
    cases.push_back({"avx512", "SPEECHKIT_KERNEL names a kernel this processor cannot run"});
  const std::vector<short> x = signal(2000);
  for (const auto& [name, text] : cases) {
    setenv(speechkit::kKernelVariable, name, 1);
    Cepstra c;
    run(x, Settings{}, c);
    unsetenv(speechkit::kKernelVariable);
    EXPECT_EQ(c.frames, -1);
    EXPECT_EQ(c.rows, nullptr);
    EXPECT_STREQ(ErrorString, text);
  }
}

TEST(Bandcep, CoefficientZeroIsTheSumOfTheLogEnergies) {
  const std::vector<short> x = signal(8000, 9);
  const Settings s;
  Cepstra c;
  run(x, s, c);
  const Reference ref = reference(x, s, __real_PreEmphasize, __real_Hamming, __real_FloatFFT);
  ASSERT_EQ(c.frames, 50);
  for (int r = 0; r < c.frames; ++r) {
    double sum = 0;
    for (float e : ref.energies[r]) sum += e;
    // The coefficient is summed in float and the check in double, hence a relative tolerance, plus
    // an absolute one for sums near zero.
    EXPECT_NEAR(c.rows[r][0], sum, 1e-4 * std::abs(sum) + 1e-4) << r;
    EXPECT_TRUE(std::isfinite(c.rows[r][0]));
  }
}

TEST(Bandcep, SilenceGivesNonFiniteCoefficients) {
  const std::vector<short> x(1600, 0);
  Cepstra c;
  run(x, Settings{}, c);
  ASSERT_EQ(c.frames, 10);
  for (int r = 0; r < c.frames; ++r) {
    // Zero magnitudes give a logarithm of minus infinity in each band. Coefficient 0 weights them
    // all by 1; the others mix signs and may become NaN instead.
    EXPECT_EQ(c.rows[r][0], -INFINITY);
    for (int j = 0; j < 13; ++j) EXPECT_FALSE(std::isfinite(c.rows[r][j])) << j;
  }
}

TEST(Bandcep, FewerSamplesThanOneStepGiveNoFrames) {
  struct Case {
    int n;
    float step_ms;
    int coeffs;
  };
  // Division alone would not do for negative counts: -1 / 160 is 0 but -2000 / 160 is -12. The
  // step of 1e9 ms is 1.6e10 samples, more than an int holds.
  const Case cases[] = {
      {0, 10, 13},     {1, 10, 13},
      {159, 10, 13},   {-1, 10, 13},      // a negative count is below one step too
      {-2000, 10, 13}, {1600, 1e9f, 13},  // a step beyond any sample count
      {100, 10, 0},                       // no matrix is made, so no coefficient count is checked
  };
  const std::vector<short> x(1601, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Starts non-null, so the null found afterwards must have been stored by the call.
    float** rows = reinterpret_cast<float**>(&rows);
    EXPECT_EQ(BandCepstrum(x.data(), c.n, 25, c.step_ms, 16000, 24, &rows, c.coeffs), 0);
    EXPECT_EQ(rows, nullptr);
  }
}

TEST(Bandcep, RefusesSizesItCannotWorkWith) {
  struct Case {
    const char* name;
    Settings settings;
    int samples;
    const char* text;
  };
  // Comparisons with NaN are false, so a check written as "length < 1" alone would let it through.
  const float nan = std::nanf("");
  // At 16 kHz, 0.05 ms is 0.8 of a sample. A rate of 0 makes window and step both 0, and the
  // expected text shows that the window is checked first.
  const Case cases[] = {
      {"window below one sample",
       {0.05f, 10, 16000, 24, 13},
       1600,
       "BandCepstrum: window shorter than one sample"},
      {"no rate", {25, 10, 0, 24, 13}, 1600, "BandCepstrum: window shorter than one sample"},
      {"rate not a number",
       {25, 10, nan, 24, 13},
       1600,
       "BandCepstrum: window shorter than one sample"},
      {"window beyond any transform",
       {1e9f, 10, 16000, 24, 13},
       1600,
       "BandCepstrum: window too long"},
      {"step below one sample",
       {25, 0.05f, 16000, 24, 13},
       1600,
       "BandCepstrum: frame step shorter than one sample"},
      {"no bands", {25, 10, 16000, 0, 13}, 1600, "BandCepstrum: no bands"},
      {"negative bands", {25, 10, 16000, -3, 13}, 1600, "BandCepstrum: no bands"},
      // Alloc2d makes no matrix of fewer than one column.
      {"no coefficients", {25, 10, 16000, 24, 0}, 1600, "BandCepstrum:BandCep - malloc failed"},
      {"negative coefficients",
       {25, 10, 16000, 24, -5},
       1600,
       "BandCepstrum:BandCep - malloc failed"},
      {"more bands than bins",
       {25, 10, 16000, 257, 13},
       1600,
       "BandCepstrum: band without spectral bins"},
      {"a low band without a bin",
       {25, 10, 16000, 200, 13},
       1600,
       "BandCepstrum: band without spectral bins"},
  };
  // Ten steps' worth of samples, so the return for no frames cannot hide a refusal.
  const std::vector<short> x(1600, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a text left by the previous case cannot pass for this one.
    ErrorString = nullptr;
    float* spot = nullptr;
    float** sentinel = &spot;
    float** rows = sentinel;
    const Settings& s = c.settings;
    EXPECT_EQ(
        BandCepstrum(x.data(), c.samples, s.window_ms, s.step_ms, s.rate, s.bands, &rows, s.coeffs),
        -1);
    EXPECT_STREQ(ErrorString, c.text);
    // Refused before the matrix exists, or the matrix is gone again.
    EXPECT_TRUE(rows == sentinel || rows == nullptr);
  }
}

// Fails each allocation in turn: the buffer's own text, nothing left allocated (the leak
// checker of the sanitizer build sees to that), and the caller's place untouched until the
// matrix exists, null after.
TEST(Bandcep, EveryFailedAllocationReleasesWhatWasTaken) {
  // Entry n - 1 belongs to the n-th allocation, so adding, dropping or reordering one in
  // BandCepstrum shifts this table. The last two belong to the matrix.
  const char* texts[] = {
      "BandCepstrum:MelBands - malloc failed",   "BandCepstrum:cepstral - malloc failed",
      "BandCepstrum:MelBands - malloc failed",   "BandCepstrum:signal - malloc failed",
      "BandCepstrum:preemp - malloc failed",     "BandCepstrum:hamm - malloc failed",
      "BandCepstrum:dftsig - malloc failed",     "BandCepstrum:dftmag - malloc failed",
      "BandCepstrum:weightings - malloc failed", "BandCepstrum:hamm - malloc failed",
      "BandCepstrum:BandCep - malloc failed",    "BandCepstrum:BandCep - malloc failed",
  };
  const std::vector<short> x = signal(2000);
  const int count = static_cast<int>(std::size(texts));
  // The extra round arms a failure one past the table; it succeeds only if no further allocation
  // takes place.
  for (int n = 1; n <= count + 1; ++n) {
    SCOPED_TRACE(n);
    float* spot = nullptr;
    float** sentinel = &spot;
    float** rows = sentinel;
    seam::reset();
    seam::stand_in = true;
    seam::alloc_fail_at = n;
    ErrorString = nullptr;
    const int frames = BandCepstrum(x.data(), 2000, 25, 10, 16000, 24, &rows, 13);
    seam::reset();
    if (n > count) {  // every allocation granted
      EXPECT_EQ(frames, 12);
      Free2d(reinterpret_cast<void**>(rows));
      continue;
    }
    EXPECT_EQ(frames, -1);
    EXPECT_STREQ(ErrorString, texts[n - 1]);
    EXPECT_EQ(rows, n <= 10 ? sentinel : nullptr);
  }
  // A failure that leaves a system error number reports the system's text.
  float** rows = nullptr;
  seam::reset();
  seam::stand_in = true;
  // The fourth allocation, which without an error number reports the "signal" text.
  seam::alloc_fail_at = 4;
  seam::alloc_errno = ENOMEM;
  EXPECT_EQ(BandCepstrum(x.data(), 2000, 25, 10, 16000, 24, &rows, 13), -1);
  seam::reset();
  EXPECT_STREQ(ErrorString, "Cannot allocate memory");
}

TEST(Bandcep, FailedTransformReleasesTheMatrixAndKeepsItsText) {
  const std::vector<short> x = signal(3200);
  float** rows = nullptr;
  seam::reset();
  seam::stand_in = true;
  // Two of the 20 frames are through by then, so the matrix already exists and has to be released.
  seam::fft_fail_at = 3;
  EXPECT_EQ(BandCepstrum(x.data(), 3200, 25, 10, 16000, 24, &rows, 13), -1);
  seam::reset();
  EXPECT_EQ(rows, nullptr);
  EXPECT_STREQ(ErrorString, "transform refused");
}

TEST(Bandcep, MelEdgesAndBinBoundariesForTwentyFourBands) {
  float E[25];
  CalculateMelBands(0, 8000, 24, E);
  EXPECT_EQ(E[0], 0.0f);
  EXPECT_EQ(E[24], 7999.999f);  // 8000 within the rounding of the single-precision steps
  // The mel value of 8000 Hz, about 2840. The edges are evenly spaced on this scale, about 118.3
  // apart, so each is converted back before comparing.
  const double top = 2595.0 * std::log10(1 + 8000.0 / 700);
  for (int i = 0; i <= 24; ++i) {
    EXPECT_NEAR(2595.0 * std::log10(1 + E[i] / 700.0), top * i / 24, 1e-3) << i;
  }
  int B[25];
  MelIntBands(24, 256, E, B);
  // Bins are 8000 / 256 = 31.25 Hz wide. Edge 1, near 77.5 Hz, lies at 2.48 bins and gives 2; edge
  // 4, near 365 Hz, lies at 11.7 and gives 12.
  const int first[] = {0, 2, 5, 8, 12, 15, 20, 24};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(B[i], first[i]) << i;
  EXPECT_EQ(B[24], 256);
  for (int i = 0; i < 24; ++i) EXPECT_LT(B[i], B[i + 1]) << i;
}

TEST(Bandcep, WeightsOfTheBands) {
  const int bounds[] = {0, 10, 13, 20};
  // The value -5 marks untouched places; four extra elements show a write past the 20 bins.
  std::vector<float> w(24, -5.0f);
  SquareWeights(3, 20, bounds, w.data());
  for (int k = 0; k < 20; ++k) EXPECT_EQ(w[k], 1.0f);
  EXPECT_EQ(w[20], -5.0f);

  std::fill(w.begin(), w.end(), -5.0f);
  TriangleWeights(3, 20, bounds, w.data());
  const float sixth = static_cast<float>(1.0 / 6);
  // In sixths: the first band climbs from 0 to 5/6 at bin 5, then falls to 1/6 at bin 9.
  const float first[] = {0, 1, 2, 3, 4, 5, 4, 3, 2, 1};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(w[k], sixth * first[k]) << k;
  EXPECT_EQ(w[10], 0.0f);  // 10..13: middle 12, slope 1/2
  EXPECT_EQ(w[11], 0.5f);
  EXPECT_EQ(w[12], 0.5f);
  for (int k = 13; k < 24; ++k) EXPECT_EQ(w[k], -5.0f) << k;  // the last interval is not written

  float E[25];
  int B[25];
  CalculateMelBands(0, 8000, 24, E);
  MelIntBands(24, 256, E, B);
  std::vector<float> mel(256, -5.0f);
  TriangleWeights(24, 256, B, mel.data());
  // The last of the 24 intervals begins at B[23], so weights end just before it.
  for (int k = 0; k < B[23]; ++k) EXPECT_GE(mel[k], 0.0f) << k;
  for (int k = B[23]; k < 256; ++k) EXPECT_EQ(mel[k], -5.0f) << k;
}

TEST(Bandcep, NormalizeVectorDividesByTheLargerOfMinusOneAndTheMaximum) {
  struct Case {
    std::vector<float> in, out;
  };
  // For {-3, -2} the maximum is -2, so -1 is the divisor and the signs flip; for {-0.5, -3} it is
  // -0.5, giving {1, 6}. These quotients are exact in float, so plain equality works.
  const Case cases[] = {
      {{2, 4, 1}, {0.5f, 1, 0.25f}},
      {{-3, -2}, {3, 2}},
      {{-0.5f, -3}, {1, 6}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.in;
    // For the empty vector data() may be null, so a count of 0 must lead to no access.
    Normalize_Vector(v.data(), static_cast<int>(v.size()));
    EXPECT_EQ(v, c.out);
  }
}

}  // namespace
