/*
 * Checks the tier, a doubly linked list of labelled frame ranges behind a head node, and the vavo
 * files it is stored in. Files are written as text into a temporary folder, read into a tier and a
 * header, and compared as plain Seg values. The order that AddSegment gives serves as the
 * reference for the reader, and random tiers are written and read back. Other tests cover
 * searching, editing, file permissions and failed writes. The last fails allocations one by one
 * and expects nothing left over. Errors are read from the global ErrorString.
 */
#include "tier.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "errorstr.h"
#include "headtext.h"

#define ALLOC_FAILURE_MALLOC
#define ALLOC_FAILURE_FREE
#include "alloc_failure.h"

namespace {

// Lets a unique_ptr own a tier, so it is freed even when a failed ASSERT returns from the test
// early.
struct ReleaseTier {
  void operator()(Segment* t) const { FreeTier(t); }
};
using Tier = std::unique_ptr<Segment, ReleaseTier>;
struct ReleaseHeader {
  void operator()(HeaderEntry* h) const { FreeHeader(h); }
};
using Header = std::unique_ptr<HeaderEntry, ReleaseHeader>;

// A plain copy of one segment. Equality compares both frames and the label, and the stream
// operator below lets GoogleTest print a mismatch in readable form.
struct Seg {
  int start, end;
  std::string label;
  bool operator==(const Seg&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seg& s) {
  return os << s.start << " " << s.end << " " << s.label;
}

// The segments of a tier, checking every back link on the way.
std::vector<Seg> segments_of(const Segment* tier) {
  // The head node carries no segment of its own, so the walk starts at its successor. Every label
  // must be non-null here, because it is copied into a std::string.
  std::vector<Seg> out;
  EXPECT_STREQ(tier->sl_label, "HEAD");
  EXPECT_EQ(tier->sl_prev, nullptr);
  for (const Segment* s = tier->sl_next; s != nullptr; s = s->sl_next) {
    // Stepping back and forward again must return to the same node, which exposes a back link left
    // pointing elsewhere after an insertion or deletion.
    EXPECT_EQ(s->sl_prev->sl_next, s);
    out.push_back({s->sl_start, s->sl_end, s->sl_label});
  }
  return out;
}

// The result is in AddSegment's order, by first frame, which need not be the order of the list
// passed in.
Tier tier_of(const std::vector<Seg>& segments) {
  Tier t(NewTier());
  for (const Seg& s : segments) EXPECT_EQ(AddSegment(t.get(), s.start, s.end, s.label.c_str()), 1);
  return t;
}

class Folder {
 public:
  Folder() {
    char name[] = "/tmp/tier_test.XXXXXX";
    // mkdtemp fills in the pattern in the local array and returns a pointer to it, so the name is
    // copied into the string member before the array goes away.
    path_ = mkdtemp(name);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& contents) const {
    std::string p = path_ + "/" + name;
    // Replaces a file of the same name, which lets the table-driven tests reuse one name for all
    // their cases.
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr char kHeader[] = "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n";

// A vavo file of the usual header and body.
std::string with_header(const std::string& body) {
  std::string text = kHeader;
  text.append(body);
  return text;
}

TEST(Tier, ReadsSegmentLines) {
  const std::string long_label(1023 - 4, 'x');  // "1 2 " and the label fill 1023 characters
  struct Case {
    const char* name;
    std::string body;
    std::vector<Seg> segments;
  };
  // A number ends at the first character that can't belong to it, so "20sil" gives frame 20 and
  // the label "sil" with no space between. Vertical tab and carriage return count as white space,
  // so a line ending in \r\n does not leave the \r in the label.
  const Case cases[] = {
      {"three items", "10 20 sil\n", {{10, 20, "sil"}}},
      {"two items get no label",
       "10 20\n10 21 \t\n",
       {{10, 20, "<no label>"}, {10, 21, "<no label>"}}},
      {"only the first word", "10 20 a b\n", {{10, 20, "a"}}},
      {"any white space", " \t10\t\t20 \v x\r\n", {{10, 20, "x"}}},
      {"signs", "-5 +7 neg\n", {{-5, 7, "neg"}}},
      {"label right after the number", "10 20sil\n", {{10, 20, "sil"}}},
      {"frames at the ends of int", "-2147483648 2147483647 w\n", {{INT_MIN, INT_MAX, "w"}}},
      {"last line without newline", "1 2 a\n3 4 b", {{1, 2, "a"}, {3, 4, "b"}}},
      {"no body", "", {}},
      {"a line of 1023 characters", "1 2 " + long_label + "\n", {{1, 2, long_label}}},
  };
  Folder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.file("a.vavo", with_header(c.body));
    Segment* t = nullptr;
    HeaderEntry* h = nullptr;
    ASSERT_EQ(ReadTierAndHeader(path.c_str(), &t, &h), 1) << ErrorString;
    // Ownership is taken right after the successful read, before any check that could leave the
    // test.
    Tier tier(t);
    Header header(h);
    EXPECT_EQ(segments_of(t), c.segments);
    EXPECT_STREQ(FindHeaderVal(h, "MillisecondsPerFrame"), "1.000000");
  }
}

TEST(Tier, RefusesWhatIsNotAVavoFile) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The four characters before the label and its 1020 make 1024, one more than the longest line
  // the reader takes.
  const std::string too_long = "1 2 " + std::string(1020, 'x') + "\n";
  // A single bad line refuses the whole file, even between good ones, as in the blank line case.
  // The frame cases lie one beyond each end of int. In the file without an end line, the segment
  // line does not end the header, so the file is not recognised at all.
  const Case cases[] = {
      {"blank line", with_header("1 2 a\n\n3 4 b\n"), "vavo file format error"},
      {"white line", with_header(" \t\n"), "vavo file format error"},
      {"one number", with_header("10\n"), "vavo file format error"},
      {"not a number", with_header("x 20 a\n"), "vavo file format error"},
      {"second not a number", with_header("10 x\n"), "vavo file format error"},
      {"frame above int", with_header("2147483648 0 a\n"), "vavo file format error"},
      {"frame below int", with_header("0 -2147483649 a\n"), "vavo file format error"},
      {"line of 1024 characters", with_header(too_long), "vavo file format error"},
      {"SPHERE file", "NIST_1A\n   1024\nend_head\n", "Not a Vavo file"},
      {"header without end", "MillisecondsPerFrame: 1.0\n10 20 a\n", "Not a Vavo file"},
  };
  Folder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.file("a.vavo", c.text);
    Segment* t = nullptr;
    HeaderEntry* h = nullptr;
    EXPECT_EQ(ReadTierAndHeader(path.c_str(), &t, &h), -1);
    EXPECT_STREQ(ErrorString, c.error);
    // Neither pointer may be set on failure, including when the header was read and the body then
    // refused.
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(h, nullptr);
    float frame = 0;
    EXPECT_EQ(ReadTier(path.c_str(), &t, &frame), -1);
    // ReadTier reports bad content with one text of its own, whereas for a file that can't be
    // opened it keeps the system's text, as checked below.
    EXPECT_STREQ(ErrorString, "Read Segment List failed");
  }
  Segment* t = nullptr;
  HeaderEntry* h = nullptr;
  const std::string missing = folder.path("missing.vavo");
  EXPECT_EQ(ReadTierAndHeader(missing.c_str(), &t, &h), -1);
  EXPECT_STREQ(ErrorString, SystemErrorText(ENOENT));
  float frame = 0;
  EXPECT_EQ(ReadTier(missing.c_str(), &t, &frame), -1);
  EXPECT_STREQ(ErrorString, SystemErrorText(ENOENT));
}

TEST(Tier, ReadTierGivesTheFrameLength) {
  Folder folder;
  struct Case {
    std::string header;
    float frame;
  };
  // The keyword is matched without regard to case. When it is absent, or present without a value,
  // the frame length comes out as 3.
  const Case cases[] = {{"millisecondsperframe: 10.000000\n", 10.0f},
                        {"other: 1\n", 3.0f},
                        {"MillisecondsPerFrame\n", 3.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string path = folder.file("a.vavo", c.header + "END OF HEADER\n0 5 a\n");
    Segment* t = nullptr;
    float frame = 0;
    ASSERT_EQ(ReadTier(path.c_str(), &t, &frame), 1);
    Tier tier(t);
    EXPECT_EQ(frame, c.frame);
    EXPECT_EQ(segments_of(t), (std::vector<Seg>{{0, 5, "a"}}));
  }
}

// Reading keeps AddSegment's order: by first frame, equal first frames in file order. The
// tier that AddSegment builds from the same lines is the reference.
TEST(Tier, ReadingOrdersLikeAddSegment) {
  std::mt19937 rng(7);
  Folder folder;
  // The reference is the tier AddSegment builds line by line, each one placed by a scan from
  // the head; the reader must give the same tier, ties included, for any order of the lines.
  for (int round = 0; round < 400; ++round) {
    std::vector<Seg> lines;
    // Every fourth round may have up to 599 lines and the others up to 39, so both long and short
    // files are tried, empty ones included.
    const int n = static_cast<int>(rng() % (round % 4 == 3 ? 600 : 40));
    const int spread = 1 + static_cast<int>(rng() % 30);
    int start = 0;
    for (int i = 0; i < n; ++i) {
      switch (round % 3) {
        case 0:  // mostly ascending runs with jumps back, and many equal starts
          start = rng() % 4 == 0 ? static_cast<int>(rng() % spread)
                                 : start + static_cast<int>(rng() % 3);
          break;
        case 1:  // any order, with repeats
          start = static_cast<int>(rng() % (2 * static_cast<unsigned>(spread)));
          break;
        default:  // descending, with runs of equal starts and negative frames
          // The random divisor makes starts fall unevenly. With n = 10, spread = 5 and i = 4, a
          // divisor of 2 gives 10 - 2 - 5 = 3, and i = 9 with a divisor of 1 gives -4.
          start = n - i / (1 + static_cast<int>(rng() % 3)) - spread;
          break;
      }
      // The end follows from the start, so two lines with equal starts differ only in the label.
      // Numbering the labels by line makes a swapped tie visible.
      lines.push_back({start, start + 5, std::string("s").append(std::to_string(i))});
    }
    std::string text = kHeader;
    for (const Seg& s : lines)
      text += std::to_string(s.start) + " " + std::to_string(s.end) + " " + s.label + "\n";
    const std::string path = folder.file("a.vavo", text);
    Segment* t = nullptr;
    HeaderEntry* h = nullptr;
    ASSERT_EQ(ReadTierAndHeader(path.c_str(), &t, &h), 1);
    Tier tier(t);
    Header header(h);
    Tier reference = tier_of(lines);
    ASSERT_EQ(segments_of(t), segments_of(reference.get())) << text;
  }
  // Two segments start at frame 10. The one written first stays first although it ends later, so
  // the end plays no part in the order.
  const std::string path =
      folder.file("b.vavo", with_header("20 30 c\n0 10 a\n10 20 b\n10 15 b2\n"));
  Segment* t = nullptr;
  float frame = 0;
  ASSERT_EQ(ReadTier(path.c_str(), &t, &frame), 1);
  Tier tier(t);
  EXPECT_EQ(segments_of(t),
            (std::vector<Seg>{{0, 10, "a"}, {10, 20, "b"}, {10, 15, "b2"}, {20, 30, "c"}}));
}

TEST(Tier, WritesTheVavoForm) {
  Folder folder;
  const std::string empty = folder.path("empty.vavo");
  Tier none(NewTier());
  ASSERT_EQ(WriteTier(empty.c_str(), none.get(), 1.0f), 1);
  EXPECT_EQ(contents(empty), "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n");

  const std::string full = folder.path("full.vavo");
  Tier t = tier_of(
      {{0, 9, "sil"}, {10, 19, "a"}, {-3, -1, "neg"}, {20, 29, "<no label>"}, {30, 40, "x"}});
  Segment* last = FindLastSegment(t.get());
  // A missing label is written the same way as "<no label>", as a line with two numbers. The
  // pointer is cleared after the free because the tier still releases its labels at the end.
  std::free(last->sl_label);
  last->sl_label = nullptr;
  ASSERT_EQ(WriteTier(full.c_str(), t.get(), 10.0f), 1);
  EXPECT_EQ(contents(full),
            "MillisecondsPerFrame: 10.000000\nEND OF HEADER\n-3 -1 neg\n0 9 sil\n10 19 a\n"
            "20 29\n30 40\n");
}

TEST(Tier, WrittenFileGetsTheUsualPermissions) {
  Folder folder;
  // With this mask, a file created with mode 0666 gets 0640. The existing file starts at 0600 and
  // must end at 0640 too, so a successful write does not keep the old mode.
  const mode_t before = umask(027);
  const std::string fresh = folder.path("fresh.vavo");
  const std::string old = folder.file("old.vavo", "old contents that are longer than the new\n");
  ASSERT_EQ(chmod(old.c_str(), 0600), 0);
  Tier t = tier_of({{0, 1, "a"}});
  for (const std::string& path : {fresh, old}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(WriteTier(path.c_str(), t.get(), 1.0f), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(contents(path), "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n0 1 a\n");
  }
  // Puts the mask back and at the same time checks that writing left it unchanged.
  EXPECT_EQ(umask(before), 027u);

  const std::string nowhere = folder.path("no/such/folder.vavo");
  EXPECT_EQ(WriteTier(nowhere.c_str(), t.get(), 1.0f), -1);
  EXPECT_STREQ(ErrorString, SystemErrorText(ENOENT));
}

// A file size limit makes the data that the stream flushes at the end fail to reach the file.
TEST(Tier, WriteFailureIsReported) {
  Folder folder;
  const std::string path = folder.file("limited.vavo", "");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  Tier t = tier_of({{0, 1, "a"}});
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  // Ten bytes are fewer than the first header line needs. Only the soft limit is lowered, so the
  // process may raise it again afterwards without privileges.
  small.rlim_cur = 10;
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with EFBIG instead.
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ErrorString = nullptr;
  const int result = WriteTier(path.c_str(), t.get(), 1.0f);
  // The limit and the handler hold for the whole process, so both are restored before the
  // assertions, whose output may itself go to a file.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, -1);
  EXPECT_STREQ(ErrorString, SystemErrorText(EFBIG));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // a failed file keeps its permissions
}

// Whatever tier and header are written read back equal.
TEST(Tier, WrittenTiersReadBackEqual) {
  std::mt19937 rng(99);
  Folder folder;
  const std::string path = folder.path("round.vavo");
  // There is no white space among the characters because a label ends at the first one when read
  // back. The last three bytes lie outside printable ASCII, and subtracting one from the size
  // below leaves out the terminating zero.
  static const char kLabelChars[] = "abcxyz_<>-+:0123456789#\x7f\xc3\xa9";
  for (int round = 0; round < 300; ++round) {
    std::vector<Seg> segments;
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      std::string label;
      const int length = 1 + static_cast<int>(rng() % 12);
      for (int j = 0; j < length; ++j) label += kLabelChars[rng() % (sizeof kLabelChars - 1)];
      if (rng() % 10 == 0) label = "<no label>";
      // The full 32 bits are used, so frames may be negative and a segment may end before it
      // starts. Both must survive the round trip.
      const int start = static_cast<int>(rng());
      segments.push_back({start, static_cast<int>(rng()), label});
    }
    Tier t = tier_of(segments);
    char k1[] = "MillisecondsPerFrame", k2[] = "speaker", k3[] = "labels", v1[] = "1.000000",
         v2[] = "a b", v3[] = "", v4[] = "x:y";
    char* one[] = {v1};
    char* two[] = {v2};
    char* three[] = {v3, v4, v2};
    // A null keyword ends the array. The entries cover an empty value, a value holding a colon, a
    // keyword used twice and a keyword without values. The strings are local arrays, so this
    // header must not go to FreeHeader.
    HeaderEntry header[] = {
        {k1, 1, one}, {k2, 1, two}, {k3, 3, three}, {k2, 0, nullptr}, {nullptr, 0, nullptr}};
    // With a count of 0, a null list and an empty list are different things, and the loop below
    // requires the difference to be kept.
    header[3].values = rng() % 2 ? nullptr : three;
    ASSERT_EQ(WriteTierAndHeader(path.c_str(), t.get(), header), 1);
    Segment* back = nullptr;
    HeaderEntry* h = nullptr;
    ASSERT_EQ(ReadTierAndHeader(path.c_str(), &back, &h), 1) << ErrorString;
    Tier back_tier(back);
    Header back_header(h);
    ASSERT_EQ(segments_of(back), segments_of(t.get()));
    int i = 0;
    for (; h[i].keyword != nullptr; ++i) {
      ASSERT_STREQ(h[i].keyword, header[i].keyword);
      ASSERT_EQ(h[i].values == nullptr, header[i].values == nullptr);
      if (h[i].values == nullptr) continue;
      ASSERT_EQ(h[i].count, header[i].count);
      for (int j = 0; j < h[i].count; ++j) ASSERT_STREQ(h[i].values[j], header[i].values[j]);
    }
    // Counts the entries read back, so that a header cut short can't pass just because the loop
    // ended early.
    ASSERT_EQ(i, 4);
  }
}

TEST(Tier, FindsSegments) {
  Tier empty(NewTier());
  // The head itself is the answer when no segment starts at or before the frame, so an insertion
  // always has a node to follow. The other two searches return null on an empty tier.
  EXPECT_EQ(FindSegment(empty.get(), 5), empty.get());
  EXPECT_EQ(FindLastSegment(empty.get()), nullptr);
  EXPECT_EQ(FindNearestSegment(empty.get(), 5), nullptr);
  EXPECT_EQ(TierHead(nullptr), nullptr);

  Tier t = tier_of({{0, 9, "a"}, {10, 19, "b"}, {20, 29, "c"}});
  Segment* a = t->sl_next;
  Segment* b = a->sl_next;
  Segment* c = b->sl_next;
  struct Case {
    int frame;
    Segment* found;
  };
  // The search goes by first frame alone: frame 1000 finds the last segment although that one ends
  // at 29.
  for (const Case& k :
       {Case{-1, t.get()}, Case{0, a}, Case{9, a}, Case{10, b}, Case{25, c}, Case{1000, c}}) {
    EXPECT_EQ(FindSegment(t.get(), k.frame), k.found) << k.frame;
  }
  EXPECT_EQ(FindLastSegment(t.get()), c);
  for (Segment* s : {t.get(), a, b, c}) EXPECT_EQ(TierHead(s), t.get());
}

TEST(Tier, FindsTheNearestBoundary) {
  struct Case {
    const char* name;
    std::vector<Seg> segments;
    int frame;
    int found;  // index of the segment, -1 for none
  };
  // Both ends of a segment count as boundaries. Frame 24 is 6 from the start at 30 and 14 from the
  // end at 10, so the second segment wins, and for frame 16 the distances are reversed. Frame 150
  // is 50 from each of three boundaries and goes to the segment around it. In the last case the
  // distance is 4294967295, which does not fit an int.
  const Case cases[] = {
      {"exact tie goes to the later segment", {{0, 100, "a"}, {100, 200, "b"}}, 100, 1},
      {"inside wins over the far side", {{0, 100, "a"}, {100, 200, "b"}}, 150, 1},
      {"past the only segment", {{0, 100, "a"}}, 120, 0},
      {"before the first segment", {{50, 100, "a"}, {150, 200, "b"}}, 10, 0},
      {"too far away", {{0, 100, "a"}}, 2000000, -1},
      {"nearest start", {{0, 10, "a"}, {30, 40, "b"}}, 24, 1},
      {"nearest end", {{0, 10, "a"}, {30, 40, "b"}}, 16, 0},
      {"far frames do not overflow", {{INT_MIN, INT_MIN, "a"}}, INT_MAX, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tier t = tier_of(c.segments);
    std::vector<Segment*> nodes;
    for (Segment* s = t->sl_next; s != nullptr; s = s->sl_next) nodes.push_back(s);
    EXPECT_EQ(FindNearestSegment(t.get(), c.frame), c.found < 0 ? nullptr : nodes[c.found]);
  }
}

TEST(Tier, EditsSegments) {
  Tier t = tier_of({{0, 9, "a"}, {10, 19, "b"}, {20, 29, "c"}});
  // Removes the middle segment, so the walk that follows checks that its two neighbours are linked
  // to each other in both directions.
  DeleteSegment(t->sl_next->sl_next);
  EXPECT_EQ(segments_of(t.get()), (std::vector<Seg>{{0, 9, "a"}, {20, 29, "c"}}));
  DeleteSegment(FindLastSegment(t.get()));
  EXPECT_EQ(segments_of(t.get()), (std::vector<Seg>{{0, 9, "a"}}));
  ASSERT_EQ(LabelSegment(t->sl_next, "renamed"), 1);
  EXPECT_EQ(segments_of(t.get()), (std::vector<Seg>{{0, 9, "renamed"}}));
  // The new text is the very string being replaced, so it has to be copied before the old one is
  // released.
  ASSERT_EQ(LabelSegment(t->sl_next, t->sl_next->sl_label), 1);  // its own label
  EXPECT_EQ(segments_of(t.get()), (std::vector<Seg>{{0, 9, "renamed"}}));
  DeleteSegment(t->sl_next);
  EXPECT_EQ(t->sl_next, nullptr);
}

TEST(Tier, AllocationFailuresLeaveNothingBehind) {
  Tier t = tier_of({{0, 9, "a"}, {20, 29, "c"}});
  // A new segment takes two allocations, and whichever of them fails, the tier must come out with
  // its old segments only.
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    ErrorString = nullptr;
    FailNthAllocation fail(n);
    EXPECT_EQ(AddSegment(t.get(), 10, 19, "b"), -1);
    EXPECT_EQ(alloc_failure::live, 0);
    EXPECT_STREQ(ErrorString, "malloc failed");
  }
  EXPECT_EQ(segments_of(t.get()), (std::vector<Seg>{{0, 9, "a"}, {20, 29, "c"}}));
  {
    FailNthAllocation fail(1);
    EXPECT_EQ(LabelSegment(t->sl_next, "new"), -1);
  }
  // A failed relabelling keeps the old label instead of leaving the segment without one.
  EXPECT_STREQ(t->sl_next->sl_label, "a");

  Folder folder;
  // The header includes a list between Begin and End, and the segments are out of order, so the
  // failures also fall in the less simple paths of the reader.
  const std::string path =
      folder.file("a.vavo",
                  "MillisecondsPerFrame: 1.0\nlabels\nBegin\nx\nEnd\nEND OF HEADER\n"
                  "0 1 a\n2 3 b\n1 2 c\n");
  std::vector<std::string> texts;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Bounds the search for the first run that succeeds, so a reader that kept failing would end
    // the test instead of looping forever.
    ASSERT_LT(n, 100);
    Segment* read = nullptr;
    HeaderEntry* h = nullptr;
    int result = 0;
    long left = 0;
    {
      FailNthAllocation fail(n);
      result = ReadTierAndHeader(path.c_str(), &read, &h);
      // The live count is read while the guard is still in place, and the assertions wait until
      // its block has ended.
      left = alloc_failure::live;
    }
    if (result == 1) {
      FreeTier(read);
      FreeHeader(h);
      break;
    }
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(left, 0);
    ASSERT_NE(ErrorString, nullptr);
    texts.push_back(ErrorString);
  }
  // The failed malloc leaves errno alone, so each step's own text shows: the header, the empty
  // tier, a segment.
  for (const char* expected : {"Not a Vavo file", "not a vavo file", "malloc failed"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }
}

}  // namespace
