// The network weight file and the forward pass of a feed-forward logistic network.
#include "nnet.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "errorstr.h"
#include "itemsleft.h"
#include "plumbing.hh"

// The record is shared with C callers: five members in a fixed order, pointers after the two
// counts.
static_assert(offsetof(NNet, iterations) == 0 && offsetof(NNet, nlayers) == 4);
static_assert(offsetof(NNet, weights) == 8);
static_assert(offsetof(NNet, act) == offsetof(NNet, weights) + sizeof(void*));
static_assert(offsetof(NNet, neurons) == offsetof(NNet, act) + sizeof(void*));
static_assert(offsetof(NNet, offset) == offsetof(NNet, neurons) + sizeof(void*));
static_assert(sizeof(NNet) == 8 + 4 * sizeof(void*));

namespace {

using speechkit::CHeap;  // memory meant for a C caller

constexpr const char* kFreadFailed = "fread failed";
constexpr const char* kFwriteFailed = "fwrite failed";
constexpr const char* kMallocFailed = "malloc failed";
constexpr const char* kTooFewLayers = "fewer than two layers";
constexpr const char* kEmptyLayer = "a layer without neurons";
constexpr const char* kTooManyWeights = "too many weights";

// Weights move through a small buffer so that a large network costs few library calls while
// the file stays the plain sequence of 4-byte items.
constexpr std::size_t kChunkItems = 4096;

// Failures no system call caused report their fixed text (fail_fixed), never a stale errno;
// the others follow the error rule (fail_with).
using speechkit::fail_fixed;
using speechkit::fail_with;

// Every field of the file is 4 bytes, most significant first.
std::uint32_t from_file_order(const unsigned char* b) { return speechkit::GetBig32(b); }

void to_file_order(std::uint32_t v, unsigned char* b) { speechkit::PutBig32(v, b); }

// Reads one 4-byte field; errno is cleared first so that only this read can name the cause.
bool read_item(FILE* stream, std::uint32_t* value) {
  unsigned char b[4];
  errno = 0;
  if (std::fread(b, 4, 1, stream) != 1) return false;
  *value = from_file_order(b);
  return true;
}

// W, the total number of weights of a network with these layer sizes, or -1 when it does not
// fit the int offsets of the record.
long long weight_total(const int* neurons, int nlayers) {
  long long total = 0;
  for (int l = 0; l + 1 < nlayers; ++l) {
    total += static_cast<long long>(neurons[l]) * neurons[l + 1];
    if (total > INT_MAX) return -1;
  }
  return total;
}

// Holds the layer vectors until the record takes them over.
struct ActVectors {
  CHeap<float*> vectors;
  int count = 0;
  ~ActVectors() {
    if (!vectors) return;
    for (int l = 0; l < count; ++l) std::free(vectors.get()[l]);
  }
};

template <typename T>
T* malloc_array(std::size_t n) {
  errno = 0;
  return static_cast<T*>(std::malloc(n * sizeof(T)));
}

// netscore and the library use different limits on the weighted sum; this is the library's.
float logistic_held_100(long double s) {
  double a;
  if (s >= 100)
    a = -100;
  else if (s < -100)
    a = 100;
  else
    a = static_cast<double>(-s);
  return static_cast<float>(1.0 / (std::exp(a) + 1.0));
}

// The index of the largest of n >= 1 floats; ties and values that do not compare keep the
// earlier index.
int FloatIndexMax(int n, const float* vector) {
  int best = 0;
  for (int k = 1; k < n; ++k)
    if (vector[k] > vector[best]) best = k;
  return best;
}

}  // namespace

namespace nnetfile {

long long items_left(FILE* stream) {
  long long left = -1;
  errno = 0;
  const long here = std::ftell(stream);
  if (here >= 0 && std::fseek(stream, 0, SEEK_END) == 0) {
    const long end = std::ftell(stream);
    if (std::fseek(stream, here, SEEK_SET) != 0) return -1;
    if (end >= here) left = (end - here) / 4;
  }
  errno = 0;
  return left;
}

}  // namespace nnetfile

