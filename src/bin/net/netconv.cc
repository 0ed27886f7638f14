// netconv: converts a weight file of the old layout, whose 4-byte fields are in the native
// byte order of the host that wrote it, into the current weight file (most significant byte
// first on every host). The old file is read in this host's order, so it must be converted on
// a host of the order it was written with.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "errorstr.h"
#include "itemsleft.h"
#include "nnet.h"
#include "plumbing.hh"

namespace {

constexpr const char* kUsage = "usage: netconv old_weight new_weight\n";
constexpr char kTempSuffix[] = ".XXXXXX";

using speechkit::CHeap;
using File = speechkit::FileGuard;

// "netconv: NAME: " followed by what perror prints for an empty message, then an empty line.
int open_failure(const char* path) {
  const char* cause = SystemErrorText(errno);
  std::fprintf(stderr, "netconv: %s: ", path);
  if (cause != nullptr) std::fprintf(stderr, "%s\n", cause);
  std::fprintf(stderr, "\n");
  return 1;
}

int file_failure(const char* path, const char* text) {
  std::fprintf(stderr, "netconv: %s: %s\n", path, text);
  return 1;
}

// A failed block read: the system's reason when a read failed for one, else "fread failed".
int read_failure(const char* path) { return file_failure(path, SetErrorString("fread failed")); }

// Whether count more 4-byte items can follow: a short seekable file is refused before its
// counts size an allocation; a pipe is taken on trust and its reads decide.
bool items_present(FILE* stream, long long count) {
  const long long left = nnetfile::items_left(stream);
  return left < 0 || left >= count;
}

// Writes nn as the new file and closes it, syncing it first when it is to replace the old file;
// 0, or 1 after the failure line.
int write_network(File new_file, const char* new_path, NNet& nn, bool sync) {
  if (NNWrite(new_file.get(), &nn) != 1) return file_failure(new_path, speechkit::ErrorText());
  // The buffered weights reach the file only now; a full disk shows up here.
  errno = 0;
  if (sync && (std::fflush(new_file.get()) != 0 || fsync(fileno(new_file.get())) != 0))
    return file_failure(new_path, SetErrorString("fclose failed"));
  errno = 0;
  if (std::fclose(new_file.release()) != 0)
    return file_failure(new_path, SetErrorString("fclose failed"));
  return 0;
}

// Converting a file in place (both names lead to one file) goes through a temporary file beside
// it that replaces it only once it is complete, so that a failed write leaves the old file
// whole. Returns -1 when no temporary file can be made there; the caller then writes in place.
int convert_in_place(const char* new_path, NNet& nn) {
  const CHeap<char> target(realpath(new_path, nullptr));  // a link's file, not the link
  struct stat st {};
  if (!target || stat(target.get(), &st) != 0) return -1;
  const std::size_t length = std::strlen(target.get());
  const CHeap<char> temporary(static_cast<char*>(std::malloc(length + sizeof kTempSuffix)));
  if (!temporary) return -1;
  std::memcpy(temporary.get(), target.get(), length);
  std::memcpy(temporary.get() + length, kTempSuffix, sizeof kTempSuffix);
  const int fd = mkstemp(temporary.get());
  if (fd < 0) return -1;
  speechkit::CreatedFileGuard made(temporary.get(), fd, true);
  speechkit::OwnedFd descriptor(fd);
  if (fchmod(fd, st.st_mode & 07777) != 0) return -1;
  File new_file(fdopen(fd, "w"));
  if (!new_file) return -1;
  descriptor.Release();
  if (write_network(std::move(new_file), new_path, nn, true) != 0) return 1;
  errno = 0;
  if (rename(temporary.get(), target.get()) != 0)
    return file_failure(new_path, SetErrorString("rename failed"));
  made.Keep();
  return 0;
}

int convert(const char* old_path, const char* new_path) {
  const bool in_place = speechkit::SameFile(new_path, old_path);
  errno = 0;
  File old_file(std::fopen(old_path, "r"));
  if (!old_file) return open_failure(old_path);
  FILE* in = old_file.get();

  int head[2];  // iterations, then the number of layers
  errno = 0;
  if (std::fread(head, sizeof(int), 2, in) != 2) return read_failure(old_path);
  NNet nn{};
  nn.iterations = head[0];
  nn.nlayers = head[1];
  if (nn.nlayers < 2) return file_failure(old_path, "fewer than two layers");
  if (!items_present(in, nn.nlayers)) return file_failure(old_path, "fread failed");

  errno = 0;
  CHeap<int> neurons(static_cast<int*>(std::malloc(sizeof(int) * nn.nlayers)));
  if (!neurons) {
    std::fputs("netconv: malloc failed\n", stderr);
    return 1;
  }
  errno = 0;
  if (std::fread(neurons.get(), sizeof(int), nn.nlayers, in) != std::size_t(nn.nlayers))
    return read_failure(old_path);
  long long total = 0;
  for (int l = 0; l < nn.nlayers; ++l) {
    if (neurons.get()[l] < 1) return file_failure(old_path, "a layer without neurons");
    if (l > 0) total += static_cast<long long>(neurons.get()[l - 1]) * neurons.get()[l];
    if (total > INT_MAX) return file_failure(old_path, "too many weights");
  }
  if (!items_present(in, total)) return file_failure(old_path, "fread failed");

  errno = 0;
  CHeap<float> weights(static_cast<float*>(std::malloc(sizeof(float) * total)));
  if (!weights) {
    std::fputs("netconv: malloc fialed\n", stderr);
    return 1;
  }
  errno = 0;
  if (std::fread(weights.get(), sizeof(float), total, in) != std::size_t(total))
    return read_failure(old_path);
  old_file.reset();  // read completely and closed before the new file may replace it

  nn.neurons = neurons.get();
  nn.weights = weights.get();
  if (in_place) {
    const int status = convert_in_place(new_path, nn);
    if (status >= 0) return status;
  }
  errno = 0;
  File new_file(std::fopen(new_path, "w"));
  if (!new_file) return open_failure(new_path);
  return write_network(std::move(new_file), new_path, nn, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  return convert(argv[1], argv[2]);
}
