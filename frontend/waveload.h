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

// WaveLoad with the rate of headerless input chosen by the caller (AdcReadWithRate): a file
// read as headerless samples gets raw_rate Hz, and *headerless (when not null) is set to 1 for
// it and to 0 for any other file. Results as for WaveLoad.
int WaveLoadWithRate(const char* name, short** samples, float* rate, int raw_rate, int* headerless);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // FRONTEND_WAVELOAD_H_
