// Praat TextGrids in the text forms: read in the long or short form, written in the long form.
//
// Praat reads a text file as a stream of data items: numbers, strings in double quotes (a
// quote inside doubled) and flags in angle brackets. Everything else is commentary for the
// human reader and is skipped: the labels ("xmin =", "intervals: size ="), the little numbers
// in square brackets, and from '!' to the end of the line. So one reader takes both forms; it
// expects the items in the order a TextGrid has them and names the line of the first that is
// missing or not what it should be.
#include <algorithm>
#include <cstring>

#include "labformats.h"

namespace labformats {
namespace {

enum class Kind { kNumber, kString, kFlag, kEnd };

struct Token {
  Kind kind;
  std::string_view text;  // a string's contents still have their doubled quotes
  long line;
  bool doubled;            // a string holding ""
  std::string_view label;  // the last word of commentary before it ("xmin" in the long form)
};

class Tokens {
 public:
  explicit Tokens(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Token next() {
    for (;;) {
      if (p_ == end_) return {Kind::kEnd, {}, line_, false, take_word()};
      const char c = *p_;
      if (c == '\n') {
        ++line_;
        ++p_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '"') {
        return string();
      } else if (c == '!') {
        while (p_ != end_ && *p_ != '\n') ++p_;
      } else if (c == '[') {
        skip_to(']');
      } else if (c == '<') {
        const char* start = p_;
        skip_to('>');
        return {Kind::kFlag, std::string_view(start, p_ - start), line_, false, take_word()};
      } else if (starts_number()) {
        const char* start = p_;
        while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == '-' ||
                              *p_ == '+' || *p_ == 'e' || *p_ == 'E'))
          ++p_;
        return {Kind::kNumber, std::string_view(start, p_ - start), line_, false, take_word()};
      } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                 static_cast<unsigned char>(c) >= 0x80) {
        // A word of commentary, digits and all ("item2" is no number).
        const char* start = p_;
        while (p_ != end_ && ((*p_ >= 'A' && *p_ <= 'Z') || (*p_ >= 'a' && *p_ <= 'z') ||
                              (*p_ >= '0' && *p_ <= '9') || *p_ == '_' ||
                              static_cast<unsigned char>(*p_) >= 0x80))
          ++p_;
        word_ = std::string_view(start, p_ - start);
      } else {
        ++p_;
      }
    }
  }

 private:
  std::string_view take_word() {
    const std::string_view w = word_;
    word_ = {};
    return w;
  }

  bool starts_number() const {
    const char c = *p_;
    if (c >= '0' && c <= '9') return true;
    if (c != '-' && c != '+' && c != '.') return false;
    const char* q = p_ + 1;
    if (q != end_ && c != '.' && *q == '.') ++q;
    return q != end_ && *q >= '0' && *q <= '9';
  }

  // Skips past the closing character on the same line, or to the end of the line.
  void skip_to(char close) {
    const char* q = p_;
    while (q != end_ && *q != close && *q != '\n') ++q;
    p_ = q != end_ && *q == close ? q + 1 : q;
  }

  Token string() {
    const long first_line = line_;
    const char* start = ++p_;
    bool doubled = false;
    for (;;) {
      const char* q = static_cast<const char*>(std::memchr(p_, '"', end_ - p_));
      if (q == nullptr) throw Error("unterminated string", first_line);
      line_ += std::count(p_, q, '\n');
      if (q + 1 != end_ && q[1] == '"') {
        doubled = true;
        p_ = q + 2;
        continue;
      }
      p_ = q + 1;
      return {Kind::kString, std::string_view(start, q - start), first_line, doubled, take_word()};
    }
  }

  const char* p_;
  const char* end_;
  long line_ = 1;
  std::string_view word_;
};

std::string found(const Token& t) {
  switch (t.kind) {
    case Kind::kNumber:
      return "the number " + std::string(t.text);
    case Kind::kString:
      return "the string \"" + std::string(t.text.substr(0, 40)) + "\"";
    case Kind::kFlag:
      return "the flag " + std::string(t.text);
    case Kind::kEnd:
      return "the end of the file";
  }
  return "";
}

