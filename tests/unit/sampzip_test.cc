#include "sampzip.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "errorstr.h"
#include "kernels.hh"

namespace {

using Bytes = std::vector<unsigned char>;
using Samples = std::vector<short>;

// Runs body once under every kernel this processor runs (SPEECHKIT_KERNEL set for its length).
template <typename Body>
void for_each_kernel(Body body) {
  for (speechkit::Kernel kernel : speechkit::RunnableKernels()) {
    SCOPED_TRACE(speechkit::KernelName(kernel));
    setenv(speechkit::kKernelVariable, speechkit::KernelName(kernel), 1);
    body();
    unsetenv(speechkit::kKernelVariable);
  }
}

const char kOverflow[] =
    "unpack_short_array_into_buffer:HEY! something seems wrong - ran out of space in buffer!! "
    "(just truncating)\n";

// A FILE over bytes held in memory; reading one back needs the bytes to outlive it.
struct MemoryOut {
  char* data = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&data, &size);
  ~MemoryOut() {
    if (fp) std::fclose(fp);
    std::free(data);
  }
  Bytes take() {
    std::fflush(fp);
    return Bytes(data, data + size);
  }
};

struct MemoryIn {
  Bytes bytes;
  FILE* fp;
  explicit MemoryIn(Bytes b) : bytes(std::move(b)) {
    // fmemopen refuses an empty buffer; /dev/null is the empty stream then.
    fp = bytes.empty() ? std::fopen("/dev/null", "rb") : fmemopen(bytes.data(), bytes.size(), "rb");
  }
  ~MemoryIn() { std::fclose(fp); }
};

Bytes compress(const Samples& s) {
  MemoryOut out;
  EXPECT_EQ(WriteShortpackedData(s.data(), static_cast<int>(s.size()), out.fp),
            static_cast<int>(s.size()));
  return out.take();
}

Samples decompress(const Bytes& b, int count) {
  MemoryIn in(b);
  Samples s(count);
  EXPECT_EQ(ReadShortpackedData(s.data(), count, in.fp), count);
  return s;
}

// The chunk headers (N, B) of a compressed stream.
std::vector<std::pair<int, int>> chunks_of(const Bytes& b) {
  std::vector<std::pair<int, int>> chunks;
  for (size_t p = 0; p + 1 < b.size();) {
    const int n = b[p], width = b[p + 1];
    chunks.emplace_back(n, width);
    p += 2 + 2 * ((n * (width + 1) + 15) / 16);
  }
  return chunks;
}

// ---- A plain reference encoder, written from the format's rules with no speed-ups ----

int ref_bits(short s) {
  int m = s < 0 ? -static_cast<int>(s) : s;
  m &= 0x7fff;
  int bits = 0;
  for (int b = 14; b >= 0; --b)
    if (m & (1 << b)) {
      bits = b + 1;
      break;
    }
  return bits;
}

struct RefFinder {
  const Samples& s;
  int start;
  std::vector<int> cache;
  int bits(int i) {
    if (cache[i - start] < 0) cache[i - start] = ref_bits(s[i]);
    return cache[i - start];
  }
  bool fewer(int n, int cur, int i, int limit) {
    int m = n;
    const int bound = std::min(limit, i + 16);
    for (int j = i + 1; j < bound; ++j) {
      m = std::max(m, bits(j));
      if (cur - m <= 0) return false;
      if ((j - i) * (cur - m) > 16) {
        for (int k = i + 1; k <= j; ++k)
          if (fewer(bits(k), m, k, limit)) return false;
        return true;
      }
    }
    return false;
  }
  static bool more(int n, int cur, int len) {
    auto w = [len](int x) { return (len * x + 15) / 16; };
    return w(cur) + 1 < w(n);
  }
  int next(int end, int* width) {
    cache.assign(256, -1);
    const int limit = end - start <= 255 ? end : start + 255;
    int cur = 0;
    for (int i = start; i < limit; ++i) {
      const int n = bits(i);
      if (n > cur) {
        if (i == start)
          cur = n;
        else if (more(n, cur, i - start))
          return *width = cur, i - start;
        else
          cur = n;
      } else if (n < cur && fewer(n, cur, i, limit)) {
        return *width = cur, i - start;
      }
    }
    return *width = cur, limit - start;
  }
};

