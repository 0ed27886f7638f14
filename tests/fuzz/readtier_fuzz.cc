// Vavo file reader over arbitrary bytes: it must not crash, leak or hang, and any tier and
// header it returns must be written and read back unchanged. The reader takes a path, so each
// input goes through a scratch file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "same_header.h"
#include "tier.h"

namespace {

// Scratch files of this process, removed at exit.
struct Scratch {
  std::string folder, input, output;
  Scratch() {
    char name[] = "/tmp/readtier_fuzz.XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    folder = name;
    input = folder + "/in.vavo";
    output = folder + "/out.vavo";
  }
  ~Scratch() {
    unlink(input.c_str());
    unlink(output.c_str());
    rmdir(folder.c_str());
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

bool same_tier(const Segment* a, const Segment* b) {
  for (a = a->sl_next, b = b->sl_next; a != nullptr && b != nullptr;
       a = a->sl_next, b = b->sl_next) {
    if (a->sl_start != b->sl_start || a->sl_end != b->sl_end) return false;
    if (std::strcmp(a->sl_label, b->sl_label) != 0) return false;
  }
  return a == b;
}

void check_order(const Segment* tier) {
  for (const Segment* s = tier->sl_next; s != nullptr; s = s->sl_next) {
    if (s->sl_prev->sl_next != s) std::abort();
    if (s->sl_prev != tier && s->sl_prev->sl_start > s->sl_start) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scratch& files = scratch();
  FILE* f = std::fopen(files.input.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();

  Segment* tier = nullptr;
  HeaderEntry* header = nullptr;
  if (ReadTierAndHeader(files.input.c_str(), &tier, &header) != 1) return 0;
  check_order(tier);
  const int frame = tier->sl_next != nullptr ? tier->sl_next->sl_end : 0;
  FindNearestSegment(tier, frame);
  if (TierHead(FindSegment(tier, frame)) != tier) std::abort();

  // Lines are read up to 1023 characters; a line that the writer makes longer than the one it
  // came from (a blank put in after each number) cannot come back.
  for (const Segment* s = tier->sl_next; s != nullptr; s = s->sl_next) {
    if (std::snprintf(nullptr, 0, "%d %d %s", s->sl_start, s->sl_end, s->sl_label) > 1023) {
      FreeTier(tier);
      FreeHeader(header);
      return 0;
    }
  }
  if (WriteTierAndHeader(files.output.c_str(), tier, header) != 1) std::abort();
  Segment* again = nullptr;
  HeaderEntry* again_header = nullptr;
  if (ReadTierAndHeader(files.output.c_str(), &again, &again_header) != 1) std::abort();
  if (!same_tier(tier, again) || !same_header(header, again_header)) std::abort();
  FreeTier(again);
  FreeHeader(again_header);
  FreeTier(tier);
  FreeHeader(header);
  return 0;
}
