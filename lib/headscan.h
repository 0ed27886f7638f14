// Reads the header of a SPHERE speech file and, when asked, parses its field lines.
#ifndef LIB_HEADSCAN_H_
#define LIB_HEADSCAN_H_

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// One field line of a header. kind is 0 for an integer ("-i"), 1 for a real ("-r") and 2 for a
// string ("-sN"); values are kept as the text found in the header, not converted. name and
// value are the record's own NUL-terminated copies; value_len counts the value bytes (at least
// 1; a string value may hold blanks or other bytes).
struct spx_field {
  int kind;
  char* name;
  char* value;
  int value_len;
};

// A counted vector of field records.
struct spx_header {
  int field_count;
  struct spx_field** field_vector;
};

// The result of the last parse: farray_fields records in farray[0 .. farray_fields - 1]. A new
// parse clears the table without releasing the records of the previous one, which belong to
// the caller (release each with spx_deallocate_field).
#define SPX_MAX_FIELDS 8000
extern struct spx_field* farray[SPX_MAX_FIELDS];
extern int farray_fields;

// Reads a SPHERE header from fp, which stands at the start of the file: the 16-byte preamble
// ("NIST_1A", newline, the header size in seven columns, newline) and the rest of the header in
// one read. With parse non-zero the field lines are parsed into farray; with parse 0 the header
// is only read past. Returns 0 with the size stored in *header_size (when it is not null) and
// fp at the first sample byte. Returns -1 with *message pointed at a constant text saying why
// (ErrorString is not used); *header_size is then left alone and fp stands wherever the last
// read left it. Records parsed before a failing line stay in farray and belong to the caller.
int spx_read_header(FILE* fp, int* header_size, int parse, const char** message);

// Makes a field record holding copies of name and of exactly length bytes of value, plus a
// NUL. Returns null when name or value is null, length <= 0, or an allocation fails (nothing
// then stays allocated).
struct spx_field* spx_allocate_field_str(int kind, const char* name, const char* value, int length);

// Makes a field record from a binary value: for kind 0 value points at a long (written "%ld"),
// for kind 1 at a double (written "%f"), for kind 2 at length bytes of text taken as they are.
// Returns null when name or value is null, kind is not 0, 1 or 2, kind 2 has length <= 0, or an
// allocation fails.
struct spx_field* spx_allocate_field(int kind, const char* name, const void* value, int length);

// Releases the name copy, the value copy and the record, in that order. Returns 0, or -1 for a
// null record.
int spx_deallocate_field(struct spx_field* field);

// Makes a header record holding the count and the vector (which it does not copy). Returns
// null when the allocation fails.
struct spx_header* spx_allocate_header(int field_count, struct spx_field** field_vector);

// Releases the header record alone, not its vector or fields. Returns 0, or -1 for null.
int spx_deallocate_header(struct spx_header* header);

// Makes an uninitialised vector of n field pointers. Returns null when n <= 0 or the
// allocation fails.
struct spx_field** spx_get_field_vector(int n);

// Copies n field pointers from source to destination. Returns 0, or -1 (nothing copied) when
// n <= 0.
int spx_copy_field_vector(struct spx_field** source, struct spx_field** destination, int n);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_HEADSCAN_H_
