// Lists of feature files and ranged reads of their vectors.
#include "featurelist.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errorstr.h"
#include "exactsum.h"
#include "hostorder.h"
#include "plumbing.hh"

namespace cbexact {
namespace {

using File = speechkit::FileGuard;

// "path: what", with the system's reason after a colon when errno names one.
std::string failure(const std::string& path, const char* what) {
  std::string text = path + ": " + what;
  if (const char* reason = SystemErrorText(errno)) text += std::string(": ") + reason;
  return text;
}

}  // namespace

bool ReadFeatureList(const std::string& list_path, std::vector<std::string>* names,
                     std::string* why) {
  errno = 0;
  File f(std::fopen(list_path.c_str(), "r"));
  if (!f) {
    *why = failure(list_path, "can't open the list of feature files");
    return false;
  }
  names->clear();
  std::string line;
  // The int c keeps EOF apart from a byte of value 255. Only a newline ends a name, so spaces or a
  // carriage return stay part of it.
  for (int c; (c = std::getc(f.get())) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (!line.empty()) names->push_back(line);
    line.clear();
  }
  // A last line without a closing newline still counts as a name.
  if (!line.empty()) names->push_back(line);
  // getc returns EOF both at the end of the file and on an error, so only ferror tells a complete
  // list from a truncated one.
  if (std::ferror(f.get())) {
    *why = failure(list_path, "read failed");
    return false;
  }
  if (names->empty()) {
    // No system call failed here; clearing errno keeps failure() from appending an unrelated
    // reason.
    errno = 0;
    *why = failure(list_path, "names no feature file");
    return false;
  }
  return true;
}

bool ReadFeatureHead(const std::string& path, FeatureHead* head, std::string* why) {
  errno = 0;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *why = failure(path, "can't open input file");
    return false;
  }
  int count = 0, dimension = 0;
  if (std::fscanf(f.get(), "%d\n", &count) != 1) count = 0;
  if (std::fscanf(f.get(), "%d\n", &dimension) != 1) dimension = 0;
  const int order = std::getc(f.get());
  errno = 0;
  if (order == EOF || count < 1 || dimension < 1) {
    *why = failure(path,
                   "not a feature file (vector count and dimension of at least 1, then the "
                   "order byte)");
    return false;
  }
  const int machine = HostOrder();
  head->path = path;
  head->count = count;
  head->dimension = dimension;
  // Swaps when one side's order is 0 and the other's is odd: file 1 on host 0, or file 0 on host
  // 1. Two equal orders never swap.
  head->swap = (machine == 0 && (order & 1) != 0) || (order == 0 && (machine & 1) != 0);
  // The order byte has just been consumed, so this is the first float: after "100\n12\n" and that
  // byte, offset 8.
  head->data_offset = std::ftell(f.get());
  struct stat st;
  errno = 0;
  if (head->data_offset < 0 || fstat(fileno(f.get()), &st) != 0) {
    *why = failure(path, "can't read input file");
    return false;
  }
  // Widened before multiplying, because 30000000 vectors of dimension 39 need 4680000000 bytes,
  // more than an int holds.
  const long long need = static_cast<long long>(count) * dimension * 4;
  // Only a regular file's st_size tells how much data there is. Surplus bytes after the last
  // vector are accepted.
  if (S_ISREG(st.st_mode) && st.st_size - head->data_offset < need) {
    errno = 0;
    *why = failure(path, "error: Insufficient data");
    return false;
  }
  return true;
}

bool ReadFeatureRange(const FeatureHead& head, long long first, long long count, float* const* rows,
                      std::string* why) {
  // An empty range succeeds without opening the file or touching rows.
  if (count == 0) return true;
  errno = 0;
  File f(std::fopen(head.path.c_str(), "rb"));
  if (!f) {
    *why = failure(head.path, "can't open input file");
    return false;
  }
  // With data_offset 8, dimension 12 and first 10, reading starts at byte 8 + 10 * 12 * 4 = 488.
  const long long offset = head.data_offset + first * head.dimension * 4;
  errno = 0;
  if (std::fseek(f.get(), static_cast<long>(offset), SEEK_SET) != 0) {
    *why = failure(head.path, "can't seek to this process's vectors");
    return false;
  }
  for (long long i = 0; i < count; ++i) {
    float* row = rows[i];
    errno = 0;
    if (std::fread(row, sizeof(float), static_cast<std::size_t>(head.dimension), f.get()) !=
        static_cast<std::size_t>(head.dimension)) {
      *why = failure(head.path, "error: Insufficient data");
      return false;
    }
    for (int j = 0; j < head.dimension; ++j) {
      // Reversal must precede the finite test, which means nothing on bytes in the wrong order. On
      // failure, the rows already read stay overwritten.
      if (head.swap) row[j] = SWAPF(row[j]);
      if (!IsFiniteFloat(row[j])) {
        errno = 0;
        *why = failure(head.path,
                       ("vector " + std::to_string(first + i + 1) + " is not finite").c_str());
        return false;
      }
    }
  }
  return true;
}

}  // namespace cbexact