std::string unquoted(const Token& t) {
  if (!t.doubled) return std::string(t.text);
  std::string s;
  s.reserve(t.text.size());
  for (std::size_t i = 0; i < t.text.size(); ++i) {
    s.push_back(t.text[i]);
    if (t.text[i] == '"') ++i;  // the second quote of a doubled pair
  }
  return s;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : tokens_(text) {}

  // what() names the item for a message; it is called only when there is one to give, since
  // building the text for every interval would cost more than reading it.
  template <typename What>
  Token expect(Kind kind, std::string_view field, What what) {
    const Token t = tokens_.next();
    // The long form labels each item; an item under another field's label means that the one
    // asked for is missing (or the file is out of order).
    static constexpr std::string_view kFields[] = {"xmin", "xmax",  "text", "number",
                                                   "mark", "class", "name", "size"};
    if (!field.empty() && t.label != field &&
        std::find(std::begin(kFields), std::end(kFields), t.label) != std::end(kFields))
      throw Error("expected " + what() + ", found " + std::string(t.label) + " = " + found(t),
                  t.line);
    if (t.kind != kind) {
      const char* kind_name = kind == Kind::kNumber   ? "a number"
                              : kind == Kind::kString ? "a string"
                                                      : "a flag";
      throw Error("expected " + what() + " (" + kind_name + "), found " + found(t), t.line);
    }
    return t;
  }

  template <typename What>
  std::int64_t time(std::string_view field, What what) {
    const Token t = expect(Kind::kNumber, field, what);
    std::int64_t ticks = 0;
    if (!ParseDecimal(t.text, 7, &ticks))
      throw Error(what() + " is not a number: " + std::string(t.text), t.line);
    return ticks;
  }

  template <typename What>
  std::int64_t count(std::string_view field, What what) {
    const Token t = expect(Kind::kNumber, field, what);
    std::int64_t n = -1;
    if (t.text.find_first_of(".eE") != std::string_view::npos || !ParseDecimal(t.text, 0, &n) ||
        n < 0)
      throw Error(what() + " is not a count: " + std::string(t.text), t.line);
    return n;
  }

  Token next() { return tokens_.next(); }

 private:
  Tokens tokens_;
};

// The text as UTF-8: a UTF-16 file (known by its byte-order mark) is converted into store; a
// UTF-8 file loses its mark and is checked.
std::string_view as_utf8(std::string_view bytes, std::string* store) {
  const bool big = bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF';
  const bool little = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
  if (!big && !little) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    const std::size_t bad = Utf8Problem(bytes);
    if (bad != std::string_view::npos)
      throw Error(bytes[bad] == '\0' ? "NUL byte in the text" : "invalid UTF-8",
                  1 + static_cast<long>(std::count(bytes.begin(), bytes.begin() + bad, '\n')));
    return bytes;
  }
  if (bytes.size() % 2 != 0) throw Error("UTF-16 file of an odd number of bytes");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> unsigned {
    return big ? (p[2 * i] << 8 | p[2 * i + 1]) : (p[2 * i + 1] << 8 | p[2 * i]);
  };
  store->reserve(units);
  long line = 1;
  for (std::size_t i = 1; i < units; ++i) {
    unsigned c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      const unsigned low = i + 1 < units ? unit(i + 1) : 0;
      if (low < 0xDC00 || low > 0xDFFF) throw Error("invalid UTF-16 (a lone surrogate)", line);
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      throw Error("invalid UTF-16 (a lone surrogate)", line);
    } else if (c == 0) {
      throw Error("NUL character in the text", line);
    }
    if (c == '\n') ++line;
    if (c < 0x80) {
      store->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      store->push_back(static_cast<char>(0xC0 | c >> 6));
      store->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      store->push_back(static_cast<char>(0xE0 | c >> 12));
      store->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      store->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      store->push_back(static_cast<char>(0xF0 | c >> 18));
      store->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      store->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      store->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return *store;
}

void put_quoted(std::string* out, const std::string& text) {
  out->push_back('"');
  for (const char c : text) {
    out->push_back(c);
    if (c == '"') out->push_back('"');
  }
  out->push_back('"');
}

}  // namespace

