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
#include "kernels.hh"
#include "multidim.h"
#include "plumbing.hh"
#include "sigproc.h"

namespace {

// A working buffer from malloc, indexed.
template <typename T>
using CHeap = speechkit::CHeap<T[]>;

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

// sqrt(re^2 + im^2) formed in double and rounded once to single precision, bins k .. bins-1.
// The wide forms do the same operations in the same order, four or eight bins at a time.
__attribute__((always_inline)) inline void magnitudes_tail(const float* spectrum, float* magnitude,
                                                           int k, int bins) {
  for (; k < bins; ++k) {
    const double re = spectrum[2 * k], im = spectrum[2 * k + 1];
    magnitude[k] = static_cast<float>(std::sqrt(re * re + im * im));
  }
}

// Frame samples from start, zeros past the end of the n samples.
__attribute__((always_inline)) inline void load_frame_body(const short* samples, std::size_t start,
                                                           std::size_t have, float* frame,
                                                           std::size_t length) {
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

__attribute__((always_inline)) inline void cosine_transform_body(const float* energy,
                                                                 const double* basis, int bands,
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

// The per-frame steps of one kernel. The portable kernel is the plain loops; the x86 ones are
// the same loops compiled for AVX2 or AVX-512 (the compiler widens them, every lane doing what
// one iteration does, and no multiply is fused into an add), with the magnitudes written out.
struct FrameKernel {
  void (*magnitudes)(const float* spectrum, float* magnitude, int bins);
  void (*load_frame)(const short* samples, std::size_t start, std::size_t have, float* frame,
                     std::size_t length);
  void (*cosine_transform)(const float* energy, const double* basis, int bands, int coeffs,
                           float* row);
};

void magnitudes_portable(const float* spectrum, float* magnitude, int bins) {
  magnitudes_tail(spectrum, magnitude, 0, bins);
}
void load_frame_portable(const short* samples, std::size_t start, std::size_t have, float* frame,
                         std::size_t length) {
  load_frame_body(samples, start, have, frame, length);
}
void cosine_transform_portable(const float* energy, const double* basis, int bands, int coeffs,
                               float* row) {
  cosine_transform_body(energy, basis, bands, coeffs, row);
}

#if defined(BANDCEP_X86_DISPATCH)
SPEECHKIT_TARGET_BEGIN(SPEECHKIT_AVX2_ISA)
void magnitudes_avx2(const float* spectrum, float* magnitude, int bins) {
  int k = 0;
  for (; k + 4 <= bins; k += 4) {
    const __m256 pairs = _mm256_loadu_ps(spectrum + 2 * k);  // re0 im0 re1 im1 ... re3 im3
    __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(pairs));
    __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(pairs, 1));
    lo = _mm256_mul_pd(lo, lo);
    hi = _mm256_mul_pd(hi, hi);
    const __m256d sums = _mm256_hadd_pd(lo, hi);  // re^2 + im^2 of bins 0, 2, 1, 3
    const __m128 m = _mm256_cvtpd_ps(_mm256_sqrt_pd(sums));
    _mm_storeu_ps(magnitude + k, _mm_shuffle_ps(m, m, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  magnitudes_tail(spectrum, magnitude, k, bins);
}
void load_frame_avx2(const short* samples, std::size_t start, std::size_t have, float* frame,
                     std::size_t length) {
  load_frame_body(samples, start, have, frame, length);
}
void cosine_transform_avx2(const float* energy, const double* basis, int bands, int coeffs,
                           float* row) {
  cosine_transform_body(energy, basis, bands, coeffs, row);
}
SPEECHKIT_TARGET_END

SPEECHKIT_TARGET_BEGIN(SPEECHKIT_AVX512_ISA)
void magnitudes_avx512(const float* spectrum, float* magnitude, int bins) {
  // The AVX2 steps for eight bins: the squares in double, each bin's real square plus its
  // imaginary square (gathered from the even and odd lanes), the root, one rounding.
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  int k = 0;
  for (; k + 8 <= bins; k += 8) {
    const __m512 pairs = _mm512_loadu_ps(spectrum + 2 * k);  // re0 im0 ... re7 im7
    __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(pairs));
    __m512d hi =
        _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(pairs), 1)));
    lo = _mm512_mul_pd(lo, lo);
    hi = _mm512_mul_pd(hi, hi);
    const __m512d sums =
        _mm512_add_pd(_mm512_permutex2var_pd(lo, even, hi), _mm512_permutex2var_pd(lo, odd, hi));
    _mm256_storeu_ps(magnitude + k, _mm512_maskz_cvtpd_ps(0xff, _mm512_sqrt_pd(sums)));
  }
  magnitudes_tail(spectrum, magnitude, k, bins);
}
void load_frame_avx512(const short* samples, std::size_t start, std::size_t have, float* frame,
                       std::size_t length) {
  load_frame_body(samples, start, have, frame, length);
}
void cosine_transform_avx512(const float* energy, const double* basis, int bands, int coeffs,
                             float* row) {
  cosine_transform_body(energy, basis, bands, coeffs, row);
}
SPEECHKIT_TARGET_END
#endif