Bytes ref_compress(const Samples& s) {
  Bytes out;
  for (int pos = 0; pos < static_cast<int>(s.size());) {
    RefFinder f{s, pos, {}};
    int width;
    const int len = f.next(static_cast<int>(s.size()), &width);
    const int words = (len * (width + 1) + 15) / 16;
    std::vector<uint16_t> w(words, 0);
    int bit = 0;  // bit index into the string, from the top of word 0
    auto put = [&](int v) {
      if (v) w[bit / 16] |= static_cast<uint16_t>(0x8000 >> (bit % 16));
      ++bit;
    };
    for (int k = 0; k < len; ++k) {
      const int v = s[pos + k];
      const int m = v < 0 ? -v : v;
      put(v < 0);
      for (int b = width - 1; b >= 0; --b) put((m >> b) & 1);
    }
    out.push_back(static_cast<unsigned char>(len));
    out.push_back(static_cast<unsigned char>(width));
    for (uint16_t x : w) out.push_back(x >> 8), out.push_back(x & 0xff);
    pos += len;
  }
  return out;
}

// ---- Test signals ----

// A speech-like signal: a voiced stretch of harmonics with a moving pitch and a syllable-rate
// envelope, then hiss, then near silence, repeated.
Samples speech_like(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  Samples s(count);
  double phase = 0;
  for (int i = 0; i < count; ++i) {
    const double t = i / 16000.0;
    const int part = (i / 4000) % 4;
    double v;
    if (part < 2) {
      const double f0 = 110 + 30 * std::sin(2 * M_PI * 1.3 * t);
      phase += 2 * M_PI * f0 / 16000.0;
      v = 0;
      for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
      v *= 6000 * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t));
    } else if (part == 2) {
      v = 900 * noise(rng);
    } else {
      v = 6 * noise(rng);
    }
    s[i] = static_cast<short>(std::clamp(std::lround(v), -32768l, 32767l));
  }
  return s;
}

// Sequences that sit on every boundary the format has: widths 0 and 15, -32768, chunk limits.
std::vector<std::pair<std::string, Samples>> edge_sequences() {
  std::vector<std::pair<std::string, Samples>> cases;
  cases.push_back({"extremes", {-32768, 32767, -32767, 0, 16384, -16384, 16383, 1, -1}});
  Samples alt;
  for (int i = 0; i < 600; ++i) alt.push_back(i % 2 ? -32768 : 32767);
  cases.push_back({"alternating extremes", alt});
  Samples zeros(255 * 3 + 1, 0);
  cases.push_back({"zeros across chunk limits", zeros});
  Samples min_run(300, -32768);
  cases.push_back({"runs of -32768", min_run});
  Samples steps;
  for (int w = 0; w <= 15; ++w)
    for (int k = 0; k < 17; ++k)
      steps.push_back(static_cast<short>(((1 << w) - 1) * (k % 2 ? -1 : 1)));
  for (int w = 15; w >= 0; --w)
    for (int k = 0; k < 5; ++k) steps.push_back(static_cast<short>((1 << w) >> 1));
  cases.push_back({"every width up and down", steps});
  std::mt19937 rng(7);
  Samples bursts;
  for (int i = 0; i < 5000; ++i) {
    const int w = std::uniform_int_distribution<int>(0, 15)(rng);
    const int len = std::uniform_int_distribution<int>(1, 40)(rng);
    for (int k = 0; k < len; ++k)
      bursts.push_back(
          static_cast<short>(std::uniform_int_distribution<int>(-(1 << w), (1 << w) - 1)(rng)));
  }
  cases.push_back({"random width bursts", bursts});
  // Widths found by searching for inputs that make the encoder's look-ahead nest deepest.
  const int deep[] = {15, 14, 9, 8,  10, 10, 13, 6, 10, 3, 11, 9,  8,  0, 9,  4,  7,  1,  7, 7,
                      6,  4,  3, 1,  0,  3,  0,  1, 15, 6, 8,  13, 11, 3, 7,  11, 9,  3,  2, 7,
                      6,  6,  2, 1,  4,  4,  2,  1, 2,  1, 1,  1,  2,  1, 1,  2,  15, 1,  7, 10,
                      13, 10, 4, 11, 5,  7,  9,  9, 6,  0, 1,  2,  7,  6, 1,  1,  3,  1,  2, 5,
                      2,  5,  2, 5,  15, 1,  2,  9, 0,  0, 0,  15, 6,  8, 13, 5,  3,  11, 2, 3,
                      7,  9,  2, 7,  2,  2,  7,  1, 6,  3, 0,  4,  1,  4, 2,  2,  15, 4,  9, 11};
  Samples nested;
  for (int r = 0; r < 3; ++r)
    for (int w : deep)
      nested.push_back(static_cast<short>(w ? ((1 << w) - 1) * (r % 2 ? -1 : 1) : 0));
  cases.push_back({"deeply nested look-ahead", nested});
  Samples full(4000);
  for (short& v : full)
    v = static_cast<short>(std::uniform_int_distribution<int>(-32768, 32767)(rng));
  cases.push_back({"uniform noise", full});
  return cases;
}

