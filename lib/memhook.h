// The allocator behind the SPHERE header reader, with a process-wide switch that turns
// releasing off.
#ifndef LIB_MEMHOOK_H_
#define LIB_MEMHOOK_H_

#ifdef __cplusplus
extern "C" {
#endif

// Allocates size bytes (one byte when size is 0) with malloc. Returns the block, or null when
// the allocation fails or size is negative.
void* spx_malloc(int size);

// Releases a block from spx_malloc with free, but only while the release switch is on (it
// starts on); otherwise the block stays allocated. Null is allowed.
void spx_free(void* block);

// Sets the release switch: non-zero releases, zero keeps every block handed to spx_free.
void sp_set_dealloc(int flag);

// Returns the release switch.
int sp_get_dealloc(void);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_MEMHOOK_H_
