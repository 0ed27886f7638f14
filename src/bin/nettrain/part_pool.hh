// Threads kept for the length of a training run, to which each batch hands its parts.
#ifndef SRC_BIN_NETTRAIN_PART_POOL_HH_
#define SRC_BIN_NETTRAIN_PART_POOL_HH_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nettrain {

class PartPool {
 public:
  static constexpr std::size_t kMaxParts = 0xffff;

  // Starts threads - 1 helpers (fewer when they cannot be made; the work is still done).
  explicit PartPool(int threads);
  ~PartPool();
  PartPool(const PartPool&) = delete;
  PartPool& operator=(const PartPool&) = delete;

  // Runs task(part) for part = 0 .. parts-1 and returns when every part has run (more than
  // kMaxParts run in the caller alone). The caller
  // runs parts too, and waits only for parts that a helper has taken, never for a helper to
  // wake, so a run is never slower than on the caller alone by more than the parts in flight.
  void Run(std::size_t parts, const std::function<void(std::size_t)>& task);

 private:
  void help();
  bool take(std::uint32_t generation, std::size_t* part, std::size_t* parts);
  void run_taken(std::size_t part, std::size_t parts);

  // The generation in the high 32 bits, the part count in the next 16 and the next part in the
  // low 16: a part is taken, and counted against its generation's parts, only in the generation
  // it belongs to, however late a helper comes back to it.
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::size_t> done_{0};
  // Sleeping and waking: a new generation wakes the helpers, the last part the caller.
  std::mutex mutex_;
  std::condition_variable work_, finished_;
  std::uint32_t generation_ = 0;  // under mutex_
  bool stop_ = false;             // under mutex_
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::vector<std::thread> helpers_;
};

}  // namespace nettrain

#endif  // SRC_BIN_NETTRAIN_PART_POOL_HH_
