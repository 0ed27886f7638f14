// The SPHERE reader's allocator: plain malloc and free, with releasing that can be switched off.
#include "memhook.h"

#include <cstdlib>

namespace {

int dealloc = 1;

}  // namespace

void* spx_malloc(int size) {
  if (size < 0) return nullptr;
  return std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size));
}

void spx_free(void* block) {
  if (dealloc != 0) std::free(block);
}

void sp_set_dealloc(int flag) { dealloc = flag; }

int sp_get_dealloc(void) { return dealloc; }