FrameKernel frame_kernel(speechkit::Kernel kernel) {
#if defined(BANDCEP_X86_DISPATCH)
  if (kernel == speechkit::Kernel::kAvx512)
    return {magnitudes_avx512, load_frame_avx512, cosine_transform_avx512};
  if (kernel == speechkit::Kernel::kAvx2)
    return {magnitudes_avx2, load_frame_avx2, cosine_transform_avx2};
#else
  (void)kernel;
#endif
  return {magnitudes_portable, load_frame_portable, cosine_transform_portable};
}

// The sizes of one call, derived from its arguments.
struct Sizes {
  int length = 0;  // L, samples per frame
  int step = 0;    // S, samples per step; -1 beyond any count
  int frames = 0;  // F
  int order = 0;   // q
  int size = 0;    // M = 2^q
  int bins = 0;    // M / 2
};

// Works out the sizes, so that nothing later divides by zero or sizes a buffer from nonsense.
// Returns null, or the refusal text.
const char* check_sizes(int n, float window_ms, float step_ms, float rate, int bands,
                        Sizes* sizes) {
  Sizes z;
  z.length = whole_samples((window_ms / 1000.0f) * rate, kMaxFrameLength + 1);
  z.step = whole_samples(rate * (step_ms / 1000.0f), INT_MAX);  // -1: beyond any count
  if (z.length == 0) return "BandCepstrum: window shorter than one sample";
  if (z.length < 0) return "BandCepstrum: window too long";
  if (z.step == 0) return "BandCepstrum: frame step shorter than one sample";
  if (bands < 1) return "BandCepstrum: no bands";
  // Fewer samples than one step (a negative count among them) make no frame.
  z.frames = z.step < 0 || n < z.step ? 0 : n / z.step;
  while ((1 << z.order) <= z.length) ++z.order;
  z.size = 1 << z.order;  // the smallest power of two above the frame length
  z.bins = z.size / 2;
  // More bands than bins leaves one of them empty, whatever the layout.
  if (bands > z.bins) return kEmptyBand;
  *sizes = z;
  return nullptr;
}

// The working buffers of one call, taken in their fixed order. The log-energy buffer also
// carries the cosine basis of the final transform, ahead of the energies, so that the basis
// costs no allocation of its own.
struct Workspace {
  CHeap<float> edges, frame, preemp, hamm, dftsig, dftmag, weights, dftout;
  CHeap<double> cepstral;  // the basis, then K + 1 floats of log energies
  CHeap<int> bounds;
  int tabled = 0;               // coefficients whose basis is in the table
  std::size_t basis_count = 0;  // doubles of the table

  // False with ErrorString set when a buffer cannot be had; what was taken goes with *this.
  bool take_all(const Sizes& z, int bands, int coeffs) {
    const std::size_t K1 = static_cast<std::size_t>(bands) + 1;
    const std::size_t L = static_cast<std::size_t>(z.length), M = static_cast<std::size_t>(z.size);
    tabled = z.frames > 0 ? std::clamp(coeffs, 0, kTabled) : 0;
    basis_count = static_cast<std::size_t>((tabled + kBlock - 1) / kBlock) * bands * kBlock;
    return take(edges, K1, "BandCepstrum:MelBands - malloc failed") &&
           take(cepstral, basis_count + (K1 + 1) / 2, "BandCepstrum:cepstral - malloc failed") &&
           take(bounds, K1, "BandCepstrum:MelBands - malloc failed") &&
           take(frame, L, "BandCepstrum:signal - malloc failed") &&
           take(preemp, L, "BandCepstrum:preemp - malloc failed") &&
           take(hamm, L, "BandCepstrum:hamm - malloc failed") &&
           take(dftsig, M, "BandCepstrum:dftsig - malloc failed", true) &&
           take(dftmag, M, "BandCepstrum:dftmag - malloc failed") &&
           take(weights, M, "BandCepstrum:weightings - malloc failed") &&
           take(dftout, 2 * M, "BandCepstrum:hamm - malloc failed");
  }

