/*
 * Tests reading, writing and looking up text headers: lines of keyword and value, closed by END OF
 * HEADER, where a Begin block up to End gives the keyword before it a list of values. ReadHeader
 * turns a stream into an array of HeaderEntry that ends at a null keyword; entries_of copies that
 * array into comparable Entry objects, and written returns the text WriteHeader makes of it. Some
 * tests only read, others run the full circle of writing and reading back. Failures give null or
 * -1, mostly with a text in the shared ErrorString, which several tests set beforehand.
 */
#include "headtext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "errorstr.h"
#include "strarray.h"

#define ALLOC_FAILURE_MALLOC
#define ALLOC_FAILURE_REALLOC
#define ALLOC_FAILURE_FREE
#include "alloc_failure.h"
#include "plumbing.hh"

namespace {

// Releases the header also when a fatal check leaves a test early.
struct ReleaseHeader {
  void operator()(HeaderEntry* h) const { FreeHeader(h); }
};
using Header = std::unique_ptr<HeaderEntry, ReleaseHeader>;

using File = speechkit::FileGuard;

// A read-only stream over text (fmemopen keeps a pointer, so text must outlive it).
File over(const std::string& text) {
  return File(fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
}

// An entry as the tests see it: keyword and, unless it has none, its values.
struct Entry {
  std::string keyword;
  // No vector stands for a null values pointer, an empty one for an array of count 0; the two are
  // written differently, as "bare" and as an empty Begin block.
  std::optional<std::vector<std::string>> values;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries_of(const HeaderEntry* h) {
  std::vector<Entry> out;
  for (; h->keyword != nullptr; ++h) {
    Entry e{h->keyword, std::nullopt};
    if (h->values != nullptr) e.values = std::vector<std::string>(h->values, h->values + h->count);
    out.push_back(e);
  }
  return out;
}

std::string written(const HeaderEntry* h) {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  EXPECT_EQ(WriteHeader(f, h), 1);
  std::fclose(f);
  std::string out(text, size);
  std::free(text);
  return out;
}

// A caller-built header over entries (the strings live in entries).
struct BuiltHeader {
  std::vector<std::vector<char*>> values;
  std::vector<HeaderEntry> vector;
  // Takes a reference to the caller's entries because the pointers lead into their strings:
  // entries must outlive this object and stay unchanged.
  explicit BuiltHeader(std::vector<Entry>& entries) {
    values.reserve(entries.size());
    for (Entry& e : entries) {
      values.emplace_back();
      if (e.values) {
        for (std::string& v : *e.values) values.back().push_back(v.data());
        values.back().push_back(nullptr);  // data() stays valid for an empty array
      }
      // The count comes from the entry, so the extra null at the end of the array is not counted.
      // A count of 0 with a non-null pointer is an empty array, with a null pointer no values.
      vector.push_back({e.keyword.data(), e.values ? static_cast<int>(e.values->size()) : 0,
                        e.values ? values.back().data() : nullptr});
    }
    vector.push_back({nullptr, 0, nullptr});
  }
};

const std::vector<std::string> V(std::initializer_list<const char*> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

TEST(Headtext, WritesTheEightLineExampleAndReadsItBack) {
  std::vector<Entry> entries = {{"MillisecondsPerFrame", V({"10.000000"})},
                                {"labels", V({"a", "b", "c"})}};
  BuiltHeader built(entries);
  const std::string text = written(built.vector.data());
  EXPECT_EQ(text, "MillisecondsPerFrame: 10.000000\nlabels:\nBegin\na\nb\nc\nEnd\nEND OF HEADER\n");
  File f = over(text);
  Header h(ReadHeader(f.get()));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(entries_of(h.get()), entries);
}

TEST(Headtext, WritesEntriesWithoutOneValueInTheirOwnForms) {
  std::vector<Entry> entries = {{"bare", std::nullopt}, {"none", V({})}, {"", std::nullopt}};
  BuiltHeader built(entries);
  const std::string text = written(built.vector.data());
  // The third entry, an empty keyword without values, becomes the blank line before the end line.
  EXPECT_EQ(text, "bare\nnone:\nBegin\nEnd\n\nEND OF HEADER\n");
  File f = over(text);
  Header h(ReadHeader(f.get()));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(entries_of(h.get()), entries);
}

TEST(Headtext, ReadsEachKindOfLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Entry> entries;
  };
  // Outside a block a line is split at its first colon and both parts are trimmed; inside one it
  // is trimmed but not split, so "b:c" stays whole and even END OF HEADER is a value until End
  // comes. A block replaces what its keyword had: "labels: x" followed by a block of a, an empty
  // line and b:c ends with those three values and without x. End and END OF HEADER count only in
  // exactly this case, though text after a colon on the Begin line or the end line is ignored.
  const Case cases[] = {
      {"split at the first colon only", "key: a: b\nEND OF HEADER\n", {{"key", V({"a: b"})}}},
      {"colon alone gives one empty value", "key:\nEND OF HEADER\n", {{"key", V({""})}}},
      {"no colon gives no values", "key\nEND OF HEADER\n", {{"key", std::nullopt}}},
      {"blank line is an empty keyword",
       "\n  \t\nEND OF HEADER\n",
       {{"", std::nullopt}, {"", std::nullopt}}},
      {"both parts trimmed, inner space kept",
       " \tmy key \v:\f a  b \r\nEND OF HEADER\n",
       {{"my key", V({"a  b"})}}},
      {"end line with surrounding white space", "k: v\n \t END OF HEADER \r\n", {{"k", V({"v"})}}},
      {"end words in other case are a keyword",
       "End Of Header\nEND OF HEADER\n",
       {{"End Of Header", std::nullopt}}},
      {"end line with a colon still ends", "k: v\nEND OF HEADER: whatever\n", {{"k", V({"v"})}}},
      {"duplicates stay, in file order",
       "k: 1\nK: 2\nk: 3\nEND OF HEADER\n",
       {{"k", V({"1"})}, {"K", V({"2"})}, {"k", V({"3"})}}},
      {"block replaces the value",
       "labels: x\nBegin\n a \n\nb:c\nEnd\nEND OF HEADER\n",
       {{"labels", V({"a", "", "b:c"})}}},
      {"block after a bare keyword",
       "labels\nBegin\nonly\nEnd\nEND OF HEADER\n",
       {{"labels", V({"only"})}}},
      {"text after Begin and a colon is ignored",
       "k:\nBegin: ignored\nv\nEnd\nEND OF HEADER\n",
       {{"k", V({"v"})}}},
      {"End with blanks ends a block, END does not",
       "k:\nBegin\nEND\n  End \t\nEND OF HEADER\n",
       {{"k", V({"END"})}}},
      {"empty block has no values", "k: v\nBegin\nEnd\nEND OF HEADER\n", {{"k", V({})}}},
      {"a second block replaces the first",
       "k\nBegin\na\nEnd\nBegin\nb\nc\nEnd\nEND OF HEADER\n",
       {{"k", V({"b", "c"})}}},
      {"keywords inside a block are values",
       "k\nBegin\nBegin\nNIST_1A\nEND OF HEADER\nEnd\nEND OF HEADER\n",
       {{"k", V({"Begin", "NIST_1A", "END OF HEADER"})}}},
      {"End outside a block is a keyword", "End\nEND OF HEADER\n", {{"End", std::nullopt}}},
      {"empty header", "END OF HEADER\n", {}},
      {"last line without newline", "k: v\nEND OF HEADER", {{"k", V({"v"})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = over(c.text);
    Header h(ReadHeader(f.get()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(entries_of(h.get()), c.entries);
  }
}

TEST(Headtext, LeavesTheStreamOnTheFirstBodyLine) {
  const std::string text = "k: v\nEND OF HEADER\n10 20 sil\n";
  File f = over(text);
  Header h(ReadHeader(f.get()));
  ASSERT_NE(h, nullptr);
  char line[64];
  // A whole body line here shows that the reader consumed nothing beyond the end line.
  ASSERT_NE(std::fgets(line, sizeof line, f.get()), nullptr);
  EXPECT_STREQ(line, "10 20 sil\n");
}

TEST(Headtext, ReadsLinesOfAnyLength) {
  const std::string value(5000, 'x');
  // The input may stop right after the end words, so both endings are tried.
  for (const char* end : {"END OF HEADER\n", "END OF HEADER"}) {
    SCOPED_TRACE(end);
    const std::string text = "long: " + value + "\nk\nBegin\n" + value + "\nEnd\n" + end;
    File f = over(text);
    Header h(ReadHeader(f.get()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(entries_of(h.get()),
              (std::vector<Entry>{{"long", std::vector{value}}, {"k", std::vector{value}}}));
  }
  const std::string keyword(3000, 'k');
  const std::string text = keyword + "\nEND OF HEADER";
  File f = over(text);
  Header h(ReadHeader(f.get()));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(entries_of(h.get()), (std::vector<Entry>{{keyword, std::nullopt}}));
}

TEST(Headtext, FailsWithoutACompleteHeader) {
  static const char kBefore[] = "text of an earlier failure";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // kBefore: left as it was
  };
  // A NIST_1A keyword outside a block, on the first line or later, gives null with ErrorString
  // untouched; the other failures write a text. In "End missing" the block takes END OF HEADER as
  // a value and then runs out of input.
  const Case cases[] = {
      {"SPHERE file", "NIST_1A\n   1024\nsample_count -i 10\nend_head\n", kBefore},
      {"SPHERE keyword later, with value", "k: v\nNIST_1A: x\nEND OF HEADER\n", kBefore},
      {"empty input", "", "input ends before END OF HEADER"},
      {"no end line", "k: v\nk2\n", "input ends before END OF HEADER"},
      {"end inside a block", "k\nBegin\na\n", "input ends inside a Begin block"},
      {"End missing, end line taken as value", "k\nBegin\nEND OF HEADER\n",
       "input ends inside a Begin block"},
      {"Begin before any keyword", "Begin\na\nEnd\nEND OF HEADER\n",
       "Begin block before any keyword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorString = kBefore;
    File f = over(c.text);
    EXPECT_EQ(ReadHeader(f.get()), nullptr);
    EXPECT_STREQ(ErrorString, c.error);
  }
}

TEST(Headtext, ReportsAReadError) {
  File f(std::fopen(TOOLKIT_SOURCE_DIR, "r"));  // a folder opens but cannot be read
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadHeader(f.get()), nullptr);
  EXPECT_STREQ(ErrorString, SystemErrorText(EISDIR));
}

TEST(Headtext, LooksUpKeywordsIgnoringCase) {
  const std::string text =
      "MillisecondsPerFrame: 10.000000\nbare\nlabels\nBegin\na\nb\nEnd\nempty:\nBegin\nEnd\n"
      "labels: second\nEND OF HEADER\n";
  File f = over(text);
  Header h(ReadHeader(f.get()));
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(FindHeaderVal(h.get(), "millisecondsperframe"), "10.000000");
  EXPECT_STREQ(FindHeaderVal(h.get(), "LABELS"), "a");  // the first of two entries
  EXPECT_EQ(FindHeaderVal(h.get(), "bare"), nullptr);
  EXPECT_EQ(FindHeaderVal(h.get(), "empty"), nullptr);
  EXPECT_EQ(FindHeaderVal(h.get(), "missing"), nullptr);

  // -7 is no possible count: it stays for a missing keyword and becomes 0 for one that is there
  // without values.
  int count = -7;
  char** values = GetValueArray(h.get(), "Labels", &count);
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(values[1], "b");
  count = -7;
  EXPECT_EQ(GetValueArray(h.get(), "missing", &count), nullptr);
  EXPECT_EQ(count, -7);
  EXPECT_EQ(GetValueArray(h.get(), "bare", &count), nullptr);
  EXPECT_EQ(count, 0);
}

// A stream whose every write fails without a system error.
ssize_t refuse_write(void*, const char*, std::size_t) {
  errno = 0;
  return -1;
}

TEST(Headtext, WriteFailureIsReported) {
  cookie_io_functions_t io = {nullptr, refuse_write, nullptr, nullptr};
  File f(fopencookie(nullptr, "w", io));
  ASSERT_NE(f, nullptr);
  // Unbuffered, so that the refusal reaches WriteHeader itself and not only the later close.
  setvbuf(f.get(), nullptr, _IONBF, 0);
  std::vector<Entry> entries = {{"k", V({"v"})}};
  BuiltHeader built(entries);
  ErrorString = nullptr;
  EXPECT_EQ(WriteHeader(f.get(), built.vector.data()), -1);
  EXPECT_STREQ(ErrorString, "end of file");
}

// Every allocation failure returns null, releases what was built and names the allocation.
TEST(Headtext, AllocationFailuresReleaseEverything) {
  const std::string text = "a: 1\nb\nBegin\nx\ny\nz\nEnd\nc: 2\nd: 3\nEND OF HEADER\n";
  std::vector<std::string> texts;
  // Fails the first allocation, then the second and so on, until n lies beyond the last one and
  // the read succeeds.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Keeps a reader that never succeeds from looping for ever.
    ASSERT_LT(n, 100);
    File f = over(text);
    ErrorString = nullptr;
    HeaderEntry* h = nullptr;
    long left = 0;
    {
      FailNthAllocation fail(n);
      h = ReadHeader(f.get());
      // Taken while the guard is still active and before anything is freed here; it must be 0
      // after a failure, and is not checked after a success, when the header itself is live.
      left = alloc_failure::live;
    }
    if (h != nullptr) {
      FreeHeader(h);
      break;
    }
    EXPECT_EQ(left, 0);
    ASSERT_NE(ErrorString, nullptr);
    texts.push_back(ErrorString);
  }
  // Spelled as the code reports them; finding all three shows that each of these allocations was
  // made to fail.
  for (const char* expected : {"malloc failed", "realloc failed", "malloc faild"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }
}

// Random header text: lines drawn from the shapes that matter (colons, blocks, white space,
// the special words, duplicates). Whatever reads back must survive a write and a second read
// unchanged, and writing is then stable.
std::string random_header_text(std::mt19937& rng) {
  static const char* const kPieces[] = {"k",     "Key", " ",   "\t", ":",       "a b",
                                        "Begin", "End", "END", "\r", "NIST_1A", "END OF HEADER",
                                        "x:y",   "\v",  "",    "Ab", "é",       "0"};
  std::uniform_int_distribution<int> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 4);
  std::uniform_int_distribution<int> lines(0, 12);
  std::string text;
  const int n = lines(rng);
  for (int i = 0; i < n; ++i) {
    const int pieces = length(rng);
    for (int j = 0; j < pieces; ++j) text += kPieces[piece(rng)];
    text += '\n';
  }
  // About one text in eight gets no end line here, though its pieces may still have formed one.
  if (rng() % 8 != 0) text += "END OF HEADER\n";
  return text;
}

TEST(Headtext, WhateverReadsBackSurvivesAWrite) {
  std::mt19937 rng(20240517);
  int read_back = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = random_header_text(rng);
    File f = over(text);
    Header first(ReadHeader(f.get()));
    // Refused texts, such as those without an end line or with Begin first, have nothing to write
    // back.
    if (!first) continue;
    ++read_back;
    // once may differ from text, because blanks are trimmed and blocks rewritten: "Key :0" comes
    // out as "Key: 0". So the entries are compared first, and the texts only from the first write
    // on.
    const std::string once = written(first.get());
    File g = over(once);
    Header second(ReadHeader(g.get()));
    ASSERT_NE(second, nullptr) << text;
    ASSERT_EQ(entries_of(second.get()), entries_of(first.get())) << text;
    ASSERT_EQ(written(second.get()), once) << text;
  }
  // Guards against a pass in which nearly every text was skipped.
  EXPECT_GT(read_back, 1000);
}

}  // namespace
