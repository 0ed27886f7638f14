// Fuzz target: labdump's chain walk over a database of arbitrary bytes. The input is split as
//   byte 0: number of index entries (0-15), byte 1: number of file-ID records (0-3),
//   then the index entries (32 bytes each), the file-ID records (412 bytes each), and the rest
//   as the context base.
// Every utterance must be extracted or refused without reading outside the tables or hanging.
// Seeds: the files of a two-utterance database built with tests/data/labdb/labdbtools.py in
// both byte orders, and one whose first utterance chain runs in a cycle.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "labdump_extract.h"
#include "phonebase.h"
#include "tier.h"

namespace {

std::string folder_made;  // removed with its file when the process ends

void remove_scratch() {
  std::remove((folder_made + "/db.ndx").c_str());
  rmdir(folder_made.c_str());
}

const std::string& index_path() {
  static const std::string path = [] {
    char pattern[] = "/tmp/labdump_fuzz.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return std::string("/tmp/labdump_fuzz.ndx");
    folder_made = made;
    std::atexit(remove_scratch);
    return folder_made + "/db.ndx";
  }();
  return path;
}

// A stream over a copy of bytes (fmemopen wants at least one byte of buffer).
FILE* memory_stream(std::vector<uint8_t>* bytes) {
  const size_t size = bytes->size();
  bytes->push_back(0);
  return fmemopen(bytes->data(), size == 0 ? 1 : size, size == 0 ? "w+b" : "r+b");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t index_bytes = static_cast<size_t>(data[0] % 16) * 32;
  size_t id_bytes = static_cast<size_t>(data[1] % 4) * 412;
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  if (index_bytes > left) index_bytes = left;
  const uint8_t* index = p;
  p += index_bytes, left -= index_bytes;
  if (id_bytes > left) id_bytes = left;
  std::vector<uint8_t> ids(p, p + id_bytes);
  p += id_bytes, left -= id_bytes;
  std::vector<uint8_t> records(p, p + left);

  FILE* f = std::fopen(index_path().c_str(), "wb");
  if (f == nullptr) return 0;
  const bool written = std::fwrite(index, 1, index_bytes, f) == index_bytes;
  std::fclose(f);
  if (!written) return 0;

  machineorder = 1;
  CREATE_DATABASE = 0;
  IndexEntry* table = nullptr;
  int* links = nullptr;
  if (Read_Index_File(index_path().c_str(), &table, &links) != 1) return 0;
  FILE* contextfile = memory_stream(&records);
  FILE* idfile = memory_stream(&ids);
  if (contextfile != nullptr && idfile != nullptr) {
    Reset_Vavo_Extraction();
    for (int i = 0; i < 4; ++i) {
      Segment* tier = nullptr;
      Extract_Vavo_File(contextfile, idfile, table, &tier, i);
      FreeTier(tier);
    }
  }
  if (contextfile != nullptr) std::fclose(contextfile);
  if (idfile != nullptr) std::fclose(idfile);
  std::free(table);
  std::free(links);
  return 0;
}
