// Mel-band cepstra: pre-emphasis, Hamming window and FFT per frame (the companion routines),
// band means of the magnitude spectrum on a mel layout, their logarithms and a cosine transform.
#include "bandcep.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BANDCEP_X86_DISPATCH 1
#endif

#include "errorstr.h"
#include "multidim.h"
#include "sigproc.h"

namespace {

struct FreeWithFree {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using CHeap = std::unique_ptr<T[], FreeWithFree>;

struct MatrixFree {
  void operator()(float** m) const noexcept { Free2d(reinterpret_cast<void**>(m)); }
};
using Matrix = std::unique_ptr<float*[], MatrixFree>;

constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxFrameLength = (1 << 30) - 1;  // keeps the transform length an int
constexpr const char* kEmptyBand = "BandCepstrum: band without spectral bins";

// One working buffer: the error rule with its fixed text when it cannot be had.
template <typename T>
bool take(CHeap<T>& buffer, std::size_t count, const char* fixed_text, bool zeroed = false) {
  errno = 0;
  void* p = zeroed ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T));
  if (p == nullptr) {
    SetErrorString(fixed_text);
    return false;
  }
  buffer.reset(static_cast<T*>(p));
  return true;
}

// Whole samples in a frame size given as a float product: 0 below one sample, -1 at or above
// limit (NaN counts as below one sample).
int whole_samples(float samples, int limit) {
  if (!(samples >= 1.0f)) return 0;
  if (samples >= static_cast<float>(limit)) return -1;
  return static_cast<int>(samples);
}

// sqrt(re^2 + im^2) formed in double and rounded once to single precision. The AVX form does
// the same operations in the same order, four bins at a time.
void magnitudes_tail(const float* spectrum, float* magnitude, int k, int bins) {
  for (; k < bins; ++k) {
    const double re = spectrum[2 * k], im = spectrum[2 * k + 1];
    magnitude[k] = static_cast<float>(std::sqrt(re * re + im * im));
  }
}

#if defined(BANDCEP_X86_DISPATCH)
__attribute__((target("avx"))) void magnitudes_avx(const float* spectrum, float* magnitude,
                                                   int bins) {
  int k = 0;
  for (; k + 4 <= bins; k += 4) {
    const __m256 pairs = _mm256_loadu_ps(spectrum + 2 * k);  // re0 im0 re1 im1 ... re3 im3
    __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(pairs));
    __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(pairs, 1));
    lo = _mm256_mul_pd(lo, lo);
    hi = _mm256_mul_pd(hi, hi);
    const __m256d sums = _mm256_hadd_pd(lo, hi);  // bins 0, 2, 1, 3
    const __m128 m = _mm256_cvtpd_ps(_mm256_sqrt_pd(sums));
    _mm_storeu_ps(magnitude + k, _mm_shuffle_ps(m, m, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  magnitudes_tail(spectrum, magnitude, k, bins);
}
#endif

// The plain loops below are also built for AVX2 where the compiler can make clones chosen at
// load time; the operations and their order are the same in every clone, so are the results.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define BANDCEP_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define BANDCEP_CLONES
#endif

// Frame samples from start, zeros past the end of the n samples.
BANDCEP_CLONES void load_frame(const short* samples, std::size_t start, std::size_t have,
                               float* frame, std::size_t length) {
  for (std::size_t i = 0; i < have; ++i) frame[i] = samples[start + i];
  for (std::size_t i = have; i < length; ++i) frame[i] = 0.0f;
}

// The cosine transform of the log energies. Every coefficient's accumulator is rounded to
// single precision after each addition. The coefficients are independent, so they are stepped
// together, kBlock at a time in registers, band by band. The basis of the first kTabled
// coefficients is computed once per call into the log-energy buffer, in kBlock-wide rows padded
// with zeros past the last coefficient: basis[(block * bands + k) * kBlock + j]. Coefficients
// beyond it (more than any front end asks for) get the same values computed as they are used.
constexpr int kBlock = 16;
constexpr int kTabled = 4 * kBlock;

void basis_row(int first, int k, int bands, int coeffs, double* c) {
  for (int i = 0; i < kBlock; ++i) {
    const int j = first + i;
    c[i] = j < coeffs ? std::cos(kPi * j * (k - 0.5) / bands) : 0.0;
  }
}

BANDCEP_CLONES void cosine_transform(const float* energy, const double* basis, int bands,
                                     int coeffs, float* row) {
  for (int first = 0; first < coeffs; first += kBlock) {
    float acc[kBlock] = {};
    if (first < kTabled) {
      const double* c = basis + static_cast<std::size_t>(first / kBlock) * bands * kBlock;
      for (int k = 0; k < bands; ++k, c += kBlock) {
        const double e = energy[k];
        for (int j = 0; j < kBlock; ++j) acc[j] = static_cast<float>(acc[j] + e * c[j]);
      }
    } else {
      for (int k = 0; k < bands; ++k) {
        double c[kBlock];
        basis_row(first, k, bands, coeffs, c);
        const double e = energy[k];
        for (int j = 0; j < kBlock; ++j) acc[j] = static_cast<float>(acc[j] + e * c[j]);
      }
    }
    const int count = std::min(kBlock, coeffs - first);
    for (int j = 0; j < count; ++j) row[first + j] = acc[j];
  }
}

using MagnitudeRoutine = void (*)(const float*, float*, int);

MagnitudeRoutine magnitude_routine() {
#if defined(BANDCEP_X86_DISPATCH)
  if (__builtin_cpu_supports("avx")) return magnitudes_avx;
#endif
  return [](const float* spectrum, float* magnitude, int bins) {
    magnitudes_tail(spectrum, magnitude, 0, bins);
  };
}

}  // namespace

