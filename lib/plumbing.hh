// Small pieces that the toolkit's C++ code would otherwise write again in every file: owners for
// stdio streams, descriptors and malloc'd memory, the failure helpers that apply the error rule,
// byte-order get/put for binary files, a counted string copy, and the same-file test that keeps
// a program from writing over its own input. Private to the toolkit's C++ code (no C callers).
#ifndef LIB_PLUMBING_HH_
#define LIB_PLUMBING_HH_

#include <sys/types.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include "errorstr.h"

namespace speechkit {

// ---- Owners ----------------------------------------------------------------------------------

// Closes a stream without disturbing errno, so that the cause of a failure being reported
// survives the clean-up. A close whose result matters is made by hand: fclose(guard.release()).
struct CloseFile {
  void operator()(FILE* stream) const noexcept {
    const int saved = errno;
    static_cast<void>(std::fclose(stream));  // a failure here has nothing left to lose
    errno = saved;
  }
};
using FileGuard = std::unique_ptr<FILE, CloseFile>;

// Memory that is handed to a C caller (released with free) or came from one.
struct FreeWithFree {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using CHeap = std::unique_ptr<T, FreeWithFree>;

// An owned file descriptor: closed when the owner goes, without disturbing errno. Close() is
// the checked close for a descriptor that was written.
class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.Release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~OwnedFd() { Reset(); }

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up (for fdopen, say) and returns it.
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (errno kept) and takes fd instead.
  void Reset(int fd = -1) noexcept;
  // Closes the descriptor and returns close's result (0 when none was held).
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// ---- Failures --------------------------------------------------------------------------------

// Applies the error rule (the system's text for a known nonzero errno, else fixed_text) and
// gives back the routine's failure value: `return fail_with(-1, "fopen failed");`.
template <typename T>
T fail_with(T value, const char* fixed_text) {
  SetErrorString(fixed_text);
  return value;
}

// Sets a fixed text whatever errno holds, for a failure no system call caused (bad contents,
// an impossible size), and gives back the failure value.
template <typename T>
T fail_fixed(T value, const char* fixed_text) {
  ErrorString = fixed_text;
  return value;
}

// The one rule at the C boundary: runs body() and gives its result, and an exception that it
// throws ends here instead of crossing a C caller. An allocation failure becomes `failure` with
// the error rule's text for ENOMEM (fixed_text should be the routine's "malloc failed"); any
// other exception becomes `failure` with fixed_text itself.
template <typename T, typename Body>
T AtCBoundary(T failure, const char* fixed_text, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return fail_with(failure, fixed_text);
  } catch (...) {
    return fail_fixed(failure, fixed_text);
  }
}

// ErrorString is null until the first failure. The text a program prints for a failure it is
// told of: ErrorString, or kNoErrorText when no routine has set one yet.
inline constexpr const char* kNoErrorText = "unknown error";
inline const char* ErrorText() { return ErrorString != nullptr ? ErrorString : kNoErrorText; }

// ---- Byte order ------------------------------------------------------------------------------

inline std::uint16_t GetBig16(const unsigned char* b) {
  return static_cast<std::uint16_t>((unsigned{b[0]} << 8) | unsigned{b[1]});
}
inline std::uint16_t GetLittle16(const unsigned char* b) {
  return static_cast<std::uint16_t>((unsigned{b[1]} << 8) | unsigned{b[0]});
}
inline std::uint32_t GetBig32(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}
inline std::uint32_t GetLittle32(const unsigned char* b) {
  return (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) |
         std::uint32_t{b[0]};
}
inline void PutBig16(std::uint16_t v, unsigned char* b) {
  b[0] = static_cast<unsigned char>(v >> 8);
  b[1] = static_cast<unsigned char>(v);
}
inline void PutLittle16(std::uint16_t v, unsigned char* b) {
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
}
inline void PutBig32(std::uint32_t v, unsigned char* b) {
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}
inline void PutLittle32(std::uint32_t v, unsigned char* b) {
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}
// IEEE single precision, its bits in the given order.
inline float GetBigFloat(const unsigned char* b) { return std::bit_cast<float>(GetBig32(b)); }
inline float GetLittleFloat(const unsigned char* b) { return std::bit_cast<float>(GetLittle32(b)); }
inline void PutBigFloat(float v, unsigned char* b) { PutBig32(std::bit_cast<std::uint32_t>(v), b); }
inline void PutLittleFloat(float v, unsigned char* b) {
  PutLittle32(std::bit_cast<std::uint32_t>(v), b);
}

// ---- Strings ---------------------------------------------------------------------------------

// A malloc'd copy of the length characters at text with a NUL after them, or null with
// ErrorString set by the error rule ("malloc failed").
char* CopyWithNul(const char* text, std::size_t length);

// ---- Outputs ---------------------------------------------------------------------------------

// True when output names an existing file that is the very file input names (the same device
// and inode, whatever the two paths look like: links, "./x" and "x"). An input of "-" is
// standard input and is compared through descriptor 0. A path that cannot be examined is no
// match; the open that follows reports it. Programs call it for each input before they open
// an output, so that nothing is truncated that they still have to read.
bool SameFile(const char* output, const char* input);

// Opens path for writing as open(path, O_WRONLY | O_CREAT | O_TRUNC, mode) does, and sets
// *created when this call made the file (the name did not exist before). Returns the
// descriptor, or -1 with errno set by the failing open.
int OpenForWriting(const char* path, mode_t mode, bool* created);

// A file a run made and may take back: unless Keep() is called, the destructor removes path,
// but only when this run created it, it is a regular file, and the name still leads to that
// very file (the device and inode taken through fd when the guard was made). Anything else at
// the name (a file that was there before, a device, a FIFO, something put there meanwhile) is
// never removed. errno survives the removal.
class CreatedFileGuard {
 public:
  CreatedFileGuard(const char* path, int fd, bool created) noexcept;
  CreatedFileGuard(const CreatedFileGuard&) = delete;
  CreatedFileGuard& operator=(const CreatedFileGuard&) = delete;
  ~CreatedFileGuard();
  void Keep() noexcept { path_ = nullptr; }

 private:
  const char* path_ = nullptr;  // null: nothing to remove
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace speechkit

#endif  // LIB_PLUMBING_HH_
