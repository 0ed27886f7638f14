// Feeds arbitrary text to netscore's number reader and checks every number it reads against C's
// own conversion of the same token: the first byte chooses which reads ask for integers and
// which for floats, the rest is the text. A token the reader takes must be wholly a number that
// strtoll or strtof reads to the same value (beyond an integer's range, its largest or
// smallest); a plain decimal integer must always be taken; the reader ends where the tokens end.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "numreader.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> tokens_of(const char* text, std::size_t size) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < size) {
    while (i < size && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < size && !is_space(text[i])) ++i;
    if (i > start) tokens.emplace_back(text + start, i - start);
  }
  return tokens;
}

// The token without the one leading plus sign that C's formatted input allows.
const char* unsigned_form(const std::string& token) {
  const char* p = token.c_str();
  if (p[0] == '+' && p[1] != '\0' && p[1] != '+' && p[1] != '-') ++p;
  return p;
}

bool plain_integer(const std::string& token) {
  std::size_t i = token[0] == '-' ? 1 : 0;
  if (i == token.size() || token.size() > 30) return false;
  for (; i < token.size(); ++i)
    if (token[i] < '0' || token[i] > '9') return false;
  return true;
}

void check_integer(const std::string& token, long long got) {
  if (token.find('\0') != std::string::npos) std::abort();
  const char* p = unsigned_form(token);
  char* end = nullptr;
  errno = 0;
  const long long want = std::strtoll(p, &end, 10);
  if (end != token.c_str() + token.size() || end == p || got != want) std::abort();
}

void check_float(const std::string& token, float got) {
  if (token.find('\0') != std::string::npos) std::abort();
  const char* p = unsigned_form(token);
  char* end = nullptr;
  const float want = std::strtof(p, &end);
  if (end != token.c_str() + token.size() || end == p) std::abort();
  if (std::isnan(want) ? !std::isnan(got) : std::memcmp(&want, &got, sizeof want) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;  // the pattern byte and some text (fmemopen refuses an empty buffer)
  const unsigned pattern = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  FILE* in = fmemopen(const_cast<char*>(text), length, "r");
  if (in == nullptr) return 0;
  try {
    const std::vector<std::string> tokens = tokens_of(text, length);
    netscore::NumberReader reader(in);
    for (std::size_t i = 0;; ++i) {
      const bool integer = (pattern >> (i % 8)) & 1;
      long long whole = 0;
      float real = 0;
      const netscore::NumberReader::Result got = integer ? reader.Read(&whole) : reader.Read(&real);
      if (got == netscore::NumberReader::kEnd) {
        if (i != tokens.size()) std::abort();  // tokens left unread, or more read than there are
        break;
      }
      if (i >= tokens.size()) std::abort();
      if (got == netscore::NumberReader::kNotANumber) {
        if (plain_integer(tokens[i])) std::abort();
        break;  // netscore stops at the first token that is not a number
      }
      if (integer) {
        check_integer(tokens[i], whole);
      } else {
        check_float(tokens[i], real);
      }
    }
  } catch (const std::bad_alloc&) {
  }
  std::fclose(in);
  return 0;
}
