// Hamming and Hanning windows applied in place to frames of single-precision samples.
#ifndef LIB_WINDOWS_H_
#define LIB_WINDOWS_H_

#ifdef __cplusplus
extern "C" {
#endif

// Multiplies frame[0..n-1] in place by the Hamming window of n points,
// w(i) = 0.54 - 0.46 cos(2 pi i / (n - 1)), which runs from 0.08 at the ends to 1.0 in the
// middle; a one-point window is 1.0. The coefficients are kept for the last n asked for and
// rebuilt only when n changes. Returns 1, or -1 with ErrorString set by the error rule ("malloc
// failed") when the table cannot be built (also for a negative n); the frame is then unchanged
// and the next call tries again.
int HammingWindow(float* frame, int n);

// The same for the Hanning window, w(i) = 0.5 - 0.5 cos(2 pi i / (n - 1)), with its own table.
// When the table cannot be built it also writes "error in Compute Hanning" to standard error.
int HanningWindow(float* frame, int n);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_WINDOWS_H_
