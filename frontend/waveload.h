// Loads a speech file of either supported kind, choosing the reader by the file's first bytes.
#ifndef FRONTEND_WAVELOAD_H_
#define FRONTEND_WAVELOAD_H_

#ifdef __cplusplus
extern "C" {
#endif

// Loads the speech file `name` ("-" for standard input). A file whose first seven bytes are
// "NIST_1A" is read by WavRead, any other file by AdcRead (companion/speechread.h); `samples`
// is passed on to the reader unchanged. On success *samples holds a newly allocated buffer
// (release it with free) of 16-bit host-order mono samples, *rate the sampling rate in Hz, and
// the result is the number of samples (0 or more).
//
// Failures return a negative value with ErrorString set: -1 with "fopen failed" or "fread
// failed" (or the system's message) when the file cannot be opened or holds fewer than seven
// bytes, -1 when AdcRead fails, and WavRead's own negative result when it fails. *rate holds no
// usable value after a failure.
//
// Standard input is only peeked at: the seven bytes are put back so that the reader sees the
// stream from its first byte, through the stdin stream.
int WaveLoad(const char* name, short** samples, float* rate);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // FRONTEND_WAVELOAD_H_
