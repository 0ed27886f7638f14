// Times, label cleaning, the line formats (TIMIT, HTK, master label files, CTM) and vavo files.
//
// Every time is held as an integer count of 100 ns ticks made from the decimal text itself, so
// "0.015" is 150000 ticks exactly and never 0.01499999... on its way through a double. Each
// boundary is then rounded once, on its own, to the grid of the output: two segments that
// share a boundary hold the same tick count and so land on the same grid point, and rounding is
// monotone, so it can shrink a segment to nothing but never opens a gap or makes an overlap.
#include "labformats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "errorstr.h"
#include "headtext.h"

namespace labformats {
namespace {

using Wide = __int128;

// Times must stay strictly inside plus or minus this bound when parsed; half of 2^63 leaves
// headroom, so an addition of two such magnitudes is only done after tighter checks, as read_ctm
// does.
constexpr std::int64_t kLimit = std::int64_t{1} << 62;

// floor(a / b) for b > 0.
Wide floor_div(Wide a, Wide b) {
  // C++ division truncates towards zero, which would round negative times the other way. For -7 /
  // 2 it gives -3 with remainder -1, so the next line steps down to -4; 7 / 2 stays 3.
  Wide q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

// Compares against fixed ASCII characters instead of calling std::isspace, so the locale has no
// say and bytes of 0x80 and up, which may be negative as char, are plain non-blanks. UTF-8
// sequences are therefore not split.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Folds ASCII letters only; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result keeps its dot and is a view into path. Only the last path component is searched, so
// "a.b/c" has no extension, and a leading dot does not count, so ".lab" has none either.
std::string_view extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : base.substr(dot);
}

// A decimal number split into its significant digits (no leading zeros) and a power of ten.
struct Decimal {
  // The value is digits times 10^exponent, with the sign apart: "0.015" becomes digits "15" and
  // exponent -3. Empty digits stand for zero.
  bool negative = false;
  std::string digits;
  long exponent = 0;
};

// Accepts an optional sign, digits with at most one point, and an optional exponent, and must use
// up the whole text. Digits are appended to d, so the caller has to pass a fresh Decimal.
bool split_decimal(std::string_view s, Decimal* d) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d->negative = s[i++] == '-';
  bool any = false, point = false;
  // Counts places after the point, including zeros that are not stored, so that the exponent comes
  // out right: "0.015" has fraction 3 though only two digits are kept.
  long fraction = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (point) ++fraction;
      if (!d->digits.empty() || c != '0') d->digits.push_back(c);
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Refuses texts such as "-" or "." that hold no digit at all.
  if (!any) return false;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return false;
    // The value stops growing once it reaches a million, which keeps a long exponent from
    // overflowing, while the loop still consumes the remaining digits so that the check for
    // trailing text holds.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      if (exponent < 1000000) exponent = exponent * 10 + (s[i] - '0');
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return false;
  // Leading zeros after the point were dropped from digits but still count as places.
  d->exponent = exponent - fraction;
  // Makes "-0.0" plain zero.
  if (d->digits.empty()) d->negative = false;
  return true;
}

std::string seconds_and_label(const Span& s) {
  return SecondsText(s.start) + "-" + SecondsText(s.end) + " \"" + s.label + "\"";
}

// The text split into lines without their line ends, the last line kept even without one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. A final newline does not add an empty
  // line, but empty lines in between are kept, because callers derive line numbers from the index.
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // For a last line without a newline this is one past the size, which ends the loop.
    at = end + 1;
  }
  return lines;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Blanks at the end of the line leave start equal to i, so they yield no empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The label field; "<no label>", which a vavo file gives a segment without one, stays whole.
std::string label_field(const std::vector<std::string_view>& f, std::size_t at) {
  // Fields are split at blanks, so that text arrives as two of them and is joined again here. For
  // other labels only one field is taken and whatever follows it on the line is ignored. The
  // caller must have checked that f[at] exists.
  if (f[at] == "<no" && at + 1 < f.size() && f[at + 1] == "label>") return "<no label>";
  return std::string(f[at]);
}

std::int64_t whole_number(std::string_view field, const char* what, long line) {
  std::int64_t v = 0;
  // ParseDecimal alone would round "1.5" to 2 and take "1e3" as 1000, so a point or an exponent is
  // refused before it is called.
  if (field.find_first_of(".eE") != std::string_view::npos || !ParseDecimal(field, 0, &v))
    throw Error(std::string(what) + " is not a whole number: " + std::string(field), line);
  return v;
}

std::int64_t seconds_number(std::string_view field, const char* what, long line) {
  std::int64_t v = 0;
  // A shift of 7 turns seconds into ticks: "0.5" gives 5000000.
  if (!ParseDecimal(field, 7, &v))
    throw Error(std::string(what) + " is not a number: " + std::string(field), line);
  return v;
}

