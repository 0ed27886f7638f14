// The out-of-line parts of the plumbing: descriptor closing, the counted copy, the same-file test.
#include "plumbing.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace speechkit {

void OwnedFd::Reset(int fd) noexcept {
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int OwnedFd::Close() noexcept {
  const int fd = Release();
  return fd >= 0 ? ::close(fd) : 0;
}

char* CopyWithNul(const char* text, std::size_t length) {
  errno = 0;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return fail_with<char*>(nullptr, "malloc failed");
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

bool SameFile(const char* output, const char* input) {
  // errno is left as it was: a miss is no failure, and the caller's next call reports its own.
  const int saved = errno;
  struct stat out {};
  struct stat in {};
  const bool same = ::stat(output, &out) == 0 &&
                    (std::strcmp(input, "-") == 0 ? ::fstat(0, &in) : ::stat(input, &in)) == 0 &&
                    out.st_dev == in.st_dev && out.st_ino == in.st_ino;
  errno = saved;
  return same;
}

int OpenForWriting(const char* path, mode_t mode, bool* created) {
  *created = false;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd >= 0) {
    *created = true;
    return fd;
  }
  if (errno != EEXIST) return -1;
  // Something is there already (a dangling link among them): opened as the plain open would.
  errno = 0;
  fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  return fd;
}

CreatedFileGuard::CreatedFileGuard(const char* path, int fd, bool created) noexcept {
  struct stat st {};
  if (!created || fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  path_ = path;
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

CreatedFileGuard::~CreatedFileGuard() {
  if (path_ == nullptr) return;
  const int saved = errno;
  struct stat st {};
  if (::lstat(path_, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device_ &&
      st.st_ino == inode_)
    ::unlink(path_);
  errno = saved;
}

}  // namespace speechkit
