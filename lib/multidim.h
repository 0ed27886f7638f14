// Contiguous two- and three-dimensional arrays.
#ifndef LIB_MULTIDIM_H_
#define LIB_MULTIDIM_H_

#ifdef __cplusplus
extern "C" {
#endif

// Makes a zero-filled array of rows x columns elements of element_size bytes in one block, plus
// one pointer per row into it (row i at byte i x columns x element_size). Returns the row vector,
// or null with ErrorString set by the error rule ("calloc failed"); nothing stays allocated on
// failure. Sizes below 1, or a block too large to address, fail the same way. Release with
// Free2d.
void** Alloc2d(int rows, int columns, int element_size);

// Releases an array made by Alloc2d; null is allowed. Always returns 0.
int Free2d(void** array);

// Makes a zero-filled array of planes x rows x columns elements: a 2-D array of planes x rows
// rows plus one pointer per plane (plane p at row p x rows). Returns the plane vector, or null
// with ErrorString set ("calloc failed"); nothing stays allocated on failure. Release with
// Free3d.
void*** Alloc3d(int planes, int rows, int columns, int element_size);

// Releases an array made by Alloc3d; null is allowed. Always returns 0.
int Free3d(void*** array);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_MULTIDIM_H_
