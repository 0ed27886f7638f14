// Shortpack compression of 16-bit speech samples: chunks of up to 255 samples, each stored as a
// sign bit plus a per-chunk number of magnitude bits.
//
// A compressed stream is nothing but its chunks: a byte N (1 to 255 samples), a byte B (0 to 15
// magnitude bits), then ceil(N * (B + 1) / 16) 16-bit words, most significant byte first,
// holding for each sample its sign bit and the B low bits of its magnitude, from the top bit of
// the first word down. A negative sign with magnitude 0 stands for -32768. The same samples
// always give the same bytes, whichever kernel SPEECHKIT_KERNEL picks; a kernel this processor
// cannot run, or a name that is none, makes every routine fail with ErrorString saying so.
#ifndef LIB_SAMPZIP_H_
#define LIB_SAMPZIP_H_

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Compresses count host-order samples to out. Returns count (0, with nothing written, when
// count <= 0), or -1 with ErrorString set ("fputc failed" or "fwrite failed", or the system's
// message) when a write fails; chunks already written stay written.
int WriteShortpackedData(const short* samples, int count, FILE* out);

// Decompresses exactly count samples from in into samples. Returns count, or -1 with
// ErrorString set: "read_shortpack_chunk_from_file read 0" when the stream ends or holds an
// empty chunk before count samples, the overflow text "unpack_short_array_into_buffer:HEY!
// something seems wrong - ran out of space in buffer!! (just truncating)\n" when a chunk runs
// past count (the samples before it are stored), "fread failed" (or the system's message) when
// a chunk is cut short, and "shortpack chunk width above 15" for a chunk no encoder writes.
int ReadShortpackedData(short* samples, int count, FILE* in);

// Compresses a whole stream of raw 16-bit samples to out. byte_order gives the raw samples'
// order: 1 least significant byte first, 0 most significant first, anything else host order.
// An odd last byte is ignored. Returns 1 when the input is used up; -1 with ErrorString set
// when a write fails, or by the error rule with "fread failed" when a read of the raw samples
// fails (the chunks before it stay written).
int WriteShortpackReadingFromFile(FILE* in, FILE* out, int byte_order);

// Decompresses a whole compressed stream to raw 16-bit samples in the byte order byte_order
// (as above). Returns 1 at the end of the compressed stream (or at an empty chunk), -1 with
// ErrorString set when a chunk is cut short or malformed, or "read_shortpack_writing_to_file:
// HAD_TROUBLE_WRITING!!\n" when a write falls short.
int ReadShortpackWritingToFile(FILE* in, FILE* out, int byte_order);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_SAMPZIP_H_