// Checks UTF-8 (no NUL bytes, no overlong forms or surrogates) and drops a byte-order mark.
std::string_view checked_utf8(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::size_t bad = Utf8Problem(text);
  if (bad != std::string_view::npos) {
    // The error's line is one more than the newlines before the bad byte.
    const long line = 1 + static_cast<long>(std::count(text.begin(), text.begin() + bad, '\n'));
    throw Error(text[bad] == '\0' ? "NUL byte in the text" : "invalid UTF-8", line);
  }
  return text;
}

// "start end label..." lines in whole units; grid turns a unit into ticks. A line of "///"
// ends the first of several transcriptions, which is the one taken.
std::vector<Span> read_timed_lines(const std::vector<std::string_view>& lines, std::size_t first,
                                   std::size_t last, Grid grid, long line_offset) {
  std::vector<Span> spans;
  for (std::size_t i = first; i < last; ++i) {
    // The index is zero-based within lines, while messages count from one.
    const long line = static_cast<long>(i) + 1 + line_offset;
    const std::vector<std::string_view> f = fields_of(lines[i]);
    if (f.empty()) continue;
    // Only a line with nothing else on it ends the reading; with more fields on it the line goes
    // through the checks below like a segment line.
    if (f.size() == 1 && f[0] == "///") break;
    if (f.size() < 3) throw Error("expected start, end and label", line);
    const std::int64_t a = whole_number(f[0], "start", line);
    const std::int64_t b = whole_number(f[1], "end", line);
    // Bounds the raw numbers before they are scaled. FromGrid then multiplies in 128 bits and
    // clamps, so a coarse unit cannot overflow either.
    if (a <= -kLimit / 1000 || a >= kLimit / 1000 || b <= -kLimit / 1000 || b >= kLimit / 1000)
      throw Error("time out of range", line);
    // With 16000 samples per second the grid is 10000000 / 16000 ticks, so sample 2400 becomes
    // 1500000 ticks, or 0.15 s.
    spans.push_back({FromGrid(a, grid), FromGrid(b, grid), label_field(f, 2)});
  }
  return spans;
}

// The name an MLF entry's pattern gives: without quotes, "*/", directories or extension.
std::string entry_name(std::string_view pattern) {
  if (pattern.size() >= 2 && pattern.front() == '"' && pattern.back() == '"')
    pattern = pattern.substr(1, pattern.size() - 2);
  // Taken after the quotes are gone, so the fallback at the end carries none.
  const std::string_view whole = pattern;
  const std::size_t slash = pattern.rfind('/');
  if (slash != std::string_view::npos) pattern.remove_prefix(slash + 1);
  const std::size_t dot = pattern.rfind('.');
  if (dot != std::string_view::npos && dot > 0) pattern = pattern.substr(0, dot);
  // A pattern that names no file ("dir/") keeps its whole text, which no output is named after.
  return std::string(pattern.empty() ? whole : pattern);
}

std::vector<Utterance> read_mlf(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  // The marker has to be the only field on the first line; read_mlf gets its text from
  // checked_utf8, so a byte-order mark is already gone.
  if (lines.empty() || fields_of(lines[0]) != std::vector<std::string_view>{"#!MLF!#"})
    throw Error("not a master label file (no #!MLF!# line)", 1);
  std::vector<Utterance> out;
  std::size_t i = 1;
  while (i < lines.size()) {
    const std::vector<std::string_view> f = fields_of(lines[i]);
    if (f.empty()) {
      ++i;
      continue;
    }
    const long line = static_cast<long>(i) + 1;
    std::string_view pattern = lines[i];
    while (!pattern.empty() && is_space(pattern.front())) pattern.remove_prefix(1);
    while (!pattern.empty() && is_space(pattern.back())) pattern.remove_suffix(1);
    // A quoted pattern may contain blanks, so its end is found by the closing quote and not by
    // fields. The line is known to hold a field, so front() is valid here.
    const std::size_t close =
        pattern.front() == '"' ? pattern.find('"', 1) : std::string_view::npos;
    if (pattern.front() == '"' && close == std::string_view::npos)
      throw Error("unterminated entry name", line);
    const std::string_view rest =
        close != std::string_view::npos ? pattern.substr(close + 1) : std::string_view();
    // Anything after the pattern is refused: for an unquoted pattern that is a second field, for a
    // quoted one any field behind the closing quote.
    if (close == std::string_view::npos ? f.size() > 1 : !fields_of(rest).empty())
      throw Error("entries that point to other files are not read", line);
    Utterance u;
    u.name = entry_name(close != std::string_view::npos ? pattern.substr(0, close + 1) : f[0]);
    // An entry runs to a line holding just ".". The search covers the whole entry first, so
    // further transcriptions after a "///" line, which read_timed_lines stops at, are skipped
    // along with it.
    std::size_t end = i + 1;
    while (end < lines.size() && fields_of(lines[end]) != std::vector<std::string_view>{"."}) ++end;
    if (end == lines.size()) throw Error("the file ends inside entry " + std::string(f[0]), line);
    // The times are already in ticks, hence the 1/1 grid. Indices count from the start of the
    // file, so no line offset is needed.
    u.spans = read_timed_lines(lines, i + 1, end, Grid{1, 1}, 0);
    out.push_back(std::move(u));
    i = end + 1;
  }
  return out;
}

