// Feeds arbitrary bytes to cbtrain's feature-file and codebook readers, and trains a little on
// whatever feature data they accept. The first byte picks the reader (and, for the codebook
// reader, the feature dimension it must match); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cbtrain.h"
#include "hostorder.h"
#include "multidim.h"

namespace {

void train_a_little(float** data) {
  const int N = cbtrain::no_of_inputs;
  const int D = cbtrain::ip_dimension;
  if (N < 2 || static_cast<long long>(N) * D > 4096) return;
  const int m = N - 1 < 3 ? N - 1 : 3;
  float** codebook = reinterpret_cast<float**>(Alloc2d(m, D, sizeof(float)));
  if (codebook == nullptr) return;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < D; ++j) codebook[i][j] = data[i + 1][j];
  cbtrain::lbg_run(codebook, data, m, N, D, 3, [](double) {});
  Free2d(reinterpret_cast<void**>(codebook));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  const uint8_t choice = bytes[0];
  // An empty file is a one-byte stream whose byte is used up first.
  static uint8_t nothing[1] = {0};
  FILE* f = size > 1 ? fmemopen(const_cast<uint8_t*>(bytes + 1), size - 1, "rb")
                     : fmemopen(nothing, 1, "rb");
  if (f == nullptr) return 0;
  if (size == 1) std::fgetc(f);
  cbtrain::out_flag = 0;
  cbtrain::machineorder = static_cast<char>(HostOrder());
  std::string why;
  if (choice & 1) {
    if (float** data = cbtrain::read_features(f, &why)) {
      train_a_little(data);
      Free2d(reinterpret_cast<void**>(data));
    }
  } else {
    bool no_memory = false;
    const int dimension = (choice >> 1) % 8 + 1;
    if (float** codebook = cbtrain::read_codebook(f, "fuzz", dimension, &why, &no_memory))
      Free2d(reinterpret_cast<void**>(codebook));
  }
  std::fclose(f);
  return 0;
}