Samples runs(std::initializer_list<std::pair<int, short>> parts) {
  Samples s;
  for (auto [n, v] : parts) s.insert(s.end(), n, v);
  return s;
}

TEST(Sampzip, SmallInputsGiveTheFormatsBytes) {
  struct Case {
    const char* name;
    Samples samples;
    Bytes bytes;
  };
  Bytes zeros256 = {0xff, 0x00};
  zeros256.resize(2 + 32, 0);
  zeros256.insert(zeros256.end(), {0x01, 0x00, 0x00, 0x00});
  const Case cases[] = {
      {"5", {5}, {0x01, 0x03, 0x50, 0x00}},
      {"-1", {-1}, {0x01, 0x01, 0xc0, 0x00}},
      {"-32768", {-32768}, {0x01, 0x00, 0x80, 0x00}},
      {"32767", {32767}, {0x01, 0x0f, 0x7f, 0xff}},
      {"0 3 -3", {0, 3, -3}, {0x03, 0x02, 0x0f, 0x80}},
      {"256 zeros", Samples(256, 0), zeros256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = compress(c.samples);
    EXPECT_EQ(b, c.bytes);
    EXPECT_EQ(decompress(b, static_cast<int>(c.samples.size())), c.samples);
  }
}

TEST(Sampzip, ChunksFollowTheCostOfWidth) {
  struct Case {
    const char* name;
    Samples samples;
    std::vector<std::pair<int, int>> chunks;
  };
  const Case cases[] = {
      {"wide then narrow", runs({{20, 1000}, {20, 1}}), {{20, 10}, {20, 1}}},
      {"narrow then wide", runs({{20, 1}, {20, 1000}}), {{20, 1}, {20, 10}}},
      {"one narrow, one wide", {1, 1000}, {{2, 10}}},
      {"long run", Samples(600, 7), {{255, 3}, {255, 3}, {90, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = compress(c.samples);
    EXPECT_EQ(chunks_of(b), c.chunks);
    EXPECT_EQ(decompress(b, static_cast<int>(c.samples.size())), c.samples);
  }
}

// The encoder's speed-ups must not move a single chunk boundary or bit.
TEST(Sampzip, EncoderMatchesThePlainReference) {
  auto cases = edge_sequences();
  cases.push_back({"speech-like", speech_like(40000, 1)});
  std::mt19937 rng(11);
  for (int r = 0; r < 40; ++r) {
    Samples s(std::uniform_int_distribution<int>(1, 3000)(rng));
    const int top = std::uniform_int_distribution<int>(0, 15)(rng);
    for (short& v : s) {
      const int w = std::uniform_int_distribution<int>(0, top)(rng);
      v = static_cast<short>(std::uniform_int_distribution<int>(-(1 << w), (1 << w) - 1)(rng));
    }
    cases.push_back({"random " + std::to_string(r), s});
  }
  // Widths that wander up and down in short runs, where chunk decisions are closest.
  for (int r = 0; r < 60; ++r) {
    Samples s;
    int w = std::uniform_int_distribution<int>(0, 15)(rng);
    while (s.size() < 1500) {
      w = std::clamp(w + std::uniform_int_distribution<int>(-4, 4)(rng), 0, 15);
      const int len = std::uniform_int_distribution<int>(1, 12)(rng);
      for (int k = 0; k < len; ++k) {
        const int top = (1 << w) - 1;
        const int m = w == 0 ? 0 : std::uniform_int_distribution<int>((top + 1) / 2, top)(rng);
        s.push_back(static_cast<short>(std::uniform_int_distribution<int>(0, 1)(rng) ? -m : m));
      }
    }
    cases.push_back({"wandering widths " + std::to_string(r), s});
  }
  // Full-width samples among very narrow ones, and short drops below a steady width: the
  // fewer-bits look-ahead decides almost every position and nests deepest.
  for (int r = 0; r < 80; ++r) {
    Samples s(std::uniform_int_distribution<int>(1, 700)(rng));
    const int base = std::uniform_int_distribution<int>(5, 15)(rng);
    for (short& v : s) {
      const int w = r % 2 ? (rng() % 2 ? 15 : static_cast<int>(rng() % 4))
                          : (rng() % 3 ? base - static_cast<int>(rng() % 6) : base);
      const int top = (1 << w) - 1;
      const int m = w == 0 ? 0 : std::uniform_int_distribution<int>((top + 1) / 2, top)(rng);
      v = static_cast<short>(rng() % 2 ? -m : m);
    }
    cases.push_back({"narrow against wide " + std::to_string(r), s});
  }
  for_each_kernel([&] {
    for (const auto& [name, s] : cases) {
      SCOPED_TRACE(name);
      const Bytes b = compress(s);
      EXPECT_EQ(b, ref_compress(s));
      EXPECT_EQ(decompress(b, static_cast<int>(s.size())), s);
    }
  });
}

TEST(Sampzip, SpeechCompressesAndComesBackWhole) {
  const Samples s = speech_like(160000, 3);
  const Bytes b = compress(s);
  EXPECT_LT(b.size(), s.size() * 2 * 9 / 10);
  EXPECT_EQ(decompress(b, static_cast<int>(s.size())), s);
}

TEST(Sampzip, NothingToWriteWritesNothing) {
  MemoryOut out;
  const short one = 1;
  EXPECT_EQ(WriteShortpackedData(&one, 0, out.fp), 0);
  EXPECT_EQ(WriteShortpackedData(&one, -3, out.fp), 0);
  EXPECT_TRUE(out.take().empty());
}

// Reading stops with a clear text wherever the stream and the wanted count disagree; samples
// decoded before the trouble stay stored.
TEST(Sampzip, ReadingReportsStreamsThatDoNotFit) {
  const Bytes two = compress(runs({{20, 1000}, {20, 1}}));  // chunks of 20 and 20
  struct Case {
    const char* name;
    Bytes bytes;
    int count;
    const char* error;
    int stored;  // leading samples that must already be in place
  };
  Bytes cut = two;
  cut.resize(2 + 10);  // inside the first chunk's 26 words
  Bytes empty_chunk = {0x00, 0x05};
  Bytes wide = {0x01, 0x10, 0x00, 0x00, 0x00, 0x00};
  Bytes header_only = {0x03};
  const Case cases[] = {
      {"count ends inside a chunk", two, 30, kOverflow, 30},
      {"stream ends early", two, 50, "read_shortpack_chunk_from_file read 0", 40},
      {"chunk of no samples", empty_chunk, 1, "read_shortpack_chunk_from_file read 0", 0},
      {"lone count byte", header_only, 1, "read_shortpack_chunk_from_file read 0", 0},
      {"words cut short", cut, 20, "fread failed", 0},
      {"width above 15", wide, 1, "shortpack chunk width above 15", 0},
  };
  const Samples expected = runs({{20, 1000}, {20, 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryIn in(c.bytes);
    Samples got(c.count + 8, 77);
    ErrorString = nullptr;
    EXPECT_EQ(ReadShortpackedData(got.data(), c.count, in.fp), -1);
    EXPECT_STREQ(ErrorString, c.error);
    for (int i = 0; i < c.stored; ++i) ASSERT_EQ(got[i], expected[i]) << i;
    for (int i = c.count; i < c.count + 8; ++i) ASSERT_EQ(got[i], 77) << "wrote past the count";
  }
}

// Raw sample files, as the stream routines see them.
Bytes raw_bytes(const Samples& s, bool little_endian) {
  Bytes b;
  for (short v : s) {
    const auto u = static_cast<uint16_t>(v);
    if (little_endian)
      b.push_back(u & 0xff), b.push_back(u >> 8);
    else
      b.push_back(u >> 8), b.push_back(u & 0xff);
  }
  return b;
}

Bytes file_to_file(int (*routine)(FILE*, FILE*, int), const Bytes& input, int flag,
                   int expected_result = 1) {
  MemoryIn in(input);
  MemoryOut out;
  EXPECT_EQ(routine(in.fp, out.fp, flag), expected_result);
  return out.take();
}

TEST(Sampzip, FileRoutinesMatchTheMemoryRoutines) {
  auto cases = edge_sequences();
  cases.push_back({"speech-like", speech_like(50000, 5)});
  cases.push_back({"one sample", {-5}});
  cases.push_back({"exactly one ring", speech_like(512, 9)});
  for_each_kernel([&] {
    for (const auto& [name, s] : cases) {
      SCOPED_TRACE(name);
      const Bytes packed = ref_compress(s);
      // Flag 1 marks little-endian raw samples, 0 big-endian: either way the same chunks.
      EXPECT_EQ(file_to_file(WriteShortpackReadingFromFile, raw_bytes(s, true), 1), packed);
      EXPECT_EQ(file_to_file(WriteShortpackReadingFromFile, raw_bytes(s, false), 0), packed);
      EXPECT_EQ(file_to_file(ReadShortpackWritingToFile, packed, 1), raw_bytes(s, true));
      EXPECT_EQ(file_to_file(ReadShortpackWritingToFile, packed, 0), raw_bytes(s, false));
    }
  });
}

// A raw input that cannot be read (here a directory) is a failure by the error rule, not the
// end of the input: nothing is reported as compressed.
TEST(Sampzip, RawReadErrorsFailTheFileEncoder) {
  char folder[] = "/tmp/sampzip_test_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  FILE* dir = std::fopen(folder, "r");
  ASSERT_NE(dir, nullptr);
  for_each_kernel([&] {
    MemoryOut out;
    ErrorString = nullptr;
    EXPECT_EQ(WriteShortpackReadingFromFile(dir, out.fp, 1), -1);
    EXPECT_STREQ(ErrorString, "Is a directory");
    EXPECT_TRUE(out.take().empty());
  });
  std::fclose(dir);
  rmdir(folder);
}

// SPEECHKIT_KERNEL naming no kernel, or one the processor lacks, fails every routine cleanly.
TEST(Sampzip, AKernelThatCannotRunIsAFailure) {
  std::vector<std::pair<const char*, const char*>> cases = {
      {"sse9", "SPEECHKIT_KERNEL names no kernel (portable, avx2, avx512)"}};
  if (!speechkit::KernelRuns(speechkit::Kernel::kAvx512))
    cases.push_back({"avx512", "SPEECHKIT_KERNEL names a kernel this processor cannot run"});
  const short one = 1;
  for (const auto& [name, text] : cases) {
    setenv(speechkit::kKernelVariable, name, 1);
    MemoryOut out;
    EXPECT_EQ(WriteShortpackedData(&one, 1, out.fp), -1);
    EXPECT_STREQ(ErrorString, text);
    MemoryIn in(Bytes{0x01, 0x03, 0x50, 0x00});
    short back = 0;
    EXPECT_EQ(ReadShortpackedData(&back, 1, in.fp), -1);
    EXPECT_EQ(file_to_file(WriteShortpackReadingFromFile, {1, 0}, 1, -1), Bytes{});
    EXPECT_EQ(file_to_file(ReadShortpackWritingToFile, {0x01, 0x03, 0x50, 0x00}, 1, -1), Bytes{});
    unsetenv(speechkit::kKernelVariable);
  }
}

TEST(Sampzip, FileRoundTripsKeepEveryByte) {
  Bytes raw = raw_bytes(speech_like(3001, 4), true);
  raw.push_back(0x5a);  // an odd last byte is not a sample
  const Bytes packed = file_to_file(WriteShortpackReadingFromFile, raw, 1);
  Bytes back = file_to_file(ReadShortpackWritingToFile, packed, 1);
  raw.pop_back();
  EXPECT_EQ(back, raw);
  // Decoding with the other order flag swaps every sample's two bytes.
  Bytes swapped = file_to_file(ReadShortpackWritingToFile, packed, 0);
  ASSERT_EQ(swapped.size(), raw.size());
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    ASSERT_EQ(swapped[i], raw[i + 1]);
    ASSERT_EQ(swapped[i + 1], raw[i]);
  }
  // A flag that is neither order leaves the host's order alone.
  EXPECT_EQ(file_to_file(WriteShortpackReadingFromFile, raw, 2), packed);
}

TEST(Sampzip, EmptyStreamsGiveEmptyStreams) {
  EXPECT_TRUE(file_to_file(WriteShortpackReadingFromFile, {}, 1).empty());
  EXPECT_TRUE(file_to_file(ReadShortpackWritingToFile, {}, 1).empty());
  EXPECT_TRUE(file_to_file(WriteShortpackReadingFromFile, {0x12}, 1).empty());
}

TEST(Sampzip, FileDecoderStopsAtBadChunks) {
  Bytes packed = compress(speech_like(2000, 6));
  const auto chunks = chunks_of(packed);
  ASSERT_GT(chunks.size(), 1u);
  Bytes cut = packed;
  cut.resize(cut.size() - 1);
  ErrorString = nullptr;
  const Bytes out = file_to_file(ReadShortpackWritingToFile, cut, 1, -1);
  EXPECT_STREQ(ErrorString, "fread failed");
  EXPECT_EQ(out.size(), 2 * (2000 - static_cast<size_t>(chunks.back().first)));

  Bytes wide = {0x02, 0x1f, 0xff, 0xff};
  ErrorString = nullptr;
  EXPECT_TRUE(file_to_file(ReadShortpackWritingToFile, wide, 1, -1).empty());
  EXPECT_STREQ(ErrorString, "shortpack chunk width above 15");

  // An empty chunk ends the stream like its end does.
  Bytes stop = compress({1, 2, 3});
  stop.insert(stop.end(), {0x00, 0x04, 0x01, 0x03, 0x50, 0x00});
  EXPECT_EQ(file_to_file(ReadShortpackWritingToFile, stop, 1), raw_bytes({1, 2, 3}, true));
}

// A stream that takes `room` bytes and then refuses more without a system error, so that the
// fixed texts show: the failing byte in a chunk's header is an "fputc" failure, in its words an
// "fwrite" failure. The bytes before it are out.
struct LimitedOut {
  Bytes taken;
  size_t room;
  static ssize_t write(void* self, const char* data, size_t size) {
    auto* out = static_cast<LimitedOut*>(self);
    const size_t n = std::min(size, out->room - out->taken.size());
    if (n == 0) return -1;
    out->taken.insert(out->taken.end(), data, data + n);
    return static_cast<ssize_t>(n);
  }
};

TEST(Sampzip, WriteFailuresNameTheirPlaceInTheChunk) {
  const Samples s = runs({{20, 1000}, {20, 1}});  // chunks of 2 + 28 and 2 + 6 bytes
  const Bytes packed = compress(s);
  ASSERT_EQ(packed.size(), 38u);
  struct Case {
    size_t room;
    const char* error;
  };
  const Case cases[] = {{1, "fputc failed"},  {2, "fwrite failed"}, {29, "fwrite failed"},
                        {30, "fputc failed"}, {31, "fputc failed"}, {32, "fwrite failed"},
                        {37, "fwrite failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    for (bool stream_routine : {false, true}) {
      LimitedOut sink{{}, c.room};
      FILE* out = fopencookie(&sink, "w", {nullptr, LimitedOut::write, nullptr, nullptr});
      std::setvbuf(out, nullptr, _IONBF, 0);
      ErrorString = nullptr;
      if (stream_routine) {
        MemoryIn raw(raw_bytes(s, true));
        EXPECT_EQ(WriteShortpackReadingFromFile(raw.fp, out, 1), -1);
      } else {
        EXPECT_EQ(WriteShortpackedData(s.data(), static_cast<int>(s.size()), out), -1);
      }
      EXPECT_STREQ(ErrorString, c.error);
      EXPECT_EQ(sink.taken, Bytes(packed.begin(), packed.begin() + c.room));
      std::fclose(out);
    }
  }
}

// Chunk by chunk through the stream's own calls, as a plain writer does it: N and B with
// fputc, then the words with fwrite until all are out. 1, or -1 at the first refused call.
int write_chunk_by_chunk(const Bytes& packed, FILE* out) {
  for (size_t p = 0; p < packed.size();) {
    const size_t words = 2 * ((packed[p] * (packed[p + 1] + 1) + 15) / 16);
    if (std::fputc(packed[p], out) == EOF || std::fputc(packed[p + 1], out) == EOF) return -1;
    for (size_t done = 0; done < words;) {
      const size_t n = std::fwrite(&packed[p + 2 + done], 1, words - done, out);
      if (n == 0) return -1;
      done += n;
    }
    p += 2 + words;
  }
  return 1;
}

// However the output stream buffers, a refused write leaves the bytes a chunk-by-chunk writer
// leaves, and fails where that writer sees a refused call or finds the stream in error (a
// stream may take bytes it then cannot write, and say so only through its error flag).
TEST(Sampzip, WriteFailuresLeaveWhatChunkByChunkWritingLeaves) {
  const Samples s = speech_like(3000, 12);
  const Bytes packed = compress(s);
  for (int buffer : {0, 100, 4096}) {
    for (size_t room = 1; room <= packed.size(); room += 7) {
      SCOPED_TRACE(testing::Message() << "buffer " << buffer << ", room " << room);
      for (bool stream_routine : {false, true}) {
        LimitedOut plain_sink{{}, room}, sink{{}, room};
        std::vector<char> plain_buffer(buffer + 1), our_buffer(buffer + 1);
        FILE* plain = fopencookie(&plain_sink, "w", {nullptr, LimitedOut::write, nullptr, nullptr});
        FILE* out = fopencookie(&sink, "w", {nullptr, LimitedOut::write, nullptr, nullptr});
        std::setvbuf(plain, plain_buffer.data(), buffer ? _IOFBF : _IONBF, buffer);
        std::setvbuf(out, our_buffer.data(), buffer ? _IOFBF : _IONBF, buffer);
        const int plain_result =
            write_chunk_by_chunk(packed, plain) < 0 || std::ferror(plain) ? -1 : 1;
        if (stream_routine) {
          MemoryIn raw(raw_bytes(s, true));
          EXPECT_EQ(WriteShortpackReadingFromFile(raw.fp, out, 1), plain_result);
        } else {
          EXPECT_EQ(WriteShortpackedData(s.data(), static_cast<int>(s.size()), out),
                    plain_result < 0 ? -1 : static_cast<int>(s.size()));
        }
        std::fclose(plain);
        std::fclose(out);
        EXPECT_EQ(sink.taken, plain_sink.taken);
      }
    }
  }
}

// A stream that refuses a whole write may still count it as written, raising only its error
// flag: the samples are lost, and every writing routine says so.
TEST(Sampzip, WritesLostBehindAStreamsErrorFlagFail) {
  const Samples s = speech_like(4000, 13);
  const Bytes packed = compress(s);
  for (int routine = 0; routine < 3; ++routine) {
    SCOPED_TRACE(routine);
    LimitedOut sink{{}, 0};
    FILE* out = fopencookie(&sink, "w", {nullptr, LimitedOut::write, nullptr, nullptr});
    std::setvbuf(out, nullptr, _IONBF, 0);
    ErrorString = nullptr;
    if (routine == 0) {
      EXPECT_EQ(WriteShortpackedData(s.data(), static_cast<int>(s.size()), out), -1);
      EXPECT_STREQ(ErrorString, "fputc failed");
    } else if (routine == 1) {
      MemoryIn raw(raw_bytes(s, true));
      EXPECT_EQ(WriteShortpackReadingFromFile(raw.fp, out, 1), -1);
      EXPECT_STREQ(ErrorString, "fputc failed");
    } else {
      MemoryIn in(packed);
      EXPECT_EQ(ReadShortpackWritingToFile(in.fp, out, 1), -1);
      EXPECT_STREQ(ErrorString, "read_shortpack_writing_to_file: HAD_TROUBLE_WRITING!!\n");
    }
    std::fclose(out);
  }
}

// Writes to a full device fail by the error rule, with the system's message.
TEST(Sampzip, WriteFailuresAreReported) {
  FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  const Samples s = speech_like(1000, 8);
  ErrorString = nullptr;
  EXPECT_EQ(WriteShortpackedData(s.data(), static_cast<int>(s.size()), full), -1);
  EXPECT_STREQ(ErrorString, std::strerror(ENOSPC));

  MemoryIn raw(raw_bytes(s, true));
  ErrorString = nullptr;
  EXPECT_EQ(WriteShortpackReadingFromFile(raw.fp, full, 1), -1);
  EXPECT_STREQ(ErrorString, std::strerror(ENOSPC));

  MemoryIn packed(compress(s));
  ErrorString = nullptr;
  EXPECT_EQ(ReadShortpackWritingToFile(packed.fp, full, 1), -1);
  EXPECT_STREQ(ErrorString, "read_shortpack_writing_to_file: HAD_TROUBLE_WRITING!!\n");
  std::fclose(full);
}

// Recorded speech: the fixture holds a short synthesised phrase at 16 kHz.
TEST(Sampzip, RecordedSpeechRoundTrips) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(TOOLKIT_SOURCE_DIR "/tests/data/speech/speech16k.wav", SFM_READ, &info);
  ASSERT_NE(sf, nullptr);
  Samples s(static_cast<size_t>(info.frames));
  ASSERT_EQ(sf_read_short(sf, s.data(), info.frames), info.frames);
  sf_close(sf);
  const Bytes b = compress(s);
  EXPECT_EQ(b, ref_compress(s));
  EXPECT_LT(b.size(), s.size() * 2 * 85 / 100);
  EXPECT_EQ(decompress(b, static_cast<int>(s.size())), s);
  EXPECT_EQ(file_to_file(ReadShortpackWritingToFile, b, 1), raw_bytes(s, true));
}

}  // namespace
