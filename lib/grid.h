// Grid data files: a keyword header naming Rows, Columns and Type ("float", "short" or
// "integer"), followed at once by the values in binary, most significant byte first, column
// after column. In memory a grid is an Alloc2d array indexed [column][row].
#ifndef LIB_GRID_H_
#define LIB_GRID_H_

#include <stdio.h>

#include "headtext.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens the file at name and reads it with fGridRead. Returns 1, or -1 with ErrorString set
// ("fopen failed" by the error rule, or as fGridRead set it).
int GridRead(const char* name, void*** grid, HeaderEntry** header);

// Creates or truncates the file at name and writes it with fGridWrite. Returns 1, or -1 with
// ErrorString set ("fopen failed" by the error rule, as fGridWrite set it, or "write failed" by
// the error rule when the values still buffered cannot be written at close).
int GridWrite(const char* name, void** grid, const HeaderEntry* header);

// Reads a header and the data block after it from the stream's current position, leaving the
// stream just after the block. On success stores the grid (release with Free2d) and the header
// (release with FreeHeader) and returns 1. On failure returns -1 with both places set to null,
// nothing left allocated, and ErrorString as ReadHeader or Alloc2d left it or set to a fixed
// text: "missing rows in header", "missing columns in header", "missing type in header",
// "unknow error in ReadData()" (a type other than float, short or integer), or a text naming
// a Rows or Columns value that is not a number of at least 1, a size too large, or a data
// block that ends early.
int fGridRead(FILE* stream, void*** grid, HeaderEntry** header);

// Writes the header, then the grid's Columns x Rows values most significant byte first (none
// for the type "string"). Returns 1, or -1 with ErrorString set: as WriteHeader set it, "rows
// field missing in header", "columns field missing in header", "type field missing in header",
// "unknown type", a fixed text for a Rows or Columns value below 1, "no grid to write" for a
// null grid of a type with a data block, or "write failed" by the error rule; the values
// before a failed write stay written.
int fGridWrite(FILE* stream, void** grid, const HeaderEntry* header);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_GRID_H_
