// The rollback journal of a database update.
//
// Layout, all numbers little-endian:
//   header (40 bytes): magic "LABDBJN1", body length (u64), body checksum (u64), file count
//   (u32), zero (u32), header checksum (u64, over the 32 bytes before it)
//   body: per file: suffix length (u32), suffix, existed (u8), original size (u64), extent
//   count (u32), then per extent: offset (u64), length (u64), the original bytes.
// A journal is written whole and synced before any database file changes, so a journal whose
// header or body does not check out was cut short by a crash before that point.
#include "journal.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "errorstr.h"
#include "plumbing.hh"

namespace journal {
namespace {

constexpr unsigned char kMagic[8] = {'L', 'A', 'B', 'D', 'B', 'J', 'N', '1'};
constexpr std::size_t kHeaderBytes = 40;
constexpr std::size_t kMaxSuffix = 64;
constexpr const char* kJournalSuffix = ".jnl";

void put_u32(unsigned char* p, std::uint32_t v) { speechkit::PutLittle32(v, p); }
void put_u64(unsigned char* p, std::uint64_t v) {
  speechkit::PutLittle32(static_cast<std::uint32_t>(v), p);
  speechkit::PutLittle32(static_cast<std::uint32_t>(v >> 32), p + 4);
}
std::uint32_t get_u32(const unsigned char* p) { return speechkit::GetLittle32(p); }
std::uint64_t get_u64(const unsigned char* p) {
  return std::uint64_t{speechkit::GetLittle32(p)} | std::uint64_t{speechkit::GetLittle32(p + 4)}
                                                        << 32;
}

void append_u32(std::vector<unsigned char>& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  put_u32(b.data() + b.size() - 4, v);
}
void append_u64(std::vector<unsigned char>& b, std::uint64_t v) {
  b.resize(b.size() + 8);
  put_u64(b.data() + b.size() - 8, v);
}

// A 64-bit checksum that sees every byte and its position: it only has to catch a journal that
// a crash cut short or left with stale blocks, not a forger.
std::uint64_t checksum(std::span<const unsigned char> data) {
  std::uint64_t h = 0x6a09e667f3bcc908ULL ^ data.size();
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    h ^= get_u64(data.data() + i);
    h *= 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  }
  for (; i < data.size(); ++i) {
    h ^= data[i];
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

bool fail(const char* fixed_text) { return speechkit::fail_with(false, fixed_text); }

}  // namespace

Writer::Writer() : bytes_(kHeaderBytes, 0) {}

void Writer::PatchExtentCount() {
  if (file_count_ > 0) put_u32(bytes_.data() + extent_count_at_, extent_count_);
}

void Writer::BeginFile(const std::string& suffix, bool existed, std::uint64_t original_size) {
  PatchExtentCount();
  append_u32(bytes_, static_cast<std::uint32_t>(suffix.size()));
  bytes_.insert(bytes_.end(), suffix.begin(), suffix.end());
  bytes_.push_back(existed ? 1 : 0);
  append_u64(bytes_, original_size);
  extent_count_at_ = bytes_.size();
  append_u32(bytes_, 0);
  extent_count_ = 0;
  ++file_count_;
}

unsigned char* Writer::AddExtent(std::uint64_t offset, std::uint64_t length) {
  append_u64(bytes_, offset);
  append_u64(bytes_, length);
  std::size_t at = bytes_.size();
  bytes_.resize(at + length);
  ++extent_count_;
  return bytes_.data() + at;
}

const std::vector<unsigned char>& Writer::Finish() {
  PatchExtentCount();
  std::span<const unsigned char> body(bytes_.data() + kHeaderBytes, bytes_.size() - kHeaderBytes);
  unsigned char* h = bytes_.data();
  std::memcpy(h, kMagic, sizeof kMagic);
  put_u64(h + 8, body.size());
  put_u64(h + 16, checksum(body));
  put_u32(h + 24, static_cast<std::uint32_t>(file_count_));
  put_u32(h + 28, 0);
  put_u64(h + 32, checksum({h, 32}));
  return bytes_;
}

bool ValidSuffix(const std::string& suffix) {
  // Only the files an update makes: the three database files and the index's temporary.
  for (const char* known : {".ndx", ".dbf", ".id", ".ndx.tmp"})
    if (suffix == known) return true;
  return false;
}

bool Decode(std::span<const unsigned char> bytes, std::vector<FileImage>* images, bool* whole) {
  images->clear();
  if (whole != nullptr) *whole = false;
  if (bytes.size() < kHeaderBytes) return false;
  const unsigned char* h = bytes.data();
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return false;
  if (get_u64(h + 32) != checksum({h, 32})) return false;
  std::uint64_t body_length = get_u64(h + 8);
  if (body_length > bytes.size() - kHeaderBytes) return false;
  std::span<const unsigned char> body = bytes.subspan(kHeaderBytes, body_length);
  if (get_u64(h + 16) != checksum(body)) return false;
  if (whole != nullptr) *whole = true;  // written whole: what it says is what its writer meant
  std::uint32_t file_count = get_u32(h + 24);

  std::size_t at = 0;
  auto have = [&](std::uint64_t n) { return n <= body.size() - at; };
  for (std::uint32_t f = 0; f < file_count; ++f) {
    if (!have(4)) return false;
    std::uint32_t suffix_length = get_u32(body.data() + at);
    at += 4;
    if (suffix_length > kMaxSuffix || !have(suffix_length + 1 + 8 + 4)) return false;
    FileImage image;
    image.suffix.assign(reinterpret_cast<const char*>(body.data() + at), suffix_length);
    at += suffix_length;
    if (!ValidSuffix(image.suffix) || body[at] > 1) return false;
    image.existed = body[at] == 1;
    image.original_size = get_u64(body.data() + at + 1);
    std::uint32_t extent_count = get_u32(body.data() + at + 9);
    at += 13;
    for (std::uint32_t e = 0; e < extent_count; ++e) {
      if (!have(16)) return false;
      std::uint64_t offset = get_u64(body.data() + at);
      std::uint64_t length = get_u64(body.data() + at + 8);
      at += 16;
      // Originals only ever come from inside the original file.
      if (!image.existed || !have(length) || offset > image.original_size ||
          length > image.original_size - offset)
        return false;
      image.extents.push_back({offset, body.subspan(at, length)});
      at += length;
    }
    images->push_back(std::move(image));
  }
  return at == body.size();
}

std::string JournalPath(const std::string& dbname) { return dbname + kJournalSuffix; }

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const unsigned char* data, std::size_t length, const char* fixed_text) {
  while (length > 0) {
    errno = 0;
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fixed_text);
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool PwriteAll(int fd, const unsigned char* data, std::size_t length, std::uint64_t offset,
               const char* fixed_text) {
  while (length > 0) {
    errno = 0;
    ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fixed_text);
    data += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool PreadAll(int fd, unsigned char* data, std::size_t length, std::uint64_t offset,
              const char* fixed_text) {
  while (length > 0) {
    errno = 0;
    ssize_t n = ::pread(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;  // the file is shorter than it was: not a system failure
      return fail(fixed_text);
    }
    data += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool SyncFolder(const std::string& folder) {
  errno = 0;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open the database folder");
  errno = 0;
  bool ok = ::fsync(fd) == 0;
  if (!ok) SetErrorString("cannot sync the database folder");
  ::close(fd);
  return ok;
}

bool SyncAndClose(int fd, const char* fixed_text) {
  errno = 0;
  if (::fsync(fd) != 0) {
    SetErrorString(fixed_text);
    ::close(fd);
    return false;
  }
  errno = 0;
  if (::close(fd) != 0) return fail(fixed_text);
  return true;
}

namespace {

// Opens a database file to put its image back: never through a link, never a FIFO or device.
// -1 with errno set (ELOOP for a link, EINVAL for a file that is not regular, ENOENT for none).
int open_regular(const std::string& path, int flags) {
  errno = 0;
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st;
  errno = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno != 0 ? errno : EINVAL;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Whether the extents of image hold every byte from `from` up to its original size.
bool covers(const FileImage& image, std::uint64_t from) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (const Extent& e : image.extents) runs.emplace_back(e.offset, e.offset + e.bytes.size());
  std::sort(runs.begin(), runs.end());
  for (auto [start, end] : runs) {
    if (start > from) break;
    from = std::max(from, end);
  }
  return from >= image.original_size;
}

}  // namespace

const char* Check(const std::string& dbname, const std::vector<FileImage>& images) {
  std::vector<std::string> seen;
  for (const FileImage& image : images) {
    if (std::find(seen.begin(), seen.end(), image.suffix) != seen.end())
      return "it names a file twice";
    seen.push_back(image.suffix);
    struct stat st;
    const std::string path = dbname + image.suffix;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return "a file it names cannot be examined";
      // A file that is gone comes back whole from the journal, or not at all.
      if (image.existed && !covers(image, 0)) return "it would grow a file past what it holds";
      continue;
    }
    if (!S_ISREG(st.st_mode)) return "a file it names is a link or not a regular file";
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (image.existed && image.original_size > size && !covers(image, size))
      return "it would grow a file past what it holds";
  }
  return nullptr;
}

bool Restore(const std::string& dbname, const std::vector<FileImage>& images) {
  for (const FileImage& image : images) {
    std::string path = dbname + image.suffix;
    if (!image.existed) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
      if (!S_ISREG(st.st_mode)) {
        errno = 0;
        return fail("a file the update created is no longer a regular file");
      }
      errno = 0;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail("cannot remove a file the update created");
      continue;
    }
    // The bytes go back through the descriptor that was checked to be the regular file.
    const int fd = open_regular(path, O_WRONLY | O_CREAT);
    if (fd < 0) return fail("cannot open a database file to restore it");
    for (const Extent& e : image.extents) {
      if (!PwriteAll(fd, e.bytes.data(), e.bytes.size(), e.offset,
                     "cannot restore a database file")) {
        ::close(fd);
        return false;
      }
    }
    errno = 0;
    if (::ftruncate(fd, static_cast<off_t>(image.original_size)) != 0) {
      SetErrorString("cannot restore the size of a database file");
      ::close(fd);
      return false;
    }
    if (!SyncAndClose(fd, "cannot sync a restored database file")) return false;
  }
  return SyncFolder(FolderOf(dbname));
}

bool LooksCutShort(std::span<const unsigned char> bytes) {
  const std::size_t n = std::min(bytes.size(), sizeof kMagic);
  if (std::memcmp(bytes.data(), kMagic, n) == 0) return true;
  // A crash before the sync may also leave blocks that were never written: zeros.
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

}  // namespace journal
