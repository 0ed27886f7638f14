// The out-of-line parts of the plumbing: descriptor closing, the counted copy, the same-file test.
#include "plumbing.hh"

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

}  // namespace speechkit
