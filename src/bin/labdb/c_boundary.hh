// The rule at the database layer's C boundary: no C++ exception leaves a function with C
// linkage. Private to the database layer and the programs built on it.
#ifndef SRC_BIN_LABDB_C_BOUNDARY_HH_
#define SRC_BIN_LABDB_C_BOUNDARY_HH_

#include <cerrno>
#include <new>
#include <stdexcept>

#include "errorstr.h"

namespace dbboundary {

// Runs body and returns what it returns. When it runs out of memory (a container that cannot
// grow), returns failure instead, with errno ENOMEM and ErrorString set by the error rule (the
// system's "Cannot allocate memory"; fixed_text only where the system has no text).
template <typename R, typename Body>
R without_throwing(R failure, const char* fixed_text, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  errno = ENOMEM;
  SetErrorString(fixed_text);
  return failure;
}

}  // namespace dbboundary

#endif  // SRC_BIN_LABDB_C_BOUNDARY_HH_
