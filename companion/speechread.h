// Speech file readers: SPHERE files (WavRead) and the formats libsndfile reads (AdcRead).
#ifndef COMPANION_SPEECHREAD_H_
#define COMPANION_SPEECHREAD_H_

#ifdef __cplusplus
extern "C" {
#endif

// Reads the SPHERE file `name` ("-" for the stdin stream) from its first byte, the header
// included. Accepts one channel of 16-bit PCM in either byte order, any shortpack coding, or
// 8-bit mu-law. On success stores in *samples a newly allocated buffer (release it with free) of
// 16-bit host-order samples, stores the sampling rate in Hz in *rate and returns the number of
// samples. On failure returns -1 with ErrorString set; *samples and *rate are then untouched.
int WavRead(const char* name, short** samples, int* rate);

// Reads `name` ("-" for the stdin stream) with libsndfile (WAV, AIFF, FLAC and the other formats
// it knows), converting to 16-bit samples; only one-channel files are accepted. A file that
// libsndfile does not recognise is read as headerless 16-bit little-endian samples at 16000 Hz.
// Results as for WavRead.
int AdcRead(const char* name, short** samples, int* rate);

// AdcRead with the rate of headerless input chosen by the caller: a file that libsndfile does not
// recognise is read as headerless 16-bit little-endian samples at raw_rate Hz. When headerless
// is not null it is set to 1 for such a file and to 0 for any other. Results as for AdcRead.
int AdcReadWithRate(const char* name, short** samples, int* rate, int raw_rate, int* headerless);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // COMPANION_SPEECHREAD_H_
