// Mel-band cepstra of 16-bit speech samples, with the band layout and weighting routines they
// are built from.
#ifndef FRONTEND_BANDCEP_H_
#define FRONTEND_BANDCEP_H_

#ifdef __cplusplus
extern "C" {
#endif

// Computes the cepstra of samples[0..n-1] (sampled at rate Hz): frames of window_ms
// milliseconds every step_ms milliseconds, each pre-emphasised, Hamming-windowed, zero-padded to
// the power of two above its length and transformed; the magnitude spectrum is averaged over
// bands bands spaced evenly in mel from 0 Hz to rate / 2, and the cosine transform of the
// natural logarithms of the band means gives coeffs coefficients per frame (coefficient 0 is
// their plain sum). The frame count is n / step; a frame that runs past the last sample reads
// zeros there.
//
// On success *cepstra receives a frames x coeffs matrix from Alloc2d (release it with Free2d)
// and the frame count is returned; with no frame (n below one step, a negative n included) it
// is 0 and *cepstra null. On failure the result is -1 and ErrorString says why: a window or
// step below one sample, a window too long for any transform, no bands, a band with no
// spectral bin, or an allocation ("BandCepstrum:... - malloc failed" when no system message
// applies; "BandCepstrum:BandCep - malloc failed" also when Alloc2d refuses coeffs below 1); a
// failing FloatFFT leaves its own text. After a failure nothing stays allocated and *cepstra is
// null if it was written.
int BandCepstrum(const short* samples, int n, float window_ms, float step_ms, float rate, int bands,
                 float*** cepstra, int coeffs);

// Fills edges[0..bands] with the band edges in Hz, spaced evenly in mel from low to high.
void CalculateMelBands(float low, float high, int bands, float* edges);

// Fills bounds[0..bands] with the first spectral bin of each band (and bins after the last),
// mapping the edges linearly onto bins bins: bounds[0] = 0 and bounds[bands] = bins.
void MelIntBands(int bands, int bins, const float* edges, int* bounds);

// Sets weights[0..bins-1] to 1.0; bands and bounds are not used.
void SquareWeights(int bands, int bins, const int* bounds, float* weights);

// Fills triangular weights over the bands - 1 intervals bounds[b]..bounds[b + 1] for b from 0 to
// bands - 2, rising from 0 at bounds[b] to a peak just past the middle and falling again; the
// bins from bounds[bands - 1] on are not written. bins is not used.
void TriangleWeights(int bands, int bins, const int* bounds, float* weights);

// Divides vector[0..n-1] in place by the larger of -1.0 and its largest element.
void Normalize_Vector(float* vector, int n);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // FRONTEND_BANDCEP_H_
