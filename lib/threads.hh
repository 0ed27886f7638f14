// The thread count of the multi-threaded programs and the one loop that spreads work over it.
// Private to the toolkit's C++ code (no C callers): programs and libraries above the base use it.
#ifndef LIB_THREADS_HH_
#define LIB_THREADS_HH_

#include <cstddef>
#include <functional>
#include <string>

namespace speechkit {

// Name of the environment variable that sets every program's thread count.
inline constexpr const char* kThreadsVariable = "SPEECHKIT_THREADS";

// Reads a thread count: a whole decimal number from 1 to kMaxThreads. Returns it, or 0 when the
// text is not one (the caller names the text and where it came from).
int ParseThreadCount(const char* text);

// The thread count a program runs with: SPEECHKIT_THREADS when it is set, else the CPUs in the
// process's affinity mask (1 when the mask cannot be read). Returns 0 and fills *error with a
// message naming the variable when the variable is set to something that is not a count.
int DefaultThreadCount(std::string* error);

inline constexpr int kMaxThreads = 1024;

// Runs task(part) for part = 0 .. parts-1 on at most `threads` threads, the caller's thread
// among them, and returns when all have run. With one thread, or one part, no thread is made and
// the parts run in order in the caller. Which thread runs which part is not fixed, so a task must
// write only what belongs to its part; anything combined across parts is combined by the caller
// afterwards, in part order, which keeps every result independent of the thread count.
// Returns false (with every started part finished) when a thread cannot be made; the parts that
// did not run then run in the caller, so the work is still complete.
bool RunParts(int threads, std::size_t parts, const std::function<void(std::size_t)>& task);

// The half-open range [begin, end) of part `part` when n items are cut into `parts` contiguous
// parts whose sizes differ by at most one, the larger ones first.
void PartRange(std::size_t n, std::size_t parts, std::size_t part, std::size_t* begin,
               std::size_t* end);

}  // namespace speechkit

#endif  // LIB_THREADS_HH_
