// Fuzz target: reading a phoneme index of arbitrary bytes in either byte order, looking names
// up and adding them, and writing the index back. Read_Index_File takes a path, so the input
// goes through a scratch file.
// Seeds: the files of a two-utterance database built with tests/data/labdb/labdbtools.py in
// both byte orders.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "phonebase.h"

namespace {

std::string folder_made;  // removed with its files when the process ends

void remove_scratch() {
  std::remove((folder_made + "/db.ndx").c_str());
  std::remove((folder_made + "/out.ndx").c_str());
  std::remove((folder_made + "/out.ndx.tmp").c_str());
  rmdir(folder_made.c_str());
}

const std::string& scratch_folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/dbindex_fuzz.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return std::string("/tmp");
    folder_made = made;
    std::atexit(remove_scratch);
    return folder_made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratch_folder() + "/db.ndx";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  if (!written) return 0;
  for (const char order : {0, 1}) {
    machineorder = order;
    CREATE_DATABASE = order;
    IndexEntry* table = nullptr;
    int* links = nullptr;
    if (Read_Index_File(path.c_str(), &table, &links) != 1) continue;
    // Names made of the input's first bytes: some found, some new, one too long.
    if (buffersize < 30000) {
      char name[32];
      for (size_t take : {size_t{1}, size_t{5}, size_t{22}, size_t{23}}) {
        const size_t n = take < size ? take : size;
        std::memcpy(name, data, n);
        name[n] = '\0';
        Retrieve_Phoneme_Index(name, &table, &links);
      }
    }
    Write_Index_File((scratch_folder() + "/out.ndx").c_str(), table);
    std::free(table);
    std::free(links);
  }
  return 0;
}
