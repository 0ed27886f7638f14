// Feed-forward networks of logistic units: the network weight file and the forward pass.
//
// A weight file holds, as 4-byte fields stored most significant byte first on every host:
// the iteration count, the number of layers L, the L neuron counts (input layer first, its last
// neuron being the bias unit whose value is always 1) and then every weight as an IEEE 754
// single-precision bit pattern. Weight layer l joins layer l to layer l + 1; its weights are
// grouped by destination neuron, so the weight from source j to destination i is
// weights[offset[l] + i * neurons[l] + j].
#ifndef SRC_BIN_NET_NNET_H_
#define SRC_BIN_NET_NNET_H_

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// One network. NNRead fills a caller-provided record; the five arrays are separate heap blocks
// that belong to the record until NNFree releases them.
typedef struct NNet {
  int iterations;  // the file's first field, carried through unchanged
  int nlayers;     // L, input and output layer included
  float* weights;  // all weights in file order
  float** act;     // one activation vector of neurons[l] floats per layer, not initialised
  int* neurons;    // neurons per layer; neurons[0] counts the bias unit
  int* offset;     // offset[l] = index of weight layer l's first weight (the last entry unset)
} NNet;

// Reads a weight file from an open stream positioned at its start and fills net. Returns 1, or
// -1 with ErrorString set: "fread failed" (or the system's message when a read failed for a
// system reason) when the file ends early, "malloc failed" when memory runs out, "fewer than
// two layers", "a layer without neurons" or "too many weights" when the counts cannot belong
// to a network. On a seekable stream a file too short for its counts is refused as
// "fread failed" before the weights are allocated. Nothing stays allocated on failure and net
// is left untouched; the stream is neither closed nor read past the last weight.
int NNRead(FILE* stream, NNet* net);

// Writes net (only iterations, nlayers, neurons and weights are used) to an open stream.
// Returns 1, or -1 with ErrorString set ("fwrite failed" or the system's message) when a write
// fails; what was written stays in the stream. The stream is neither flushed nor closed.
int NNWrite(FILE* stream, NNet* net);

// Opens the weight file at path, reads it with NNRead and closes it. Returns 1, or -1 with
// ErrorString set: "fopen failed" (or the system's message), NNRead's text, or "fclose failed".
int NNLoad(const char* path, NNet* net);

// Releases the arrays of a record filled by NNRead or NNLoad; the members are not cleared.
// Always returns 1.
int NNFree(NNet* net);

// Computes layer l + 1 from layer l into destination (neurons[l + 1] floats). For l = 0 the
// source holds neurons[0] - 1 features (its bias element, if present, is never read) and the
// bias weight is added unmultiplied. Each sum is held to [-100, 100] before the logistic.
// Always returns 1.
int NNLayer(NNet* net, int l, float* source, float* destination);

// Runs the whole forward pass of a network of at least three layers on input (neurons[0] - 1
// features) into output (neurons[L - 1] floats), using the record's hidden activation vectors.
// Always returns 1.
int NNClassifyVector(NNet* net, float* input, float* output);

// Runs the forward pass into the record's output activations and returns the 0-based index of
// the winning output neuron (the first of equal best ones). Note the argument order.
int NNClassify(float* input, NNet* net);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // SRC_BIN_NET_NNET_H_