std::vector<Utterance> read_ctm(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  std::vector<Utterance> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const long line = static_cast<long>(i) + 1;
    const std::vector<std::string_view> f = fields_of(lines[i]);
    // Lines beginning with ";;" are comments and are skipped like blank ones.
    if (f.empty() || f[0].substr(0, 2) == ";;") continue;
    if (f.size() < 5) throw Error("expected utterance, channel, start, duration and label", line);
    const std::int64_t start = seconds_number(f[2], "start", line);
    const std::int64_t duration = seconds_number(f[3], "duration", line);
    // With each value below half the limit, start + duration stays below kLimit and the addition
    // further down cannot overflow.
    if (start <= -kLimit / 2 || start >= kLimit / 2 || duration <= -kLimit / 2 ||
        duration >= kLimit / 2)
      throw Error("time out of range", line);
    // Utterances come together in a CTM file; one that comes back later is still the same one.
    auto it =
        std::find_if(out.rbegin(), out.rend(), [&](const Utterance& u) { return u.name == f[0]; });
    if (it == out.rend()) {
      out.emplace_back();
      out.back().name = std::string(f[0]);
      // emplace_back may have moved the vector's storage and invalidated the iterator, so it is
      // taken again; the new utterance is the last, which is where rbegin points. Searching from
      // the back also finds the current utterance at the first step when its lines stand together.
      it = out.rbegin();
    }
    it->spans.push_back({start, start + duration, label_field(f, 4)});
  }
  return out;
}

void put_time(std::string* out, std::int64_t value, int decimals) {
  // value in units of 10^-decimals seconds
  if (value < 0) out->push_back('-');
  // Negating as unsigned is defined even for the smallest 64-bit value. The sign has been written
  // already, since the whole part alone would lose it: -5 with 2 decimals has to read "-0.05".
  const std::uint64_t v = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value;
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  char buffer[48];
  // The fraction is padded with zeros to the full number of places: 1205 with 2 decimals gives
  // "12.05", not "12.5".
  std::snprintf(buffer, sizeof buffer, "%llu.%0*llu", static_cast<unsigned long long>(v / scale),
                decimals, static_cast<unsigned long long>(v % scale));
  out->append(buffer);
}

void append_line(std::string* out, std::int64_t a, std::int64_t b, const std::string& label) {
  // Holds just the two numbers, at most 20 characters each with their blanks and the NUL; the
  // label can have any length and is appended on its own.
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld %lld ", static_cast<long long>(a),
                static_cast<long long>(b));
  out->append(buffer);
  out->append(label);
  out->push_back('\n');
}

// Lets unique_ptr release a tier through FreeTier, so it is freed on the way out of a throw as
// well.
struct FreeTierDeleter {
  void operator()(Segment* t) const noexcept { FreeTier(t); }
};
struct FreeHeaderDeleter {
  void operator()(HeaderEntry* h) const noexcept { FreeHeader(h); }
};

}  // namespace

// Returns the offset of the first byte of the first bad sequence, or npos if there is none. A NUL
// byte counts as bad, because labels are later handed on as C strings.
std::size_t Utf8Problem(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII, eight bytes at a time: no high bit set and no zero byte.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy reads the word without needing p + i to be aligned. The test after it is
      // independent of byte order: subtracting one from each byte sets a high bit that was clear
      // before only if the word holds a zero byte.
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) != 0 ||
          ((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL) != 0)
        break;
      i += 8;
    }
    // The loop above may have used up the text exactly.
    if (i >= n) break;
    const unsigned c = p[i];
    if (c == 0) return i;
    // An ASCII byte in a word that failed the test; after one step the eight-byte test is tried
    // again.
    if (c < 0x80) {
      ++i;
      continue;
    }
    int more;
    // Bounds for the second byte only; later bytes of a sequence may be anything from 0x80 to
    // 0xBF.
    unsigned low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      // A second byte below A0 would encode something that fits in two bytes; F0 has the same kind
      // of bound at 90.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;
      // Keeps the code point at or below U+10FFFF.
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    for (int k = 1; k <= more; ++k) {
      // A sequence cut off by the end of the text is reported at its lead byte.
      if (i + k >= n) return i;
      const unsigned d = p[i + k];
      const unsigned lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (d < lo || d > hi) return i;
    }
    i += more + 1;
  }
  return std::string_view::npos;
}

