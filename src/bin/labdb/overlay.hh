// The update's view of one database file: a copy-on-write overlay of pages over the real file.
// Private to the database stream layer.
#ifndef SRC_BIN_LABDB_OVERLAY_HH_
#define SRC_BIN_LABDB_OVERLAY_HH_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dbupdate {

constexpr std::uint64_t kPageBytes = 4096;
constexpr std::uint64_t kGranuleBytes = kPageBytes / 64;  // one dirty bit per granule
constexpr std::size_t kApplyChunk = 1 << 20;

struct Page {
  std::unique_ptr<unsigned char[]> data;
  std::uint64_t dirty = 0;  // bit g: the granule at g * kGranuleBytes was written
};

struct VirtualFile {
  std::string path;
  std::string suffix;
  int fd = -1;               // the real file as it was when the update first opened it, or -1
  bool fd_writable = false;  // fd is open for writing too: the commit writes through it
  int mode = -1;         // the real file's permission bits, which a replacement keeps; -1: none yet
  bool existed = false;  // the real file existed and still holds its original bytes
  bool on_disk = false;  // the real file exists now (originally, or as a staged temporary)
  std::uint64_t original_size = 0;
  bool exists = false;          // the file exists in the update's view
  bool replaced = false;        // truncated or renamed over: the original bytes no longer show
  std::uint64_t base_size = 0;  // how much of the real file shows through the overlay
  std::uint64_t size = 0;
  std::unordered_map<std::uint64_t, Page> pages;
  std::string rename_from;  // a synced temporary that the commit renames over this file
  int staged_fd = -1;       // that temporary, while it is still an unnamed file, or -1

  bool modified() const {
    if (replaced || exists != existed || size != original_size || !rename_from.empty()) return true;
    for (const auto& [index, page] : pages)
      if (page.dirty != 0) return true;
    return false;
  }
};

// The page at `index`, read from the real file where the real file still shows, zero beyond.
// Null with errno set when the real file cannot be read or the page cannot be allocated.
Page* load_page(VirtualFile& f, std::uint64_t index);

// Reads up to n bytes at position as the update sees them; the count, 0 at the end, or -1 with
// errno set.
ssize_t read_bytes(VirtualFile& f, std::uint64_t position, unsigned char* out, std::size_t n);

// Writes n bytes at position into the overlay (growing the file); n, or -1 with errno set.
ssize_t write_bytes(VirtualFile& f, std::uint64_t position, const unsigned char* in, std::size_t n);

// Forgets a staged replacement of the file, closing its unnamed temporary.
void drop_stage(VirtualFile& f);

// Drops the whole content of a file: the original bytes stop showing through.
void replace_content(VirtualFile& f);

// Runs of written bytes of a file, in order, as [start, end) pairs cut at the file's size.
std::vector<std::pair<std::uint64_t, std::uint64_t>> dirty_runs(const VirtualFile& f);

}  // namespace dbupdate

#endif  // SRC_BIN_LABDB_OVERLAY_HH_
