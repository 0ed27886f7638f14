// First-order pre-emphasis of a frame of single-precision samples, in place.
#ifndef LIB_PREEMPHASIS_H_
#define LIB_PREEMPHASIS_H_

#ifdef __cplusplus
extern "C" {
#endif

// Filters frame[1..n-1] in place: frame[i] becomes frame[i] - a * q, where q is previous for
// i = 1 and the unfiltered input value of frame[i - 1] after that, the difference formed in
// extended precision and rounded to single precision when stored. frame[0] is never changed;
// with n <= 1 nothing changes.
void Preemphasis(float a, float previous, float* frame, int n);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_PREEMPHASIS_H_
