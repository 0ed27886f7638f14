// Allocation failures on demand for the unit tests: the n-th allocation after arming fails,
// and the blocks the code under test still holds are counted.
//
// The test's <module>_test.cmake wraps the allocator functions it needs (-Wl,--wrap=malloc,...)
// and the test names the same ones before including this header:
//   #define ALLOC_FAILURE_MALLOC
//   #define ALLOC_FAILURE_FREE
//   #include "alloc_failure.h"
// ALLOC_FAILURE_NEW (no link flag needed) replaces operator new and delete as well;
// ALLOC_FAILURE_NEW_VIA_MALLOC instead routes every form of operator new and delete through
// malloc and free, so that with ALLOC_FAILURE_MALLOC one count covers both kinds of allocation.
// The header defines the wrappers, so exactly one translation unit of a test executable may
// include it.
#ifndef TESTS_UNIT_ALLOC_FAILURE_H_
#define TESTS_UNIT_ALLOC_FAILURE_H_

#include <cerrno>
#include <cstddef>

namespace alloc_failure {

inline int fail_at = 0;     // the wrapped allocation to fail, counting from 1; 0: none
inline int calls = 0;       // wrapped allocations since arming
inline int fail_errno = 0;  // errno a failing allocation leaves; 0: errno untouched
inline long live = 0;       // blocks taken minus blocks released while armed

// Counts one allocation and tells whether it is the one to fail.
inline bool fails_now() {
  if (fail_at == 0 || ++calls != fail_at) return false;
  if (fail_errno != 0) errno = fail_errno;
  return true;
}

// Counts a block taken while armed.
inline void taken(const void* p) {
  if (fail_at != 0 && p != nullptr) ++live;
}

}  // namespace alloc_failure

// Fails the n-th wrapped allocation from now on (counting from 1; 0 fails none) for the
// guard's lifetime, and starts the count of live blocks afresh. A failing allocation sets
// errno to `error` when that is nonzero, and otherwise leaves errno as it was.
struct FailNthAllocation {
  explicit FailNthAllocation(int n, int error = 0) {
    alloc_failure::fail_at = n;
    alloc_failure::calls = 0;
    alloc_failure::live = 0;
    alloc_failure::fail_errno = error;
  }
  ~FailNthAllocation() { alloc_failure::fail_at = 0; }
  FailNthAllocation(const FailNthAllocation&) = delete;
  FailNthAllocation& operator=(const FailNthAllocation&) = delete;
};

#ifdef ALLOC_FAILURE_MALLOC
extern "C" void* __real_malloc(std::size_t);
extern "C" void* __wrap_malloc(std::size_t size) {
  if (alloc_failure::fails_now()) return nullptr;
  void* p = __real_malloc(size);
  alloc_failure::taken(p);
  return p;
}
#endif

#ifdef ALLOC_FAILURE_CALLOC
extern "C" void* __real_calloc(std::size_t, std::size_t);
extern "C" void* __wrap_calloc(std::size_t n, std::size_t size) {
  if (alloc_failure::fails_now()) return nullptr;
  void* p = __real_calloc(n, size);
  alloc_failure::taken(p);
  return p;
}
#endif

#ifdef ALLOC_FAILURE_REALLOC
extern "C" void* __real_realloc(void*, std::size_t);
extern "C" void* __wrap_realloc(void* old, std::size_t size) {
  if (alloc_failure::fails_now()) return nullptr;
  void* p = __real_realloc(old, size);
  if (old == nullptr) alloc_failure::taken(p);  // a moved block stays one block
  return p;
}
#endif

#ifdef ALLOC_FAILURE_FREE
extern "C" void __real_free(void*);
extern "C" void __wrap_free(void* p) {
  if (alloc_failure::fail_at != 0 && p != nullptr) --alloc_failure::live;
  __real_free(p);
}
#endif

#ifdef ALLOC_FAILURE_NEW
// The C++ allocator too, for code that keeps its work in standard containers: the n-th
// allocation throws std::bad_alloc as a real shortage would.
#include <cstdlib>
#include <new>
#ifdef ALLOC_FAILURE_MALLOC
#define ALLOC_FAILURE_PLAIN_MALLOC __real_malloc
#else
#define ALLOC_FAILURE_PLAIN_MALLOC std::malloc
#endif
#ifdef ALLOC_FAILURE_FREE
#define ALLOC_FAILURE_PLAIN_FREE __real_free
#else
#define ALLOC_FAILURE_PLAIN_FREE std::free
#endif
void* operator new(std::size_t size) {
  if (alloc_failure::fails_now()) throw std::bad_alloc();
  void* p = ALLOC_FAILURE_PLAIN_MALLOC(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  alloc_failure::taken(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (alloc_failure::fail_at != 0 && p != nullptr) --alloc_failure::live;
  ALLOC_FAILURE_PLAIN_FREE(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif

#ifdef ALLOC_FAILURE_NEW_VIA_MALLOC
// Every form of operator new and delete through malloc and free (the wrapped ones, with
// ALLOC_FAILURE_MALLOC): the n-th allocation fails whichever kind it is, and a nothrow new gives
// memory that the matching free releases, sanitizers included.
#include <cstdlib>
#include <new>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n != 0 ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

#endif  // TESTS_UNIT_ALLOC_FAILURE_H_
