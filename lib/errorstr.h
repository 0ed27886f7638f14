// The process-wide error slot through which every library routine says why it failed.
#ifndef LIB_ERRORSTR_H_
#define LIB_ERRORSTR_H_

#ifdef __cplusplus
extern "C" {
#endif

// Text of the most recent failure; null until the first one. It only ever points at static
// text and is never cleared by a success.
extern const char* ErrorString;

// The error rule: sets ErrorString to the system's message for errno when errno is a known,
// nonzero error number, else to fixed_text, and returns the new ErrorString. Callers clear errno
// right before the system call whose failure they report, so that a stale or zero errno never
// names the cause; a failure that no system call caused sets fixed_text directly instead.
const char* SetErrorString(const char* fixed_text);

// The system's message for a known, nonzero error number, or null.
const char* SystemErrorText(int error_number);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_ERRORSTR_H_
