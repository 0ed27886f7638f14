// String arrays: vectors of separately allocated strings whose length the owner keeps apart,
// and their conversions to and from int and float arrays (the value arrays of keyword headers).
#ifndef LIB_STRARRAY_H_
#define LIB_STRARRAY_H_

#ifdef __cplusplus
extern "C" {
#endif

// A new array of count ints, element i being atoi(strings[i]). Returns null with ErrorString
// set by the error rule ("malloc failed") when the array cannot be allocated. Free with free().
int* StrArray2IntArray(char* const* strings, int count);

// A new array of count floats, element i being atof(strings[i]) rounded to float. Returns null
// with ErrorString set ("malloc failed") on failure. Free with free().
float* StrArray2FloatArray(char* const* strings, int count);

// A new string array of count strings, element i being values[i] formatted with "%d". Returns
// null with ErrorString set ("malloc failed") on failure, with nothing left allocated. Release
// with FreeStrArray(result, count).
char** IntArray2StrArray(const int* values, int count);

// A new string array of count strings, element i being values[i] formatted with "%f" (six
// decimals: 10 becomes "10.000000"). Returns null with ErrorString set ("malloc failed") on
// failure, with nothing left allocated. Release with FreeStrArray(result, count).
char** FloatArray2StrArray(const float* values, int count);

// A new string array of one element holding a copy of text. Returns null with ErrorString set
// ("malloc failed") on failure. Release with FreeStrArray(result, 1).
char** Str2StrArray(const char* text);

// Frees the count strings of the array, then the array itself; null is allowed.
void FreeStrArray(char** strings, int count);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_STRARRAY_H_