// Returns false with the reason in problem. After a failed read, bytes may hold leftovers and must
// not be used.
bool ReadFileBytes(const char* path, std::string* bytes, std::string* problem) {
  errno = 0;
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    *problem = errno != 0 ? std::strerror(errno) : "cannot open";
    return false;
  }
  struct stat st;
  std::size_t have = 0;
  bytes->clear();
  // The size is only a first guess for the buffer. Pipes have none, and a file can change while it
  // is read, so the loop goes on until read reports the end.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    bytes->resize(static_cast<std::size_t>(st.st_size));
  for (;;) {
    // The buffer must have room before each read: asking for 0 bytes would return 0 and pass for
    // the end of the file. It grows by at least 64 KiB and doubles after that.
    if (have == bytes->size()) bytes->resize(have + (have < 65536 ? 65536 : have));
    const ssize_t n = read(fd, bytes->data() + have, bytes->size() - have);
    if (n < 0 && errno == EINTR) continue;
    // The message is fetched before close, which may change errno.
    if (n < 0) {
      *problem = std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Cuts off the unused tail, which would otherwise look like NUL bytes in the text.
  bytes->resize(have);
  close(fd);
  return true;
}

// Takes the name without a dot and in any case of ASCII letters, so ".TextGrid" minus its dot, as
// GuessFormat passes it, matches "textgrid". On failure format is left alone.
bool FormatFromName(std::string_view name, Format* format) {
  static const struct {
    const char* name;
    Format format;
  } kNames[] = {{"vavo", Format::kVavo}, {"textgrid", Format::kTextGrid}, {"phn", Format::kPhn},
                {"lab", Format::kLab},   {"mlf", Format::kMlf},           {"ctm", Format::kCtm}};
  for (const auto& n : kNames)
    if (lower(name) == n.name) {
      *format = n.format;
      return true;
    }
  return false;
}

const char* FormatName(Format format) {
  switch (format) {
    case Format::kVavo:
      return "vavo";
    case Format::kTextGrid:
      return "textgrid";
    case Format::kPhn:
      return "phn";
    case Format::kLab:
      return "lab";
    case Format::kMlf:
      return "mlf";
    case Format::kCtm:
      return "ctm";
  }
  // Reached only for a value that is none of the enumerators.
  return "?";
}

const char* FormatExtension(Format format) {
  switch (format) {
    case Format::kVavo:
      return ".vavo";
    case Format::kTextGrid:
      return ".TextGrid";
    case Format::kPhn:
      return ".phn";
    case Format::kLab:
      return ".lab";
    case Format::kMlf:
      return ".mlf";
    case Format::kCtm:
      return ".ctm";
  }
  return "";
}

bool GuessFormat(std::string_view path, std::string_view bytes, Format* format) {
  // What the file holds goes first: labdump names its vavo files after the stored paths, so
  // "a.TextGrid" may well be a vavo file.
  if (bytes.size() >= 2 &&
      ((bytes[0] == '\xFE' && bytes[1] == '\xFF') || (bytes[0] == '\xFF' && bytes[1] == '\xFE'))) {
    *format = Format::kTextGrid;
    return true;
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // If there is no newline, find gives npos and substr takes the whole text as the first line.
  std::string_view first = bytes.substr(0, bytes.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const std::size_t colon = first.find(':');
  if (first.find("ooTextFile") != std::string_view::npos) {
    *format = Format::kTextGrid;
    return true;
  }
  if (first.substr(0, 7) == "#!MLF!#") {
    *format = Format::kMlf;
    return true;
  }
  // A keyword header line is "Keyword: value"; a label line has blanks before any colon.
  if (first == "END OF HEADER" ||
      (colon != std::string_view::npos && colon > 0 &&
       first.substr(0, colon).find_first_of(" \t") == std::string_view::npos)) {
    *format = Format::kVavo;
    return true;
  }
  // The contents told nothing, so the name decides. A plain label line such as "0 2400 a:b" gets
  // here, because a blank precedes its colon.
  const std::string_view ext = extension_of(path);
  return !ext.empty() && FormatFromName(ext.substr(1), format);
}

// Computes text times 10^shift, rounded to a whole number with halves going up. Returns false for
// text that is not a number or a result whose size reaches kLimit, and leaves out untouched then.
bool ParseDecimal(std::string_view text, int shift, std::int64_t* out) {
  // The common case, plain digits with a point and no more places than shift, needs no
  // rounding and no copy.
  if (!text.empty() && text.size() <= 18 && shift >= 0 && text[0] != '.') {
    // At most 18 characters means v stays below 10^18, so the multiplication in the loop cannot
    // overflow and needs no check.
    std::int64_t v = 0;
    // -1 means no point has been seen; from the point on this counts the digits behind it.
    int places = -1;
    bool plain = true;
    for (const char c : text) {
      if (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        if (places >= 0) ++places;
      } else if (c == '.' && places < 0) {
        places = 0;
      } else {
        plain = false;
        break;
      }
    }
    // More places than shift would need rounding, and a trailing point as in "5." is unusual, so
    // both go to the general path, which handles them.
    if (plain && places <= shift && text.back() != '.') {
      // Adds the missing places as zeros: "0.015" with shift 7 has v = 15 and 3 places, so four
      // more factors of ten give 150000.
      for (int k = places < 0 ? 0 : places; k < shift; ++k) {
        if (v >= kLimit / 10) return false;
        v *= 10;
      }
      *out = v;
      return true;
    }
  }
  Decimal d;
  if (!split_decimal(text, &d)) return false;
  if (d.digits.empty()) {
    *out = 0;
    return true;
  }
  const long places = d.exponent + shift;
  // For "0.00000015" with shift 7 the digits are "15" and the exponent is -8, so places is -1 and
  // whole is 1: the value is 1.5, with "1" before the point and "5" deciding the rounding, which
  // gives 2. The same text with a minus gives -1.
  const long whole = static_cast<long>(d.digits.size()) + places;  // digits before the point
  // Digits have no leading zeros, so 20 or more before the point are beyond kLimit for certain.
  // The cap also bounds the loop for huge exponents and keeps v * 10 from wrapping in 64 unsigned
  // bits.
  if (whole > 19) return false;
  std::uint64_t v = 0;
  for (long k = 0; k < whole; ++k) {
    // Past the stored digits the number goes on with zeros, as in "2e3".
    v = v * 10 + (k < static_cast<long>(d.digits.size()) ? d.digits[k] - '0' : 0);
    if (v >= static_cast<std::uint64_t>(kLimit)) return false;
  }
  if (whole < static_cast<long>(d.digits.size())) {
    // What lies below the last whole unit decides the rounding; a half goes up, which for a
    // negative number means towards zero.
    const long from = std::max(whole, 0L);
    // A negative whole means a zero stands directly after the point, so the value is under a tenth
    // and rounds to 0.
    const int first = whole < 0 ? 0 : d.digits[from] - '0';
    const bool rest = whole < 0 || d.digits.find_first_not_of('0', from + 1) != std::string::npos;
    const bool up = d.negative ? (first > 5 || (first == 5 && rest)) : first >= 5;
    if (whole >= 0 && up) ++v;
    // Rounding up may have been what reached the limit, so it is tested again.
    if (v >= static_cast<std::uint64_t>(kLimit)) return false;
  }
  *out = d.negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return true;
}

// Writes the exact value with no trailing zeros, and no point for whole seconds: 150000 gives
// "0.015" and 20000000 gives "2".
std::string SecondsText(std::int64_t ticks) {
  std::string out;
  if (ticks < 0) out.push_back('-');
  const std::uint64_t v = ticks < 0 ? 0 - static_cast<std::uint64_t>(ticks) : ticks;
  out += std::to_string(v / kTicksPerSecond);
  std::uint64_t fraction = v % kTicksPerSecond;
  if (fraction != 0) {
    // Seven digits and the NUL; the fraction is below 10000000, so it fits. It is also not zero,
    // so stripping zeros below stops before the view is empty.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%07llu", static_cast<unsigned long long>(fraction));
    std::string_view f(digits, 7);
    while (f.back() == '0') f.remove_suffix(1);
    out.push_back('.');
    out.append(f);
  }
  return out;
}

// Turns a frame length in milliseconds into an exact fraction of ticks: "3.0" gives 30000/1 and
// "0.00001" gives 1/10. Zero and negative lengths are refused, since ToGrid divides by the
// numerator. The grid is set only on success.
bool FrameGrid(std::string_view milliseconds, Grid* grid) {
  Decimal d;
  if (!split_decimal(milliseconds, &d) || d.negative || d.digits.empty()) return false;
  // Trailing zeros move into the exponent first, so they do not count against the limit of 12
  // digits: "30" with exponent -1 becomes "3" with exponent 0.
  while (d.digits.size() > 1 && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  if (d.digits.size() > 12) return false;
  std::int64_t m = std::stoll(d.digits);
  long power = d.exponent + 4;  // milliseconds to ticks
  std::int64_t denominator = 1;
  for (; power > 0; --power) {
    // Besides preventing overflow, this ends the loop early when the exponent is enormous.
    if (m > kLimit / 10) return false;
    m *= 10;
  }
  for (; power < 0; ++power) {
    if (denominator > kLimit / 10) return false;
    denominator *= 10;
  }
  *grid = Grid{m, denominator};
  return true;
}

// Rounds ticks / (numerator / denominator) to the nearest unit, halves going up. Adding half a
// unit and flooring is done with everything doubled to stay in integers. With 3 ms frames, 45000
// ticks give (90000 + 30000) / 60000 = 2, and 44999 give 1. The numerator must be positive.
// Factors up to 2^62 make a product of at most 2^125, which fits in 128 bits.
std::int64_t ToGrid(std::int64_t ticks, Grid grid) {
  const Wide n =
      floor_div(Wide{2} * ticks * grid.denominator + grid.numerator, Wide{2} * grid.numerator);
  return n > kLimit ? kLimit : n < -kLimit ? -kLimit : static_cast<std::int64_t>(n);
}

// The reverse of ToGrid, rounded to a whole tick. At 44100 samples per second sample 1 lies at
// 226.76 ticks and becomes 227, which ToGrid takes back to 1. Results beyond kLimit are clamped,
// not reported.
std::int64_t FromGrid(std::int64_t n, Grid grid) {
  const Wide t =
      floor_div(Wide{2} * n * grid.numerator + grid.denominator, Wide{2} * grid.denominator);
  return t > kLimit ? kLimit : t < -kLimit ? -kLimit : static_cast<std::int64_t>(t);
}

std::vector<Utterance> ReadText(Format format, std::string_view bytes, const ReadOptions& options) {
  switch (format) {
    case Format::kTextGrid: {
      std::vector<Utterance> one;
      // Gets the raw bytes without checked_utf8, because GuessFormat also lets UTF-16 text through
      // as a TextGrid.
      one.push_back(ReadTextGrid(bytes, options.tier));
      return one;
    }
    case Format::kPhn:
    case Format::kLab: {
      // The lines are views into bytes, so the caller's buffer has to stay alive until the spans
      // have copied their labels.
      const std::vector<std::string_view> lines = lines_of(checked_utf8(bytes));
      const Grid grid =
          format == Format::kPhn ? Grid{kTicksPerSecond, options.sample_rate} : Grid{1, 1};
      std::vector<Utterance> one(1);
      // A single utterance without a name, since these formats carry none in the text.
      one[0].spans = read_timed_lines(lines, 0, lines.size(), grid, 0);
      return one;
    }
    case Format::kMlf:
      return read_mlf(checked_utf8(bytes));
    case Format::kCtm:
      return read_ctm(checked_utf8(bytes));
    case Format::kVavo:
      break;
  }
  throw Error("vavo files are read from their path");
}

Utterance ReadVavo(const char* path) {
  Segment* raw_tier = nullptr;
  HeaderEntry* raw_header = nullptr;
  if (ReadTierAndHeader(path, &raw_tier, &raw_header) != 1) throw Error(ErrorString);
  // From here on both lists are owned, so a throw further down still frees them.
  std::unique_ptr<Segment, FreeTierDeleter> tier(raw_tier);
  std::unique_ptr<HeaderEntry, FreeHeaderDeleter> header(raw_header);
  Utterance u;
  u.from_vavo = true;
  // The header is an array closed by an entry whose keyword is null.
  for (const HeaderEntry* e = header.get(); e->keyword != nullptr; ++e) {
    // has_values keeps a keyword without any value list apart from one whose list is empty, so
    // WriteVavo can write the same thing back.
    HeaderLine line{e->keyword, e->values != nullptr, {}};
    if (e->values != nullptr)
      for (int i = 0; i < e->count; ++i) line.values.emplace_back(e->values[i]);
    u.header.push_back(std::move(line));
  }
  const char* ms = FindHeaderVal(header.get(), "MillisecondsPerFrame");
  // Without the keyword a frame counts as 3 ms. The text is kept beside the parsed grid.
  u.frame_text = ms != nullptr ? ms : "3.0";
  if (!FrameGrid(u.frame_text, &u.frame))
    throw Error("MillisecondsPerFrame is not a positive number: " + u.frame_text);
  // The tier's first node is a list head and not a segment, so the walk starts behind it. Frame 5
  // at 3.0 ms becomes 150000 ticks.
  for (const Segment* s = tier->sl_next; s != nullptr; s = s->sl_next)
    u.spans.push_back({FromGrid(s->sl_start, u.frame), FromGrid(s->sl_end, u.frame),
                       s->sl_label != nullptr ? s->sl_label : "<no label>"});
  return u;
}

// Cleans the labels first, then sorts by start, then settles overlaps. The result is in order of
// start and each segment begins no earlier than the one before it ends, which MakeTier relies on
// for its insertion order. A segment that ends before it starts is an error whatever the options.
std::vector<Span> CleanSpans(const Utterance& utterance, const CleanOptions& options,
                             CleanNotes* notes) {
  std::vector<Span> kept;
  kept.reserve(utterance.spans.size());
  for (const Span& s : utterance.spans) {
    if (s.end < s.start) throw Error("segment ends before it starts: " + seconds_and_label(s));
    std::string label;
    bool changed = false;
    std::size_t i = 0;
    const std::string& raw = s.label;
    // Taken before the blank handling, which would replace the blank inside it by options.white
    // and so make it an ordinary label.
    if (raw == "<no label>") {
      // The vavo reader's word for a segment without a label, written back as one.
      kept.push_back(s);
      continue;
    }
    while (i < raw.size() && is_space(raw[i])) ++i;
    std::size_t end = raw.size();
    while (end > i && is_space(raw[end - 1])) --end;
    changed = i > 0 || end < raw.size();
    label.reserve(end - i);
    for (; i < end; ++i) {
      // Each run of blanks inside the label becomes one options.white, so "a \t b" gives "a",
      // white, "b". The inner loop needs no bound of its own: the character before end is not a
      // blank, so it stops in time.
      if (!is_space(raw[i])) {
        label.push_back(raw[i]);
        continue;
      }
      while (is_space(raw[i + 1])) ++i;
      label.push_back(options.white);
      changed = true;
    }
    // Dropping happens before the overlap pass, so a segment with a blank label cannot shorten its
    // neighbours or raise an overlap error when it is not wanted.
    if (label.empty()) {
      if (!options.label_empty) continue;
      label = options.empty_label;
    } else if (changed) {
      ++notes->whitespace;
    }
    kept.push_back({s.start, s.end, std::move(label)});
  }
  // Only the start is compared and the sort is stable, so segments with the same start keep the
  // order of the input.
  const auto by_start = [](const Span& a, const Span& b) { return a.start < b.start; };
  if (!std::is_sorted(kept.begin(), kept.end(), by_start))
    std::stable_sort(kept.begin(), kept.end(), by_start);
  std::vector<Span> out;
  out.reserve(kept.size());
  for (Span& s : kept) {
    // Looking at the last kept segment is enough, because ends in out do not decrease. Segments
    // that merely touch are no overlap.
    if (!out.empty() && s.start < out.back().end) {
      if (!options.trim)
        throw Error("segments overlap: " + seconds_and_label(out.back()) + " and " +
                    seconds_and_label(s));
      // The message needs the old start, so it is made before the start is moved.
      const std::string before = seconds_and_label(s);
      s.start = out.back().end;
      // After 0-10, a segment 4-8 would start at 10 and is dropped, while 4-10 becomes 10-10 and
      // is kept with zero length.
      if (s.end < s.start) {
        notes->messages.push_back("segment inside the one before it dropped: " + before);
        continue;
      }
      notes->messages.push_back("overlapping segment " + before + " now starts at " +
                                SecondsText(s.start));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Only adds messages; the spans are not changed. With 3 ms frames 0.0016-0.004 lands on frame 1 at
// both ends and is noted. Segments that had zero length from the start are not.
void NoteRoundedAway(const std::vector<Span>& spans, Grid grid, CleanNotes* notes) {
  for (const Span& s : spans)
    if (s.end > s.start && ToGrid(s.start, grid) == ToGrid(s.end, grid))
      notes->messages.push_back("segment rounds to zero length: " + seconds_and_label(s));
}

// Expects spans sorted by start, as CleanSpans returns them. The caller owns the returned tier and
// frees it with FreeTier.
Segment* MakeTier(const std::vector<Span>& spans, Grid frame, CleanNotes* notes) {
  std::vector<int> first(spans.size()), last(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // All frame numbers are computed and range-checked before the tier exists, since AddSegment is
    // given them as int and the narrowing below would otherwise change them silently.
    const std::int64_t a = ToGrid(spans[i].start, frame), b = ToGrid(spans[i].end, frame);
    if (a < -2147483647 - 1 || a > 2147483647 || b < -2147483647 - 1 || b > 2147483647)
      throw Error("time beyond a 32-bit frame number: " + seconds_and_label(spans[i]));
    first[i] = static_cast<int>(a);
    last[i] = static_cast<int>(b);
  }
  NoteRoundedAway(spans, frame, notes);
  std::unique_ptr<Segment, FreeTierDeleter> tier(NewTier());
  if (!tier) throw Error(ErrorString);
  // AddSegment puts a segment after the last one that starts no later, scanning from the head.
  // Added from the last start to the first, each goes straight after the head; those sharing a
  // start are added in their own order, so the tier keeps the order of spans.
  std::size_t group_end = spans.size();
  while (group_end > 0) {
    // Groups are formed by rounded frame, as that is what AddSegment compares. With starts 0, 5,
    // 5, 9 the order of adding is 9, then both fives from left to right, then 0.
    std::size_t group = group_end - 1;
    while (group > 0 && first[group - 1] == first[group_end - 1]) --group;
    for (std::size_t i = group; i < group_end; ++i)
      if (AddSegment(tier.get(), first[i], last[i], spans[i].label.c_str()) != 1)
        throw Error(ErrorString);
    group_end = group;
  }
  // Hands over ownership; until here a throw would have freed the tier.
  return tier.release();
}

void WriteVavo(const char* path, const std::vector<Span>& spans, Grid frame,
               const std::vector<HeaderLine>& header, CleanNotes* notes) {
  std::unique_ptr<Segment, FreeTierDeleter> tier(MakeTier(spans, frame, notes));
  // The header is lent to WriteTierAndHeader, which only reads it.
  std::vector<std::vector<char*>> values(header.size());
  std::vector<HeaderEntry> entries;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // The entries point into the strings of header and the arrays in values, so both have to stay
    // unchanged until the write is done. Each inner vector is filled completely before its data()
    // is taken.
    for (const std::string& v : header[i].values) values[i].push_back(const_cast<char*>(v.c_str()));
    entries.push_back({const_cast<char*>(header[i].keyword.c_str()),
                       static_cast<int>(header[i].values.size()),
                       header[i].has_values ? values[i].data() : nullptr});
    if (header[i].has_values && values[i].empty()) entries.back().values = values[i].data();
  }
  // The null keyword that ends the list, the same mark ReadVavo stops at.
  entries.push_back({nullptr, 0, nullptr});
  if (WriteTierAndHeader(path, tier.get(), entries.data()) != 1) throw Error(ErrorString);
}

std::string PhnText(const std::vector<Span>& spans, std::int64_t sample_rate) {
  // The same fraction ReadText uses for this format, so sample numbers survive reading and
  // writing: 1500000 ticks at 16000 give 2400 again.
  const Grid sample{kTicksPerSecond, sample_rate};
  std::string out;
  for (const Span& s : spans)
    append_line(&out, ToGrid(s.start, sample), ToGrid(s.end, sample), s.label);
  return out;
}

std::string LabText(const std::vector<Span>& spans) {
  std::string out;
  // Ticks are the unit of this format, so nothing is rounded here.
  for (const Span& s : spans) append_line(&out, s.start, s.end, s.label);
  return out;
}

std::string MlfText(const std::vector<Named>& entries) {
  std::string out = "#!MLF!#\n";
  for (const Named& e : entries) {
    out += "\"*/" + e.name + ".lab\"\n";
    out += LabText(e.spans);
    out += ".\n";
  }
  return out;
}

std::string CtmText(const std::vector<Named>& utterances, int decimals) {
  // One unit is 0.01 s for 2 decimals and 0.001 s for any other value, so put_time prints correct
  // seconds only when decimals is 2 or 3.
  const Grid grid{decimals == 2 ? 100000 : 10000, 1};
  std::string out;
  for (const Named& u : utterances)
    for (const Span& s : u.spans) {
      const std::int64_t a = ToGrid(s.start, grid), b = ToGrid(s.end, grid);
      out += u.name;
      out += " 1 ";
      put_time(&out, a, decimals);
      out.push_back(' ');
      // The duration is the difference of the rounded ends, not the rounded length, so start plus
      // duration meets the next segment's start. With 2 decimals 0.004-0.016 has ends 0 and 2 and
      // prints 0.02, where rounding the length 0.012 would print 0.01.
      put_time(&out, b - a, decimals);
      out.push_back(' ');
      out += s.label;
      out.push_back('\n');
    }
  return out;
}

// Returns 1 with tier and frame_length set, or -1 with the reason in problem. A null format means
// the contents and name decide. Error and bad_alloc are turned into -1 here, and the caller owns
// the tier on success.
int LoadTier(const char* path, const Format* format, Segment** tier, float* frame_length,
             std::string* problem, CleanNotes* notes) {
  try {
    std::string bytes;
    Format f = Format::kVavo;
    if (format != nullptr) {
      f = *format;
    } else {
      // A file that cannot be read, or tells nothing, is left to the vavo reader's messages.
      if (!ReadFileBytes(path, &bytes, problem) || !GuessFormat(path, bytes, &f)) f = Format::kVavo;
    }
    if (f == Format::kVavo) {
      if (ReadTier(path, tier, frame_length) == 1) return 1;
      *problem = ErrorString;
      return -1;
    }
    // Caught at the end of this same function, which turns it into the problem text.
    if (f == Format::kMlf || f == Format::kCtm)
      throw Error("holds many utterances: split it with labconv first");
    // When the format was guessed, the bytes have been read already.
    if (format != nullptr && !ReadFileBytes(path, &bytes, problem)) return -1;
    const std::vector<Utterance> u = ReadText(f, bytes, ReadOptions());
    // The default options apply, and what was altered is told through notes. The tier is then
    // built with 1 ms frames, which is why frame_length is 1.0.
    const std::vector<Span> spans = CleanSpans(u.at(0), CleanOptions(), notes);
    *tier = MakeTier(spans, Grid{kTicksPerMillisecond, 1}, notes);
    *frame_length = 1.0f;
    return 1;
  } catch (const Error& e) {
    *problem = e.line() > 0 ? "line " + std::to_string(e.line()) + ": " + e.what() : e.what();
  } catch (const std::bad_alloc&) {
    *problem = "out of memory";
  }
  return -1;
}

}  // namespace labformats
