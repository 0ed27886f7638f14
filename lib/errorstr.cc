// The error slot and the one helper that applies the error rule.
#include "errorstr.h"

#include <cerrno>
#include <cstring>

const char* ErrorString = nullptr;

const char* SystemErrorText(int error_number) {
  if (error_number <= 0) return nullptr;
  // Static text for a known number, null for an unknown one: never a formatted "Unknown error".
  return strerrordesc_np(error_number);
}

const char* SetErrorString(const char* fixed_text) {
  const char* system_text = SystemErrorText(errno);
  ErrorString = system_text != nullptr ? system_text : fixed_text;
  return ErrorString;
}
