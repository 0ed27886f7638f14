// Reading netscore's vector files fast: the whole file in one buffer, cut into pieces at white
// space; the pieces count their numbers side by side, and once each knows where its first
// number stands in the file (a sum over the pieces before it) they parse side by side. Every
// number lands at the place its position gives it, so the result never depends on the pieces.
#include "vector_set.hh"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "plumbing.hh"
#include "threads.hh"

namespace nettrain {
namespace {

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kTokenShown = 24;  // characters of a bad token quoted in a message

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool read_all(const char* path, std::vector<char>* text, std::string* error) {
  const bool standard_input = std::strcmp(path, "-") == 0;
  speechkit::FileGuard owned;  // read only: its close loses nothing
  errno = 0;
  if (!standard_input) {
    owned.reset(std::fopen(path, "rb"));
    if (!owned) {
      *error = std::string("cannot open: ") + std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
  }
  FILE* f = standard_input ? stdin : owned.get();
  std::size_t used = 0;
  if (!standard_input && std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0) text->resize(static_cast<std::size_t>(size) + 1);
    std::rewind(f);
  }
  if (text->size() < kPieceBytes) text->resize(kPieceBytes);
  for (;;) {
    if (used == text->size()) text->resize(text->size() * 2);
    errno = 0;
    const std::size_t got = std::fread(text->data() + used, 1, text->size() - used, f);
    used += got;
    if (got == 0) break;
  }
  if (std::ferror(f)) {
    *error = std::string("read failed: ") + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  text->resize(used);
  return true;
}

std::string shown(const char* begin, const char* end) {
  std::string token(begin, end);
  if (token.size() > kTokenShown) token = token.substr(0, kTokenShown) + "...";
  return "\"" + token + "\"";
}

// A float as C's formatted input reads it: from_chars for speed, strtof where from_chars says
// the value is out of range (strtof then gives an infinity, zero or a subnormal, as scanf does).
bool parse_float(const char* begin, const char* end, float* value) {
  const char* start = begin;
  if (start != end && *start == '+') ++start;
  if (start != end && *start == '-' && start + 1 != end && start[1] == '+') return false;
  const auto [stop, code] = std::from_chars(start, end, *value);
  if (code == std::errc() && stop == end) return true;
  if (code != std::errc::result_out_of_range || stop != end) return false;
  const std::string copy(begin, end);
  *value = std::strtof(copy.c_str(), nullptr);
  return true;
}

bool parse_whole(const char* begin, const char* end, long long* value) {
  if (begin != end && *begin == '+') ++begin;
  const auto [stop, code] = std::from_chars(begin, end, *value);
  if (code == std::errc::result_out_of_range && stop == end) {
    *value = *begin == '-' ? std::numeric_limits<long long>::min()
                           : std::numeric_limits<long long>::max();
    return true;
  }
  return code == std::errc() && stop == end;
}

struct Piece {
  const char* begin;
  const char* end;
  std::size_t tokens = 0;      // numbers in the piece
  std::size_t first = 0;       // the position of its first number in the file
  std::size_t bad = SIZE_MAX;  // the position of the first number it refuses
  std::string problem;
};

}  // namespace

int VectorSet::LargestClass() const {
  int largest = 0;
  for (int label : labels)
    if (label > largest) largest = label;
  return largest;
}

bool ReadVectorSet(const char* path, int threads, VectorSet* set, std::string* error) {
  try {
    std::vector<char> text;
    if (!read_all(path, &text, error)) return false;
    const char* const start = text.data();
    const char* const stop = start + text.size();

    // Pieces end at white space, so that no number is cut in two.
    std::vector<Piece> pieces;
    for (const char* p = start; p < stop;) {
      const char* q = stop - p > static_cast<std::ptrdiff_t>(kPieceBytes) ? p + kPieceBytes : stop;
      while (q < stop && !is_space(*q)) ++q;
      Piece piece;
      piece.begin = p;
      piece.end = q;
      pieces.push_back(std::move(piece));
      p = q;
    }
    speechkit::RunParts(threads, pieces.size(), [&](std::size_t k) {
      Piece& piece = pieces[k];
      bool inside = false;
      for (const char* p = piece.begin; p < piece.end; ++p) {
        const bool space = is_space(*p);
        if (!space && !inside) ++piece.tokens;
        inside = !space;
      }
    });
    std::size_t total = 0;
    for (Piece& piece : pieces) {
      piece.first = total;
      total += piece.tokens;
    }
    if (total == 0) {
      *error = "no vector count";
      return false;
    }
    const char* p = start;
    while (is_space(*p)) ++p;
    const char* q = p;
    while (q < stop && !is_space(*q)) ++q;
    long long count = 0;
    if (!parse_whole(p, q, &count) || count < 1) {
      *error = "the vector count " + shown(p, q) + " is not a whole number of at least 1";
      return false;
    }
    const std::size_t numbers = total - 1;
    const std::size_t n = static_cast<std::size_t>(count);
    if (static_cast<unsigned long long>(count) > numbers || numbers % n != 0 || numbers / n < 2 ||
        numbers / n - 1 > static_cast<std::size_t>(INT32_MAX)) {
      *error = std::to_string(numbers) + " numbers after the count do not make " +
               std::to_string(n) + " vectors of a class label and the same number of features";
      return false;
    }
    const std::size_t width = numbers / n;
    set->count = n;
    set->dimension = static_cast<int>(width - 1);
    set->labels.assign(n, 0);
    set->features.assign(n * (width - 1), 0.0f);

    speechkit::RunParts(threads, pieces.size(), [&](std::size_t k) {
      Piece& piece = pieces[k];
      std::size_t position = piece.first;
      const char* r = piece.begin;
      for (;;) {
        while (r < piece.end && is_space(*r)) ++r;
        if (r == piece.end) break;
        const char* e = r;
        while (e < piece.end && !is_space(*e)) ++e;
        if (position > 0) {
          const std::size_t vector = (position - 1) / width, field = (position - 1) % width;
          if (field == 0) {
            long long label = 0;
            if (!parse_whole(r, e, &label) || label < 1 || label > INT32_MAX) {
              piece.bad = position;
              piece.problem = "vector " + std::to_string(vector + 1) + ": the class label " +
                              shown(r, e) + " is not a whole number from 1 to 2147483647";
              return;
            }
            set->labels[vector] = static_cast<int>(label);
          } else {
            float& value = set->features[vector * (width - 1) + field - 1];
            if (!parse_float(r, e, &value) || !std::isfinite(value)) {
              piece.bad = position;
              piece.problem = "vector " + std::to_string(vector + 1) + ": feature " +
                              std::to_string(field) + " " + shown(r, e) + " is not a finite number";
              return;
            }
          }
        }
        ++position;
        r = e;
      }
    });
    for (const Piece& piece : pieces) {
      if (piece.bad != SIZE_MAX) {
        *error = piece.problem;
        return false;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

}  // namespace nettrain