Utterance ReadTextGrid(std::string_view bytes, const std::string& wanted) {
  std::string store;
  Reader r(as_utf8(bytes, &store));
  auto named = [](const char* text) { return [text] { return std::string(text); }; };
  const Token type = r.expect(Kind::kString, "", named("the file type"));
  if (type.text != "ooTextFile" && type.text != "ooTextFile short")
    throw Error("not a Praat text file (file type \"" + std::string(type.text) + "\")", type.line);
  const Token object = r.expect(Kind::kString, "", named("the object class"));
  if (object.text != "TextGrid")
    throw Error("object class \"" + std::string(object.text) + "\", not TextGrid", object.line);
  r.time("xmin", named("xmin"));
  r.time("xmax", named("xmax"));
  const Token flag = r.expect(Kind::kFlag, "", named("tiers? <exists>"));
  std::int64_t tiers = 0;
  if (flag.text == "<exists>")
    tiers = r.count("size", named("size (the number of tiers)"));
  else if (flag.text != "<absent>")
    throw Error("expected <exists> or <absent>, found " + std::string(flag.text), flag.line);

  // The tier asked for, or both candidates for the default: "phones" and the first interval tier.
  Utterance chosen, first_interval;
  bool have_chosen = false, have_first = false;
  std::string point_tier;
  for (std::int64_t k = 1; k <= tiers; ++k) {
    const std::string tier = " of tier " + std::to_string(k);
    auto of_tier = [&tier](const char* field) { return [&tier, field] { return field + tier; }; };
    const Token kind = r.expect(Kind::kString, "class", of_tier("class"));
    const bool intervals = kind.text == "IntervalTier";
    if (!intervals && kind.text != "TextTier")
      throw Error("unknown tier class \"" + std::string(kind.text) + "\"", kind.line);
    const std::string name = unquoted(r.expect(Kind::kString, "name", of_tier("name")));
    r.time("xmin", of_tier("xmin"));
    const std::int64_t end = r.time("xmax", of_tier("xmax"));
    const std::int64_t size = r.count("size", of_tier("size"));
    const bool keep = intervals && !have_chosen &&
                      (wanted.empty() ? name == "phones" || !have_first : name == wanted);
    Utterance u;
    u.tier_name = name;
    u.end_ticks = end;
    for (std::int64_t i = 1; i <= size; ++i) {
      auto item = [&, i](const char* field) {
        return [&, i, field] {
          return std::string(field) + (intervals ? " of interval " : " of point ") +
                 std::to_string(i) + tier + " (size " + std::to_string(size) + ")";
        };
      };
      if (intervals) {
        const std::int64_t a = r.time("xmin", item("xmin"));
        const std::int64_t b = r.time("xmax", item("xmax"));
        const Token label = r.expect(Kind::kString, "text", item("text"));
        if (keep) u.spans.push_back({a, b, unquoted(label)});
      } else {
        r.time("number", item("number"));
        r.expect(Kind::kString, "mark", item("mark"));
      }
    }
    if (!intervals && name == wanted && point_tier.empty()) point_tier = name;
    if (!keep) continue;
    if (wanted.empty() && name != "phones") {
      first_interval = std::move(u);
      have_first = true;
    } else {
      chosen = std::move(u);
      have_chosen = true;
    }
  }
  const Token rest = r.next();
  if (rest.kind != Kind::kEnd)
    throw Error("more in the file than its " + std::to_string(tiers) + " tiers: " + found(rest),
                rest.line);
  if (have_chosen) return chosen;
  if (!wanted.empty()) {
    if (!point_tier.empty()) throw Error("tier \"" + wanted + "\" is a point tier");
    throw Error("no tier named \"" + wanted + "\"");
  }
  if (have_first) return first_interval;
  throw Error("no interval tier");
}

std::string TextGridText(const std::vector<Span>& spans, const std::string& tier_name,
                         std::int64_t end_ticks, CleanNotes* notes) {
  const std::int64_t xmin = spans.empty() ? 0 : std::min<std::int64_t>(0, spans.front().start);
  std::int64_t xmax = spans.empty() ? 0 : spans.back().end;
  if (end_ticks > xmax) xmax = end_ticks;
  // The intervals of an interval tier cover it from xmin to xmax: gaps become empty ones.
  std::vector<Span> gaps;
  gaps.reserve(spans.size() + 1);  // never reallocated: items point into it
  std::vector<const Span*> items;
  items.reserve(2 * spans.size() + 1);
  std::int64_t at = xmin;
  for (const Span& s : spans) {
    if (s.start == s.end) {
      // Praat keeps one interval per start time: a zero-length one would take the place of
      // the interval after it.
      notes->messages.push_back("zero-length segment left out of the TextGrid: " +
                                SecondsText(s.start) + " \"" + s.label + "\"");
      continue;
    }
    if (s.start > at) {
      gaps.push_back({at, s.start, std::string()});
      items.push_back(&gaps.back());
    }
    items.push_back(&s);
    at = s.end;
  }
  if (xmax > at) {
    gaps.push_back({at, xmax, std::string()});
    items.push_back(&gaps.back());
  }

  const std::string lo = SecondsText(xmin), hi = SecondsText(xmax);
  std::string out;
  out.reserve(64 * items.size() + 512);
  out += "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n";
  out += "xmin = " + lo + " \nxmax = " + hi + " \ntiers? <exists> \nsize = 1 \nitem []: \n";
  out += "    item [1]:\n        class = \"IntervalTier\" \n        name = ";
  put_quoted(&out, tier_name);
  out += " \n        xmin = " + lo + " \n        xmax = " + hi + " \n";
  out += "        intervals: size = " + std::to_string(items.size()) + " \n";
  std::size_t n = 0;
  for (const Span* s : items) {
    out += "        intervals [" + std::to_string(++n) + "]:\n            xmin = ";
    out += SecondsText(s->start);
    out += " \n            xmax = ";
    out += SecondsText(s->end);
    out += " \n            text = ";
    put_quoted(&out, s->label);
    out += " \n";
  }
  return out;
}

}  // namespace labformats
