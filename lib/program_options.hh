// The command-line pieces that every program of the toolkit's own shares: --help and --version
// found before getopt sees them, and option values read as whole numbers or finite reals with
// nothing left over. Private to the toolkit's C++ code (no C callers); only programs print.
#ifndef LIB_PROGRAM_OPTIONS_HH_
#define LIB_PROGRAM_OPTIONS_HH_

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace speechkit {

enum class LongOption { kNone, kHelp, kVersion };

// The first of --help and --version among argv[1..argc), which getopt's short options cannot
// name; arguments after "--" are operands and never count.
inline LongOption FindHelpOrVersion(int argc, char* const* argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return LongOption::kHelp;
    if (std::strcmp(argv[i], "--version") == 0) return LongOption::kVersion;
  }
  return LongOption::kNone;
}

// The --version line, "<program> (speechkit) <version>", on standard output.
inline void PrintVersion(const char* program) {
  std::printf("%s (speechkit) %s\n", program, SPEECHKIT_VERSION);
}

// Answers --help with usage(stdout) and --version with PrintVersion(program) when argv holds
// one of them (FindHelpOrVersion), ending the process with status 0; returns otherwise.
inline void AnswerHelpOrVersion(int argc, char* const* argv, const char* program,
                                void (*usage)(FILE*)) {
  switch (FindHelpOrVersion(argc, argv)) {
    case LongOption::kHelp:
      usage(stdout);
      std::exit(0);
    case LongOption::kVersion:
      PrintVersion(program);
      std::exit(0);
    case LongOption::kNone:
      break;
  }
}

// A decimal whole number from low to high, the whole of text (no blanks, nothing after it).
// Returns false, *value untouched, for anything else.
inline bool ParseWhole(const char* text, long long low, long long high, long long* value) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

// A decimal whole number from 0 to the largest unsigned long long; a minus sign is refused
// (strtoull would wrap it around).
inline bool ParseUnsigned(const char* text, unsigned long long* value) {
  errno = 0;
  char* end = nullptr;
  const char* first = text;
  while (*first == ' ' || (*first >= '\t' && *first <= '\r')) ++first;
  if (*first == '-') return false;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = v;
  return true;
}

// A finite real number, the whole of text, read straight into a float or a double (one
// rounding from the decimal text). NaN, infinities and values out of range are refused.
inline bool ParseFinite(const char* text, float* value) {
  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

inline bool ParseFinite(const char* text, double* value) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

}  // namespace speechkit

#endif  // LIB_PROGRAM_OPTIONS_HH_
