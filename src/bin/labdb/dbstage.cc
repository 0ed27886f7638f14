// Staging the replacement of a database file inside an update: the temporary's content goes to
// disk (synced) when it is put in place, and the commit only renames it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "dbupdate.hh"
#include "journal.hh"

namespace dbupdate {
namespace {

// Writes the whole content of a virtual file to fd and syncs it.
bool write_content(VirtualFile& f, int fd) {
  std::vector<unsigned char> chunk(
      std::min<std::uint64_t>(kApplyChunk, std::max<std::uint64_t>(f.size, 1)));
  for (std::uint64_t at = 0; at < f.size; at += chunk.size()) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), f.size - at));
    errno = 0;
    if (read_bytes(f, at, chunk.data(), n) != static_cast<ssize_t>(n))
      return failed("rename failed");
    if (!journal::PwriteAll(fd, chunk.data(), n, at, "rename failed")) return false;
  }
  errno = 0;
  return ::fsync(fd) == 0 || failed("rename failed");
}

// Stages the temporary of a replacement, with the permission bits `mode` of the file it
// replaces (-1 for a new file: the bits the process makes files with): its content goes to disk
// now, synced, so that a full disk shows when the file is replaced and the commit only has to
// rename it. Where the file system can, the staged file has no name until the commit, so that a
// crash before the commit leaves nothing behind. Returns the unnamed file's descriptor, -1 when the
// content went to the temporary's own name instead, or -2 with ErrorString set.
int stage(VirtualFile& f, int mode) {
  errno = 0;
  int fd = ::open(journal::FolderOf(f.path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // A new file keeps the bits it was made with (0666 less the umask), like the other files
    // of a new database.
    errno = 0;
    if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0)
      SetErrorString("rename failed");
    else if (write_content(f, fd))
      return fd;
    const char* why = ErrorString;
    ::close(fd);
    ErrorString = why;
    return -2;
  }
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    errno = 0;
    fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    SetErrorString("rename failed");
    return -2;
  }
  f.on_disk = true;
  f.existed = false;  // whatever the file held before is gone now
  errno = 0;
  bool ok = mode < 0 || ::fchmod(fd, static_cast<mode_t>(mode)) == 0 || failed("rename failed");
  ok = ok && write_content(f, fd);
  const char* why = ErrorString;
  ::close(fd);
  if (ok) return -1;
  ::unlink(f.path.c_str());
  f.on_disk = false;
  ErrorString = why;
  return -2;
}

// Reads a whole real file into a virtual file that it replaces.
bool load_whole(const std::string& path, VirtualFile& into) {
  errno = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("rename failed");
  std::vector<unsigned char> chunk(kApplyChunk);
  std::uint64_t at = 0;
  for (;;) {
    errno = 0;
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || write_bytes(into, at, chunk.data(), static_cast<std::size_t>(n)) < 0) {
      SetErrorString("rename failed");
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    at += static_cast<std::uint64_t>(n);
  }
  return journal::SyncAndClose(fd, "rename failed");
}

}  // namespace

bool name_stage(int fd, const std::string& path) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    errno = 0;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno != EEXIST || attempt > 0) break;
    ::unlink(path.c_str());  // a temporary left by an older run; the journal holds it
  }
  return failed("rename failed");
}

int replace_virtual(const std::string& temporary, const std::string& final_path) {
  std::string final_suffix = suffix_of(final_path);
  std::string temporary_suffix = suffix_of(temporary);
  std::shared_ptr<VirtualFile> to = virtual_file(final_path, final_suffix);
  if (!to) return fail("rename failed");
  if (!temporary_suffix.empty()) {
    std::shared_ptr<VirtualFile> from = virtual_file(temporary, temporary_suffix);
    if (!from) return fail("rename failed");
    if (!from->exists) {
      errno = ENOENT;
      return fail("rename failed");
    }
    if (from == to) return 1;
    int staged = stage(*from, to->mode);
    if (staged == -2) return -1;
    // The final file takes the temporary's content; the temporary leaves the update's view. A
    // temporary written from nothing holds all its content in its pages, which move over whole
    // instead of being copied.
    replace_content(*to);
    if (from->base_size == 0) {
      to->pages = std::move(from->pages);
      to->size = from->size;
    } else {
      std::vector<unsigned char> content(from->size);
      if (read_bytes(*from, 0, content.data(), content.size()) !=
              static_cast<ssize_t>(content.size()) ||
          write_bytes(*to, 0, content.data(), content.size()) < 0) {
        if (staged >= 0) ::close(staged);
        return fail("rename failed");
      }
    }
    replace_content(*from);
    from->exists = false;
    to->staged_fd = staged;
  } else {
    replace_content(*to);
    if (!load_whole(temporary, *to)) return -1;
    current->outside_temporaries.push_back(temporary);
  }
  to->exists = true;
  to->rename_from = temporary;
  return 1;
}

}  // namespace dbupdate
