// The label formats library: exact decimal times, rounding to grids, the TextGrid reader's
// tolerances and choices, label cleaning, and the tier built for vavo files.
#include "labformats.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "temp_folder.h"

using labformats::Error;
using labformats::Grid;
using labformats::Span;

namespace {

// Puts the long-form header in front of tier text made elsewhere. The tier count is written as
// given, not counted from the text, so a caller must keep the two in step.
std::string long_grid(const std::string& tiers_text, int tiers) {
  return "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\nxmin = 0\nxmax = 1\n"
         "tiers? <exists>\nsize = " +
         std::to_string(tiers) + "\nitem []:\n" + tiers_text;
}

// Span times are in ticks and are written as seconds, so an end of 10 becomes 0.000001. Labels go
// between the quotes unchanged: a label holding a quote would have to arrive already doubled.
std::string interval_tier(const std::string& name, const std::vector<Span>& spans) {
  std::string s =
      "  item []:\n    class = \"IntervalTier\"\n    name = \"" + name +
      "\"\n    xmin = 0\n    xmax = 1\n    intervals: size = " + std::to_string(spans.size()) +
      "\n";
  for (const Span& x : spans)
    s += "    intervals [1]:\n      xmin = " + labformats::SecondsText(x.start) +
         "\n      xmax = " + labformats::SecondsText(x.end) + "\n      text = \"" + x.label +
         "\"\n";
  return s;
}

// Puts a semicolon after each label, so that one string comparison covers the number of spans,
// their order and their text: labels a and b give "a;b;".
std::string labels_of(const labformats::Utterance& u) {
  std::string s;
  for (const Span& x : u.spans) s += x.label + ";";
  return s;
}

}  // namespace

