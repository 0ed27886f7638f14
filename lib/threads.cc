// Thread counts from the environment or the affinity mask, and the part loop over threads.
#include "threads.hh"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace speechkit {

int ParseThreadCount(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > kMaxThreads) return 0;
  return static_cast<int>(value);
}

int DefaultThreadCount(std::string* error) {
  if (const char* text = std::getenv(kThreadsVariable)) {
    int count = ParseThreadCount(text);
    if (count == 0 && error != nullptr) {
      *error = std::string(kThreadsVariable) + "=" + text + ": not a thread count from 1 to " +
               std::to_string(kMaxThreads);
    }
    return count;
  }
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 1;
  int count = CPU_COUNT(&mask);
  if (count < 1) return 1;
  return count < kMaxThreads ? count : kMaxThreads;
}

void PartRange(std::size_t n, std::size_t parts, std::size_t part, std::size_t* begin,
               std::size_t* end) {
  std::size_t base = n / parts, extra = n % parts;
  *begin = part * base + (part < extra ? part : extra);
  *end = *begin + base + (part < extra ? 1 : 0);
}

bool RunParts(int threads, std::size_t parts, const std::function<void(std::size_t)>& task) {
  if (threads <= 1 || parts <= 1) {
    for (std::size_t part = 0; part < parts; ++part) task(part);
    return true;
  }
  // Parts are handed out one at a time from a shared counter, so a slow part never holds up the
  // others; the caller works too.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t part; (part = next.fetch_add(1)) < parts;) task(part);
  };
  std::size_t helpers = static_cast<std::size_t>(threads) - 1;
  if (helpers > parts - 1) helpers = parts - 1;
  std::vector<std::thread> pool;
  bool all_started = true;
  try {
    pool.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) pool.emplace_back(work);
  } catch (const std::exception&) {
    all_started = false;  // fewer helpers: the caller and those started finish the parts
  }
  work();
  for (std::thread& t : pool) t.join();
  return all_started;
}

}  // namespace speechkit
