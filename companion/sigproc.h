// Companion signal-processing routines of the front end: pre-emphasis, Hamming window and the
// real FFT. Unlike the library's in-place routines they read one array and write another.
// (The header is not called signal.h: in an include path it would hide the C library's.)
#ifndef COMPANION_SIGPROC_H_
#define COMPANION_SIGPROC_H_

#ifdef __cplusplus
extern "C" {
#endif

// Writes the first-order pre-emphasis of in[0..n-1] to out[0..n-1]: out[0] = in[0] and
// out[i] = in[i] - 0.97 in[i - 1]. in and out may be the same array. Returns 1.
int PreEmphasize(const float* in, float* out, int n);

// Writes in[0..n-1] multiplied by the Hamming window of n points to out[0..n-1] (in and out may
// be the same array). Returns 1, or -1 with ErrorString set when the window cannot be built.
int Hamming(const float* in, float* out, int n);

// The discrete Fourier transform of the M = 2^order real values in[0..M-1], unscaled, with the
// kernel exp(-2 pi i j k / M). The transform of real input is conjugate-symmetric, so only bins
// 0 to M/2 are written: out[0..M+1] receive them as real part then imaginary part, and the rest
// of an M-value complex buffer is left as it was. in is left unchanged.
// Returns 1, or -1 with ErrorString set for an order outside 0..30 or when the transform cannot
// be set up. The set-up for an order is made on its first use and kept until the process ends.
// Several threads may call it at once, with the same results as one after another.
int FloatFFT(const float* in, float* out, int order);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // COMPANION_SIGPROC_H_
