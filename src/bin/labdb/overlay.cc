// The copy-on-write overlay of a database file inside an update: pages of 4 KiB, each with a
// dirty bit per 64 bytes. Only written pages take memory; unchanged bytes are read from the file.
#include "overlay.hh"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "journal.hh"

namespace dbupdate {

Page* load_page(VirtualFile& f, std::uint64_t index) {
  auto found = f.pages.find(index);
  if (found != f.pages.end()) return &found->second;
  Page page;
  page.data.reset(new (std::nothrow) unsigned char[kPageBytes]);
  if (!page.data) {
    errno = ENOMEM;
    return nullptr;
  }
  std::uint64_t start = index * kPageBytes;
  std::uint64_t from_file = start < f.base_size ? std::min(kPageBytes, f.base_size - start) : 0;
  if (from_file > 0 && !journal::PreadAll(f.fd, page.data.get(), from_file, start, "read failed")) {
    if (errno == 0) errno = EIO;
    return nullptr;
  }
  std::memset(page.data.get() + from_file, 0, kPageBytes - from_file);
  return &f.pages.emplace(index, std::move(page)).first->second;
}

ssize_t read_bytes(VirtualFile& f, std::uint64_t position, unsigned char* out, std::size_t n) {
  if (position >= f.size) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, f.size - position));
  std::size_t done = 0;
  while (done < n) {
    std::uint64_t at = position + done;
    std::uint64_t index = at / kPageBytes, within = at % kPageBytes;
    std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kPageBytes - within));
    auto found = f.pages.find(index);
    if (found != f.pages.end()) {
      std::memcpy(out + done, found->second.data.get() + at % kPageBytes, piece);
    } else if (at < f.base_size) {
      // Unchanged bytes come straight from the file: only written pages take memory.
      std::size_t from_file =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece, f.base_size - at));
      if (!journal::PreadAll(f.fd, out + done, from_file, at, "read failed")) {
        if (errno == 0) errno = EIO;
        return -1;
      }
      std::memset(out + done + from_file, 0, piece - from_file);
    } else {
      std::memset(out + done, 0, piece);  // a hole left by a write past the end
    }
    done += piece;
  }
  return static_cast<ssize_t>(n);
}

void drop_stage(VirtualFile& f) {
  f.rename_from.clear();
  if (f.staged_fd >= 0) ::close(f.staged_fd);
  f.staged_fd = -1;
}

ssize_t write_bytes(VirtualFile& f, std::uint64_t position, const unsigned char* in,
                    std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    std::uint64_t at = position + done;
    std::uint64_t index = at / kPageBytes, within = at % kPageBytes;
    std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kPageBytes - within));
    Page* page = load_page(f, index);
    if (page == nullptr) return -1;
    std::memcpy(page->data.get() + within, in + done, piece);
    std::uint64_t first = within / kGranuleBytes, last = (within + piece - 1) / kGranuleBytes;
    for (std::uint64_t g = first; g <= last; ++g) page->dirty |= std::uint64_t{1} << g;
    done += piece;
  }
  f.size = std::max<std::uint64_t>(f.size, position + n);
  if (n > 0 && !f.rename_from.empty()) {
    // Written again after a replacement: the staged temporary no longer holds the content, so
    // the commit writes this file whole and removes the temporary.
    drop_stage(f);
  }
  return static_cast<ssize_t>(n);
}

void replace_content(VirtualFile& f) {
  f.pages.clear();
  f.replaced = true;
  f.base_size = 0;
  f.size = 0;
  drop_stage(f);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> dirty_runs(const VirtualFile& f) {
  std::vector<std::uint64_t> indexes;
  for (const auto& [index, page] : f.pages)
    if (page.dirty != 0) indexes.push_back(index);
  std::sort(indexes.begin(), indexes.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t index : indexes) {
    std::uint64_t dirty = f.pages.at(index).dirty;
    for (std::uint64_t g = 0; g < 64; ++g) {
      if ((dirty >> g & 1) == 0) continue;
      std::uint64_t start = index * kPageBytes + g * kGranuleBytes;
      std::uint64_t end = std::min(start + kGranuleBytes, f.size);
      if (start >= end) continue;
      if (!runs.empty() && runs.back().second == start)
        runs.back().second = end;
      else
        runs.emplace_back(start, end);
    }
  }
  return runs;
}

}  // namespace dbupdate