void CalculateMelBands(float low, float high, int bands, float* edges) {
  const float m0 = static_cast<float>(2595.0 * std::log10(low / 700.0 + 1.0));
  const float m1 = static_cast<float>(2595.0 * std::log10(high / 700.0 + 1.0));
  const float d = static_cast<float>((static_cast<double>(m1) - m0) / bands);
  for (int i = 0; i <= bands; ++i) {
    const float x = static_cast<float>((m0 + static_cast<double>(d) * i) / 2595.0);
    const float p = static_cast<float>(std::pow(10.0, static_cast<double>(x)));
    edges[i] = static_cast<float>(700.0 * (static_cast<double>(p) - 1.0));
  }
}

void MelIntBands(int bands, int bins, const float* edges, int* bounds) {
  const double g = bins / (static_cast<double>(edges[bands]) - edges[0]);
  for (int i = 0; i <= bands; ++i) {
    bounds[i] = static_cast<int>((static_cast<double>(edges[i]) - edges[0]) * g + 0.5);
  }
}

void SquareWeights(int /*bands*/, int bins, const int* /*bounds*/, float* weights) {
  for (int k = 0; k < bins; ++k) weights[k] = 1.0f;
}

void TriangleWeights(int bands, int /*bins*/, const int* bounds, float* weights) {
  for (int b = 0; b + 1 < bands; ++b) {
    const int lo = bounds[b], hi = bounds[b + 1];
    const int mid = (lo + hi) / 2 + 1;
    const float slope = static_cast<float>(1.0 / (mid - lo));
    for (int k = lo; k < mid; ++k) weights[k] = slope * static_cast<float>(k - lo);
    for (int k = mid; k < hi; ++k) weights[k] = slope * static_cast<float>(hi - k);
  }
}

void Normalize_Vector(float* vector, int n) {
  float divisor = -1.0f;
  for (int i = 0; i < n; ++i) {
    if (vector[i] > divisor) divisor = vector[i];
  }
  for (int i = 0; i < n; ++i) vector[i] /= divisor;
}

