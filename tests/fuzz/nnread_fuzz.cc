// Feeds arbitrary bytes to the weight-file reader: it must never crash, leak or hang, and a
// file it accepts must write back to exactly the bytes it read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (in == nullptr) return 0;
  NNet net;
  if (NNRead(in, &net) == 1) {
    const long used = std::ftell(in);
    char* out = nullptr;
    size_t out_size = 0;
    FILE* o = open_memstream(&out, &out_size);
    if (o != nullptr) {
      if (NNWrite(o, &net) != 1) std::abort();
      std::fclose(o);
      if (static_cast<long>(out_size) != used || std::memcmp(out, data, out_size) != 0)
        std::abort();
      std::free(out);
    }
    NNFree(&net);
  }
  std::fclose(in);
  return 0;
}