  float* energy() { return reinterpret_cast<float*>(cepstral.get() + basis_count); }

  // The cosine table of the first coefficients.
  void fill_basis(int bands, int coeffs) {
    for (int first = 0; first < tabled; first += kBlock)
      for (int k = 0; k < bands; ++k)
        basis_row(first, k, bands, coeffs,
                  &cepstral[(static_cast<std::size_t>(first / kBlock) * bands + k) * kBlock]);
  }

  // The mel band layout over the bins and the band weights; false (the empty-band text set)
  // when a band gets no bin.
  bool lay_out_bands(const Sizes& z, float rate, int bands) {
    CalculateMelBands(0.0f, rate / 2.0f, bands, edges.get());
    MelIntBands(bands, z.bins, edges.get(), bounds.get());
    SquareWeights(bands, z.bins, bounds.get(), weights.get());
    bool empty = bounds[0] != 0 || bounds[bands] != z.bins;
    for (int b = 0; b < bands && !empty; ++b) empty = bounds[b] >= bounds[b + 1];
    if (empty) ErrorString = kEmptyBand;
    return !empty;
  }
};

// The cepstra of every frame into out; false when the transform fails (its text stays).
bool frame_loop(const short* samples, int n, const Sizes& z, int bands, int coeffs,
                const FrameKernel& kernel, Workspace& w, float** out) {
  const std::size_t L = static_cast<std::size_t>(z.length);
  const double* basis = w.cepstral.get();
  float* energy = w.energy();
  for (int r = 0; r < z.frames; ++r) {
    // Samples past the end of the buffer count as zeros; nothing beyond n is read.
    const std::size_t start = static_cast<std::size_t>(r) * z.step;
    const std::size_t have = std::min(L, static_cast<std::size_t>(n) - start);
    kernel.load_frame(samples, start, have, w.frame.get(), L);
    PreEmphasize(w.frame.get(), w.preemp.get(), z.length);
    Hamming(w.preemp.get(), w.hamm.get(), z.length);
    std::memcpy(w.dftsig.get(), w.hamm.get(), L * sizeof(float));  // the zero tail stays
    if (FloatFFT(w.dftsig.get(), w.dftout.get(), z.order) < 0) return false;
    kernel.magnitudes(w.dftout.get(), w.dftmag.get(), z.bins);
    for (int b = 0; b < bands; ++b) {
      double sum = 0.0;
      for (int k = w.bounds[b]; k < w.bounds[b + 1]; ++k)
        sum += static_cast<double>(w.weights[k]) * w.dftmag[k];
      energy[b] = static_cast<float>(std::log(sum / (w.bounds[b + 1] - w.bounds[b])));
    }
    kernel.cosine_transform(energy, basis, bands, coeffs, out[r]);
  }
  return true;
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
  // The integer part of x + 0.5: half up, as the band layout is defined (x is never negative,
  // so this is also the floor, which is how it is written).
  for (int i = 0; i <= bands; ++i) {
    bounds[i] = static_cast<int>(std::floor((static_cast<double>(edges[i]) - edges[0]) * g + 0.5));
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
  Sizes z;
  if (const char* refusal = check_sizes(n, window_ms, step_ms, rate, bands, &z)) {
    ErrorString = refusal;
    return -1;
  }
  speechkit::Kernel kernel;
  if (const char* problem = speechkit::ChooseKernelOrText(&kernel)) {
    ErrorString = problem;
    return -1;
  }
  Workspace w;
  if (!w.take_all(z, bands, coeffs)) return -1;
  Matrix out;
  if (z.frames > 0) {
    errno = 0;
    out.reset(reinterpret_cast<float**>(Alloc2d(z.frames, coeffs, 4)));
    if (!out) {
      SetErrorString("BandCepstrum:BandCep - malloc failed");
      *cepstra = nullptr;
      return -1;
    }
  }
  *cepstra = out.get();
  w.fill_basis(bands, coeffs);
  if (!w.lay_out_bands(z, rate, bands) ||
      !frame_loop(samples, n, z, bands, coeffs, frame_kernel(kernel), w, out.get())) {
    // The matrix goes with the other buffers and the caller's place is set back to null.
    out.reset();
    *cepstra = nullptr;
    return -1;
  }
  out.release();  // the caller's from here on
  return z.frames;
}