int NNRead(FILE* stream, NNet* net) {
  std::uint32_t iterations = 0;
  std::uint32_t layers = 0;
  if (!read_item(stream, &iterations)) return fail_with(-1, kFreadFailed);
  if (!read_item(stream, &layers)) return fail_with(-1, kFreadFailed);
  const int nlayers = static_cast<int>(layers);
  if (nlayers < 2) return fail_fixed(-1, kTooFewLayers);

  // The counts are gathered first so that no count sizes an allocation before all of them
  // have been read and checked; the vector grows only with what the file really holds.
  std::vector<int> counts;
  for (int l = 0; l < nlayers; ++l) {
    std::uint32_t n = 0;
    if (!read_item(stream, &n)) return fail_with(-1, kFreadFailed);
    if (static_cast<int>(n) < 1) return fail_fixed(-1, kEmptyLayer);
    try {
      counts.push_back(static_cast<int>(n));
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return fail_with(-1, kMallocFailed);
    }
  }
  const long long total = weight_total(counts.data(), nlayers);
  if (total < 0) return fail_fixed(-1, kTooManyWeights);
  const long long left = nnetfile::items_left(stream);
  // A file too short for its counts fails as its last read would, before anything is
  // allocated for it. Every layer vector is no longer than W, so this bounds them all.
  if (left >= 0 && left < total) return fail_fixed(-1, kFreadFailed);
  const std::size_t w = static_cast<std::size_t>(total);

  CHeap<int> neurons(malloc_array<int>(nlayers));
  if (!neurons) return fail_with(-1, kMallocFailed);
  for (int l = 0; l < nlayers; ++l) neurons.get()[l] = counts[l];
  CHeap<int> offset(malloc_array<int>(nlayers));
  if (!offset) return fail_with(-1, kMallocFailed);
  int running = 0;
  for (int l = 0; l + 1 < nlayers; ++l) {
    offset.get()[l] = running;
    running += counts[l] * counts[l + 1];
  }
  offset.get()[nlayers - 1] = running;  // W; no routine reads it
  ActVectors act;
  act.vectors.reset(malloc_array<float*>(nlayers));
  if (!act.vectors) return fail_with(-1, kMallocFailed);
  for (; act.count < nlayers; ++act.count) {
    float* v = malloc_array<float>(counts[act.count]);
    if (v == nullptr) return fail_with(-1, kMallocFailed);
    act.vectors.get()[act.count] = v;
  }
  // malloc(0) may give null; a network always has weights, but keep one element regardless.
  CHeap<float> weights(malloc_array<float>(w > 0 ? w : 1));
  if (!weights) return fail_with(-1, kMallocFailed);

  unsigned char buffer[kChunkItems * 4];
  for (std::size_t done = 0; done < w;) {
    const std::size_t want = w - done < kChunkItems ? w - done : kChunkItems;
    errno = 0;
    if (std::fread(buffer, 4, want, stream) != want) return fail_with(-1, kFreadFailed);
    for (std::size_t k = 0; k < want; ++k)
      weights.get()[done + k] = std::bit_cast<float>(from_file_order(buffer + 4 * k));
    done += want;
  }

  net->iterations = static_cast<int>(iterations);
  net->nlayers = nlayers;
  net->weights = weights.release();
  net->act = act.vectors.release();
  net->neurons = neurons.release();
  net->offset = offset.release();
  return 1;
}

int NNWrite(FILE* stream, NNet* net) {
  const int nlayers = net->nlayers;
  long long total = 0;
  for (int l = 0; l + 1 < nlayers; ++l)
    total += static_cast<long long>(net->neurons[l]) * net->neurons[l + 1];

  unsigned char buffer[kChunkItems * 4];
  std::size_t used = 0;
  auto flush = [&]() {
    if (used == 0) return true;
    errno = 0;
    const bool ok = std::fwrite(buffer, 4, used, stream) == used;
    used = 0;
    return ok;
  };
  auto put = [&](std::uint32_t v) {
    to_file_order(v, buffer + 4 * used);
    return ++used < kChunkItems || flush();
  };

  bool ok =
      put(static_cast<std::uint32_t>(net->iterations)) && put(static_cast<std::uint32_t>(nlayers));
  for (int l = 0; ok && l < nlayers; ++l) ok = put(static_cast<std::uint32_t>(net->neurons[l]));
  for (long long k = 0; ok && k < total; ++k)
    ok = put(std::bit_cast<std::uint32_t>(net->weights[k]));
  if (!ok || !flush()) return fail_with(-1, kFwriteFailed);
  return 1;
}

int NNLoad(const char* path, NNet* net) {
  errno = 0;
  FILE* stream = std::fopen(path, "r");
  if (stream == nullptr) return fail_with(-1, "fopen failed");
  if (NNRead(stream, net) != 1) {
    speechkit::CloseFile()(stream);  // NNRead's text and errno stay
    return -1;
  }
  errno = 0;
  if (std::fclose(stream) != 0) {
    // The record is complete but the caller sees a failure; do not leave it holding memory.
    NNFree(net);
    return fail_with(-1, "fclose failed");
  }
  return 1;
}

int NNFree(NNet* net) {
  for (int l = 0; l < net->nlayers; ++l) std::free(net->act[l]);
  std::free(net->act);
  std::free(net->neurons);
  std::free(net->weights);
  std::free(net->offset);
  return 1;
}

int NNLayer(NNet* net, int l, float* source, float* destination) {
  const int n_src = net->neurons[l];
  const int n_dst = net->neurons[l + 1];
  const float* w = net->weights + net->offset[l];
  for (int i = 0; i < n_dst; ++i, w += n_src) {
    long double s = 0;
    if (l == 0) {
      for (int j = 0; j + 1 < n_src; ++j) s += static_cast<long double>(w[j]) * source[j];
      s += w[n_src - 1];
      s = static_cast<float>(s);
    } else {
      for (int j = 0; j < n_src; ++j) s += static_cast<long double>(w[j]) * source[j];
    }
    destination[i] = logistic_held_100(s);
  }
  return 1;
}

int NNClassifyVector(NNet* net, float* input, float* output) {
  const int last = net->nlayers - 2;  // the weight layer that feeds the output layer
  if (last == 0) return NNLayer(net, 0, input, output);
  NNLayer(net, 0, input, net->act[1]);
  for (int l = 1; l < last; ++l) NNLayer(net, l, net->act[l], net->act[l + 1]);
  NNLayer(net, last, net->act[last], output);
  return 1;
}

int NNClassify(float* input, NNet* net) {
  const int out = net->nlayers - 1;
  NNClassifyVector(net, input, net->act[out]);
  return FloatIndexMax(net->neurons[out], net->act[out]);
}
