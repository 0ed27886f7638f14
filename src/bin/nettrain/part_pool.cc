// A batch of training takes well under a millisecond on many threads, less than starting and
// joining the threads costs when the machine is busy: a helper that the scheduler has not run
// yet would hold every batch up. So the helpers live for the whole run, sleep between
// batches, and the caller never waits for one that has not taken a part.
#include "part_pool.hh"

#include <system_error>

namespace nettrain {

PartPool::PartPool(int threads) {
  for (int i = 1; i < threads; ++i) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller takes their parts
    }
  }
}

PartPool::~PartPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

bool PartPool::take(std::uint32_t generation, std::size_t* part, std::size_t* parts) {
  std::uint64_t seen = next_.load();
  for (;;) {
    if (static_cast<std::uint32_t>(seen >> 32) != generation) return false;
    const std::size_t count = (seen >> 16) & kMaxParts, index = seen & kMaxParts;
    if (index >= count) return false;
    if (next_.compare_exchange_weak(seen, seen + 1)) {
      *part = index;
      *parts = count;
      return true;
    }
  }
}

void PartPool::run_taken(std::size_t part, std::size_t parts) {
  (*task_)(part);
  if (done_.fetch_add(1) + 1 == parts) {
    // Under the lock, so that the caller is either before its check or already waiting.
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.notify_all();
  }
}

void PartPool::help() {
  std::uint32_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    std::size_t part, parts;
    while (take(seen, &part, &parts)) run_taken(part, parts);
  }
}

void PartPool::Run(std::size_t parts, const std::function<void(std::size_t)>& task) {
  if (helpers_.empty() || parts <= 1 || parts > kMaxParts) {
    for (std::size_t p = 0; p < parts; ++p) task(p);
    return;
  }
  // No helper holds a part of the last batch (all were done), so these may change.
  std::uint32_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = ++generation_;
    task_ = &task;
    done_.store(0);
    next_.store(static_cast<std::uint64_t>(generation) << 32 | parts << 16);
  }
  work_.notify_all();
  std::size_t part, count;
  while (take(generation, &part, &count)) run_taken(part, count);
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return done_.load() == parts; });
}

}  // namespace nettrain