TEST(Labformats, ParseDecimalRoundsTheTextOnceHalfUp) {
  // The shift is the power of ten the text is multiplied by before the one rounding. With 7 the
  // result is in ticks of 100 nanoseconds, so 0.015 gives 150000; with 0 it is a whole number as
  // written.
  struct Case {
    const char* text;
    int shift;
    bool ok;
    std::int64_t value;
  };
  // The last case is barely out of range: with shift 1 it becomes 4611686018427387910, six more
  // than 2 to the power 62. The halfway cases show that a half rounds towards plus infinity, so
  // -0.5 ticks gives 0 while -0.6 gives -1.
  const Case cases[] = {
      {"0.015", 7, true, 150000},  // 0.01499999... as a double
      {"17.255000000000003", 7, true, 172550000},
      {"0.00000005", 7, true, 1},  // half a tick goes up
      {"0.000000049999", 7, true, 0},
      {"-0.00000005", 7, true, 0},  // and up is towards zero below zero
      {"-0.00000006", 7, true, -1},
      {"1e-3", 7, true, 10000},
      {"2.5E+1", 0, true, 25},
      {".5", 1, true, 5},
      {"+3", 0, true, 3},
      {"0", 7, true, 0},
      {"000.000", 7, true, 0},
      {"1.2.3", 7, false, 0},
      {"", 7, false, 0},
      {"-", 7, false, 0},
      {"1e", 7, false, 0},
      {"nan", 7, false, 0},
      {"12x", 0, false, 0},
      {"1e30", 7, false, 0},  // beyond 62 bits
      {"461168601842738791", 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The value is compared only after a success, so the test sets no rule for what a refused text
    // leaves in v.
    std::int64_t v = -99;
    EXPECT_EQ(labformats::ParseDecimal(c.text, c.shift, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(Labformats, GridRoundingAndSecondsText) {
  // A grid is the length of one frame in ticks, kept as a fraction. A millisecond is 10000 ticks
  // over 1; a sample at 44100 Hz is 10000000 over 44100, about 226.76 ticks, which no whole number
  // could hold.
  const Grid ms{labformats::kTicksPerMillisecond, 1};
  EXPECT_EQ(labformats::ToGrid(5000, ms), 1);  // half a frame goes up
  EXPECT_EQ(labformats::ToGrid(4999, ms), 0);
  EXPECT_EQ(labformats::ToGrid(-5000, ms), 0);  // up, not away from zero
  EXPECT_EQ(labformats::ToGrid(-5001, ms), -1);
  const Grid sample44k{labformats::kTicksPerSecond, 44100};
  // Frame 12345 lies at tick 2799319.73. Rounding that to a whole tick moves it by less than one,
  // far under half a frame, so the way back finds the same frame.
  EXPECT_EQ(labformats::ToGrid(labformats::FromGrid(12345, sample44k), sample44k), 12345);
  EXPECT_EQ(labformats::SecondsText(0), "0");
  EXPECT_EQ(labformats::SecondsText(172550000), "17.255");
  EXPECT_EQ(labformats::SecondsText(-12500000), "-1.25");
  EXPECT_EQ(labformats::SecondsText(1), "0.0000001");
  Grid g;
  ASSERT_TRUE(labformats::FrameGrid("1.000000", &g));
  // The text is in milliseconds per frame. The quotient is compared because one frame length can
  // be written as several fractions. At 0.0625 ms a frame is 625 ticks, so 16 of them make 10000.
  EXPECT_EQ(g.numerator / g.denominator, 10000);
  ASSERT_TRUE(labformats::FrameGrid("0.0625", &g));
  EXPECT_EQ(labformats::FromGrid(16, g), 10000);
  EXPECT_FALSE(labformats::FrameGrid("0", &g));
  EXPECT_FALSE(labformats::FrameGrid("-1", &g));
  EXPECT_FALSE(labformats::FrameGrid("x", &g));
}

TEST(Labformats, SharedBoundariesStayShared) {
  // Random boundaries on a fine grid, rounded to coarser ones: every segment still starts where
  // the one before it ended, and none runs backwards.
  std::mt19937 random(7);
  // The third and the last grid have the same frame of 625 ticks, once as an unreduced fraction
  // and once over 1. The 44100 Hz grid is the one whose frame is not a whole number of ticks.
  const Grid grids[] = {{10000, 1}, {30000, 1}, {10000000, 16000}, {10000000, 44100}, {625, 1}};
  for (const Grid& g : grids) {
    std::vector<Span> spans;
    std::int64_t at = 0;
    for (int i = 0; i < 2000; ++i) {
      // Steps run from 0 to 39999 ticks, so a span can be empty at the start or shrink to nothing
      // on the 30000-tick grid. That is why a start equal to its end is accepted below.
      const std::int64_t next = at + static_cast<std::int64_t>(random() % 40000);
      spans.push_back({at, next, "x"});
      at = next;
    }
    labformats::CleanNotes notes;
    Segment* tier = labformats::MakeTier(spans, g, &notes);
    ASSERT_NE(tier, nullptr);
    int count = 0;
    // The walk begins at sl_next because the node MakeTier returns is the head of the list and not
    // one of the 2000 segments. The caller owns the list and frees it through the head.
    for (const Segment* s = tier->sl_next; s != nullptr; s = s->sl_next, ++count) {
      EXPECT_LE(s->sl_start, s->sl_end);
      if (s->sl_next != nullptr) {
        EXPECT_EQ(s->sl_end, s->sl_next->sl_start);
      }
    }
    EXPECT_EQ(count, 2000);
    FreeTier(tier);
  }
}

TEST(Labformats, TierKeepsOrderOfEqualStarts) {
  // Here b and c have no length and share their start with d, so the start time alone cannot order
  // them; they must come out as they went in.
  const std::vector<Span> spans = {
      {0, 10000, "a"}, {10000, 10000, "b"}, {10000, 10000, "c"}, {10000, 20000, "d"}};
  labformats::CleanNotes notes;
  Segment* tier = labformats::MakeTier(spans, Grid{10000, 1}, &notes);
  std::string order;
  for (const Segment* s = tier->sl_next; s != nullptr; s = s->sl_next) order += s->sl_label;
  EXPECT_EQ(order, "abcd");
  FreeTier(tier);
  // 3 << 50 ticks is about 3.4e11 frames of a millisecond, far more than 32 bits hold, and
  // MakeTier throws instead of cutting the number down.
  EXPECT_THROW(labformats::MakeTier({{0, std::int64_t{3} << 50, "a"}}, Grid{10000, 1}, &notes),
               Error);
}

TEST(Labformats, TextGridTolerancesOfPraat) {
  struct Case {
    const char* name;
    std::string text;
    std::string labels;
  };
  // The short form carries bare values, so their order alone gives them meaning. In the second
  // case the 3 and 4 stand inside a comment; if they were read as numbers, every later value would
  // shift. A doubled quote stands for one quote, and a line break inside quotes stays in the
  // label.
  const Case cases[] = {
      {"short form",
       "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n0\n1\n<exists>\n1\n"
       "\"IntervalTier\"\n\"phones\"\n0\n1\n2\n0\n0.5\n\"a\"\n0.5\n1\n\"b\"\n",
       "a;b;"},
      {"comments and doubled quotes",
       "File type = \"ooTextFile\"  ! made by hand 3 4\nObject class = \"TextGrid\"\n"
       "0 1 <exists> 1 ! one tier\n\"IntervalTier\" \"x\" 0 1 2\n"
       "0 0.5 \"say \"\"hi\"\"\" 0.5 1 \"two\nlines\"\n",
       "say \"hi\";two\nlines;"},
      {"UTF-8 mark", "\xEF\xBB\xBF" + long_grid(interval_tier("p", {{0, 10, "\xC9\x99"}}), 1),
       "\xC9\x99;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels_of(labformats::ReadTextGrid(c.text, "")), c.labels);
  }
  // UTF-16 in both orders, from the same text.
  const std::string text = long_grid(interval_tier("p", {{0, 10, "\xC3\xA9\xF0\x9F\x98\x80"}}), 1);
  for (const bool big : {true, false}) {
    std::string bytes = big ? "\xFE\xFF" : "\xFF\xFE";
    std::u32string wide;
    // Decodes UTF-8 that is known to be valid. The lead byte gives the length n, and 0x3F >> (n -
    // 1) keeps its payload bits: C3 A9 gives 3, then 3 << 6 | 0x29, which is U+00E9.
    for (std::size_t i = 0; i < text.size();) {
      const unsigned char c = text[i];
      const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t v = n == 1 ? c : c & (0x3F >> (n - 1));
      for (int k = 1; k < n; ++k) v = v << 6 | (text[i + k] & 0x3F);
      wide.push_back(v);
      i += n;
    }
    auto put = [&](unsigned u) {
      bytes.push_back(static_cast<char>(big ? u >> 8 : u & 0xFF));
      bytes.push_back(static_cast<char>(big ? u & 0xFF : u >> 8));
    };
    for (const char32_t v : wide) {
      if (v < 0x10000) {
        put(v);
      } else {
        // Characters above U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose
        // upper ten bits give D83D and lower ten DE00.
        put(0xD800 + ((v - 0x10000) >> 10));
        put(0xDC00 + ((v - 0x10000) & 0x3FF));
      }
    }
    EXPECT_EQ(labels_of(labformats::ReadTextGrid(bytes, "")), "\xC3\xA9\xF0\x9F\x98\x80;");
  }
}

TEST(Labformats, TextGridTierChoice) {
  const std::string points =
      "  class = \"TextTier\"\n  name = \"bell\"\n  xmin = 0\n  xmax = 1\n  points: size = 1\n"
      "  points [1]:\n    number = 0.5\n    mark = \"ding\"\n";
  const std::string grid = long_grid(
      points + interval_tier("words", {{0, 5, "w"}}) + interval_tier("phones", {{0, 5, "p"}}), 3);
  // With no name asked for, phones wins over words although words comes earlier. Without a phones
  // tier the interval tier is taken and the point tier in front of it is passed over.
  EXPECT_EQ(labels_of(labformats::ReadTextGrid(grid, "")), "p;");
  EXPECT_EQ(labels_of(labformats::ReadTextGrid(grid, "words")), "w;");
  EXPECT_EQ(labformats::ReadTextGrid(grid, "words").tier_name, "words");
  const std::string no_phones = long_grid(points + interval_tier("words", {{0, 5, "w"}}), 2);
  EXPECT_EQ(labels_of(labformats::ReadTextGrid(no_phones, "")), "w;");
  struct Refusal {
    const char* name;
    std::string text;
    const char* tier;
    const char* message;
  };
  const Refusal refusals[] = {
      {"point tier", grid, "bell", "tier \"bell\" is a point tier"},
      {"no such tier", grid, "syllables", "no tier named \"syllables\""},
      {"only points", long_grid(points, 1), "", "no interval tier"},
      {"data after the last tier", long_grid(interval_tier("p", {}), 1) + "0 1 \"x\"\n", "",
       "more in the file than its 1 tiers: the number 0"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // The exception is caught by hand because its exact message matters; reaching the line after
    // the call means the text was accepted, which is a failure too.
    try {
      labformats::ReadTextGrid(r.text, r.tier);
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

TEST(Labformats, Utf8Problems) {
  struct Case {
    std::string text;
    std::size_t at;
  };
  // The expected position is the byte offset where the bad sequence begins, not the byte that
  // spoils it, so ab F4 90 80 80 gives 2. The text with a zero byte needs its length spelled out,
  // or the string would end at abc.
  const Case cases[] = {
      {"plain ascii text, longer than eight", std::string::npos},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::string::npos},
      {std::string("abc\0d", 5), 3},
      {"abcdefghij\xC0\xAF", 10},  // overlong slash
      {"\xED\xA0\x80", 0},         // a surrogate
      {"ab\xF4\x90\x80\x80", 2},   // above U+10FFFF
      {"\xE2\x82", 0},             // cut short
      {"\x80", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(labformats::Utf8Problem(c.text), c.at) << c.text;
}

TEST(Labformats, CleanSpans) {
  labformats::Utterance u;
  u.spans = {{20, 30, " two  words\t"}, {0, 10, "a"}, {10, 20, ""}, {30, 40, "x y"}};
  labformats::CleanNotes notes;
  // With the default options the spans are put in order of start, the empty label is dropped,
  // outer blanks go and an inner run of blanks becomes one underscore. Two labels held blanks,
  // hence the count of 2.
  std::vector<Span> out = labformats::CleanSpans(u, labformats::CleanOptions(), &notes);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].label, "a");
  EXPECT_EQ(out[1].label, "two_words");
  EXPECT_EQ(out[2].label, "x_y");
  EXPECT_EQ(notes.whitespace, 2);

  labformats::CleanOptions options;
  options.label_empty = true;
  options.empty_label = "sil";
  options.white = '+';
  out = labformats::CleanSpans(u, options, &notes);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].label, "sil");
  EXPECT_EQ(out[3].label, "x+y");

  labformats::Utterance overlap;
  overlap.spans = {{0, 10, "a"}, {5, 20, "b"}, {6, 8, "c"}};
  EXPECT_THROW(labformats::CleanSpans(overlap, labformats::CleanOptions(), &notes), Error);
  // Starts again from the defaults, so that the empty-label settings of the earlier pass do not
  // carry over, and uses fresh notes so that the two messages counted below come from this call
  // alone.
  options = labformats::CleanOptions();
  options.trim = true;
  labformats::CleanNotes trim_notes;
  out = labformats::CleanSpans(overlap, options, &trim_notes);
  ASSERT_EQ(out.size(), 2u);  // b now starts where a ends; c, inside b, is dropped
  EXPECT_EQ(out[1].start, 10);
  EXPECT_EQ(trim_notes.messages.size(), 2u);

  labformats::Utterance reversed;
  reversed.spans = {{10, 5, "a"}};
  EXPECT_THROW(labformats::CleanSpans(reversed, labformats::CleanOptions(), &notes), Error);
}

class LabformatsFiles : public TempFolderTest {};

TEST_F(LabformatsFiles, VavoKeepsItsFrameAndHeader) {
  const std::string path = write("a.vavo",
                                 "Speaker: x\nMillisecondsPerFrame: 10.0\nEND OF HEADER\n"
                                 "0 5 sil\n5 9\n");
  const labformats::Utterance u = labformats::ReadVavo(path.c_str());
  // A frame of 10 ms is 100000 ticks, so the line "5 9" spans 500000 to 900000. It has no third
  // field and receives a placeholder label instead of being refused.
  ASSERT_EQ(u.spans.size(), 2u);
  EXPECT_EQ(u.spans[1].start, 500000);
  EXPECT_EQ(u.spans[1].label, "<no label>");
  // The frame length is also kept as the text it was written in, so 10.0 does not turn into 10 or
  // 10.000000.
  EXPECT_EQ(u.frame_text, "10.0");
  ASSERT_EQ(u.header.size(), 2u);
  const std::string out = (dir_ / "b.vavo").string();
  labformats::CleanNotes notes;
  labformats::WriteVavo(out.c_str(), u.spans, u.frame, u.header, &notes);
  const labformats::Utterance back = labformats::ReadVavo(out.c_str());
  EXPECT_EQ(back.spans.size(), 2u);
  EXPECT_EQ(back.spans[1].end, 900000);
  EXPECT_THROW(labformats::ReadVavo((dir_ / "none.vavo").c_str()), Error);
}
