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
  stop_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

bool PartPool::take(std::uint32_t generation, std::size_t* part) {
  std::uint64_t seen = next_.load();
  for (;;) {
    if (static_cast<std::uint32_t>(seen >> 32) != generation) return false;
    const std::size_t index = static_cast<std::uint32_t>(seen);
    if (index >= parts_) return false;
    if (next_.compare_exchange_weak(seen, seen + 1)) {
      *part = index;
      return true;
    }
  }
}

void PartPool::run_taken(std::size_t part) {
  (*task_)(part);
  if (done_.fetch_add(1) + 1 == parts_) done_.notify_all();
}

void PartPool::help() {
  std::uint32_t seen = 0;
  for (;;) {
    generation_.wait(seen);
    seen = generation_.load();
    if (stop_.load()) return;
    std::size_t part;
    while (take(seen, &part)) run_taken(part);
  }
}

void PartPool::Run(std::size_t parts, const std::function<void(std::size_t)>& task) {
  if (helpers_.empty() || parts <= 1) {
    for (std::size_t p = 0; p < parts; ++p) task(p);
    return;
  }
  // No helper holds a part of the last batch (all were done), so these may change.
  const std::uint32_t generation = generation_.load() + 1;
  parts_.store(parts);
  task_ = &task;
  done_.store(0);
  next_.store(static_cast<std::uint64_t>(generation) << 32);
  generation_.store(generation);
  generation_.notify_all();
  std::size_t part;
  while (take(generation, &part)) run_taken(part);
  for (std::size_t d = done_.load(); d != parts; d = done_.load()) done_.wait(d);
}

}  // namespace nettrain