int BandCepstrum(const short* samples, int n, float window_ms, float step_ms, float rate, int bands,
                 float*** cepstra, int coeffs) {
  // Sizes first, so that nothing below divides by zero or sizes a buffer from nonsense.
  const int length = whole_samples((window_ms / 1000.0f) * rate, kMaxFrameLength + 1);
  const int step = whole_samples(rate * (step_ms / 1000.0f), INT_MAX);  // -1: beyond any count
  const char* refusal = nullptr;
  if (length == 0)
    refusal = "BandCepstrum: window shorter than one sample";
  else if (length < 0)
    refusal = "BandCepstrum: window too long";
  else if (step == 0)
    refusal = "BandCepstrum: frame step shorter than one sample";
  else if (bands < 1)
    refusal = "BandCepstrum: no bands";
  if (refusal != nullptr) {
    ErrorString = refusal;
    return -1;
  }
  // Fewer samples than one step (a negative count among them) make no frame.
  const int frames = step < 0 || n < step ? 0 : n / step;
  int order = 0;
  while ((1 << order) <= length) ++order;
  const int size = 1 << order;  // the smallest power of two above the frame length
  const int bins = size / 2;
  if (bands > bins) {  // more bands than bins leaves one of them empty, whatever the layout
    ErrorString = kEmptyBand;
    return -1;
  }
  const std::size_t K1 = static_cast<std::size_t>(bands) + 1;
  const std::size_t L = static_cast<std::size_t>(length), M = static_cast<std::size_t>(size);

  // The log-energy buffer also carries the cosine basis of the final transform, ahead of the
  // energies, so that the basis costs no allocation of its own.
  const int tabled = frames > 0 ? std::clamp(coeffs, 0, kTabled) : 0;
  const std::size_t basis_count =
      static_cast<std::size_t>((tabled + kBlock - 1) / kBlock) * bands * kBlock;
  CHeap<float> edges, frame, preemp, hamm, dftsig, dftmag, weights, dftout;
  CHeap<double> cepstral;  // the basis, then K + 1 floats of log energies
  CHeap<int> bounds;
  if (!take(edges, K1, "BandCepstrum:MelBands - malloc failed") ||
      !take(cepstral, basis_count + (K1 + 1) / 2, "BandCepstrum:cepstral - malloc failed") ||
      !take(bounds, K1, "BandCepstrum:MelBands - malloc failed") ||
      !take(frame, L, "BandCepstrum:signal - malloc failed") ||
      !take(preemp, L, "BandCepstrum:preemp - malloc failed") ||
      !take(hamm, L, "BandCepstrum:hamm - malloc failed") ||
      !take(dftsig, M, "BandCepstrum:dftsig - malloc failed", true) ||
      !take(dftmag, M, "BandCepstrum:dftmag - malloc failed") ||
      !take(weights, M, "BandCepstrum:weightings - malloc failed") ||
      !take(dftout, 2 * M, "BandCepstrum:hamm - malloc failed")) {
    return -1;
  }
  Matrix out;
  if (frames > 0) {
    errno = 0;
    out.reset(reinterpret_cast<float**>(Alloc2d(frames, coeffs, 4)));
    if (!out) {
      SetErrorString("BandCepstrum:BandCep - malloc failed");
      *cepstra = nullptr;
      return -1;
    }
  }
  *cepstra = out.get();
  // On any later failure the matrix goes with the other buffers and the caller's place is
  // set back to null.
  auto fail = [&]() {
    out.reset();
    *cepstra = nullptr;
    return -1;
  };
  const double* basis = cepstral.get();
  float* energy = reinterpret_cast<float*>(cepstral.get() + basis_count);
  for (int first = 0; first < tabled; first += kBlock) {
    for (int k = 0; k < bands; ++k) {
      basis_row(first, k, bands, coeffs,
                &cepstral[(static_cast<std::size_t>(first / kBlock) * bands + k) * kBlock]);
    }
  }

  CalculateMelBands(0.0f, rate / 2.0f, bands, edges.get());
  MelIntBands(bands, bins, edges.get(), bounds.get());
  SquareWeights(bands, bins, bounds.get(), weights.get());
  if (bounds[0] != 0 || bounds[bands] != bins) {
    ErrorString = kEmptyBand;
    return fail();
  }
  for (int b = 0; b < bands; ++b) {
    if (bounds[b] >= bounds[b + 1]) {
      ErrorString = kEmptyBand;
      return fail();
    }
  }

  const MagnitudeRoutine magnitudes = magnitude_routine();
  for (int r = 0; r < frames; ++r) {
    // Samples past the end of the buffer count as zeros; nothing beyond n is read.
    const std::size_t start = static_cast<std::size_t>(r) * step;
    const std::size_t have = std::min(L, static_cast<std::size_t>(n) - start);
    load_frame(samples, start, have, frame.get(), L);
    PreEmphasize(frame.get(), preemp.get(), length);
    Hamming(preemp.get(), hamm.get(), length);
    std::memcpy(dftsig.get(), hamm.get(), L * sizeof(float));  // the zero tail stays as it is
    if (FloatFFT(dftsig.get(), dftout.get(), order) < 0) return fail();
    magnitudes(dftout.get(), dftmag.get(), bins);
    for (int b = 0; b < bands; ++b) {
      double sum = 0.0;
      for (int k = bounds[b]; k < bounds[b + 1]; ++k) {
        sum += static_cast<double>(weights[k]) * dftmag[k];
      }
      energy[b] = static_cast<float>(std::log(sum / (bounds[b + 1] - bounds[b])));
    }
    cosine_transform(energy, basis, bands, coeffs, out[r]);
  }
  out.release();  // the caller's from here on
  return frames;
}
