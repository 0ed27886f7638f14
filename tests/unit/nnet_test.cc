#include "nnet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "errorstr.h"
#include "netpass.h"
#include "numreader.h"

#define ALLOC_FAILURE_MALLOC
#include "alloc_failure.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put(Bytes* b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<unsigned char>(v >> shift));
}

// A weight file as the trainer writes it: every field most significant byte first.
Bytes weight_file(int iterations, const std::vector<int>& layers, const std::vector<float>& w) {
  Bytes b;
  put(&b, static_cast<std::uint32_t>(iterations));
  put(&b, static_cast<std::uint32_t>(layers.size()));
  for (int n : layers) put(&b, static_cast<std::uint32_t>(n));
  for (float x : w) put(&b, std::bit_cast<std::uint32_t>(x));
  return b;
}

const std::vector<float> kExampleWeights = {0.5f, -0.25f, 1, 2, 3, 4, 0.125f, -8};

// The 52-byte example: iterations 500, layers of 3, 2 and 1 neurons.
Bytes example_file() { return weight_file(500, {3, 2, 1}, kExampleWeights); }

// A read-only stream over bytes; fmemopen streams can seek, like a file.
struct MemoryStream {
  explicit MemoryStream(Bytes b) : bytes(std::move(b)) {
    static unsigned char nothing = 0;
    stream = fmemopen(bytes.empty() ? &nothing : bytes.data(), bytes.size(), "r");
  }
  ~MemoryStream() { std::fclose(stream); }
  Bytes bytes;
  FILE* stream;
};

// A stream that cannot seek: the bytes come through a pipe.
struct PipeStream {
  explicit PipeStream(const Bytes& b) {
    int fd[2];
    if (pipe(fd) != 0) std::abort();
    // Small inputs fit the pipe's buffer, so one write before reading is enough.
    if (write(fd[1], b.data(), b.size()) != static_cast<ssize_t>(b.size())) std::abort();
    close(fd[1]);
    stream = fdopen(fd[0], "r");
  }
  ~PipeStream() { std::fclose(stream); }
  FILE* stream;
};

Bytes written(NNet* net) {
  char* data = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  EXPECT_EQ(NNWrite(out, net), 1);
  std::fclose(out);
  Bytes b(data, data + size);
  std::free(data);
  return b;
}

TEST(Nnet, TheExampleNetworkIsStoredIn52BigEndianBytes) {
  NNet net{};
  int neurons[] = {3, 2, 1};
  std::vector<float> w = kExampleWeights;
  net.iterations = 500;
  net.nlayers = 3;
  net.neurons = neurons;
  net.weights = w.data();  // only the four members the writer uses are set
  const Bytes b = written(&net);
  ASSERT_EQ(b.size(), 52u);
  const Bytes head = {0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                      0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 20), head);
  EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 32), (Bytes{0x3F, 0x80, 0x00, 0x00}));  // 1.0
  EXPECT_EQ(b, example_file());

  float minus_one = -1.0f;
  int two_by_one[] = {1, 1};
  NNet one{7, 2, &minus_one, nullptr, two_by_one, nullptr};
  const Bytes m = written(&one);
  EXPECT_EQ(Bytes(m.end() - 4, m.end()), (Bytes{0xBF, 0x80, 0x00, 0x00}));
}

TEST(Nnet, ReadFillsTheRecordAndWritingItBackGivesTheSameBytes) {
  MemoryStream in(example_file());
  NNet net;
  ASSERT_EQ(NNRead(in.stream, &net), 1);
  EXPECT_EQ(net.iterations, 500);
  ASSERT_EQ(net.nlayers, 3);
  EXPECT_EQ(std::vector<int>(net.neurons, net.neurons + 3), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(net.offset[0], 0);
  EXPECT_EQ(net.offset[1], 6);
  EXPECT_EQ(std::vector<float>(net.weights, net.weights + 8), kExampleWeights);
  EXPECT_EQ(written(&net), example_file());
  EXPECT_EQ(NNFree(&net), 1);

  // A weight bit pattern survives untouched, NaN payloads included.
  const std::vector<float> odd = {std::bit_cast<float>(0x7fc00001u), -0.0f,
                                  std::numeric_limits<float>::denorm_min()};
  MemoryStream odd_in(weight_file(-3, {3, 1}, odd));
  ASSERT_EQ(NNRead(odd_in.stream, &net), 1);
  EXPECT_EQ(net.iterations, -3);
  EXPECT_EQ(written(&net), odd_in.bytes);
  NNFree(&net);
}

// A file that ends early fails with the fixed text even when errno held an unrelated cause
// before the call; a stale errno or an errno of 0 must never name the reason.
TEST(Nnet, EveryTruncationReportsFreadFailed) {
  const Bytes whole = example_file();
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const Bytes cut(whole.begin(), whole.begin() + size);
    for (int seekable = 0; seekable < 2; ++seekable) {
      SCOPED_TRACE(seekable ? "seekable" : "pipe");
      NNet net{};
      errno = ENOENT;
      ErrorString = nullptr;
      const int result =
          seekable ? NNRead(MemoryStream(cut).stream, &net) : NNRead(PipeStream(cut).stream, &net);
      EXPECT_EQ(result, -1);
      EXPECT_STREQ(ErrorString, "fread failed");
      EXPECT_EQ(net.weights, nullptr);  // the record is left alone
    }
  }
}

TEST(Nnet, CountsThatCannotBelongToANetworkAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    std::vector<int> layers;
    const char* text;
  };
  const Case cases[] = {
      {"no layers", {}, "fewer than two layers"},
      {"one layer", {5}, "fewer than two layers"},
      {"empty layer", {3, 0, 1}, "a layer without neurons"},
      {"negative count", {3, -2, 1}, "a layer without neurons"},
      {"weights overflow an int", {65536, 65536, 1}, "too many weights"},
      {"huge but fitting, file too short", {2, 500000000, 2}, "fread failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = weight_file(1, c.layers, {1, 2, 3});
    MemoryStream in(b);
    NNet net{};
    errno = EACCES;
    EXPECT_EQ(NNRead(in.stream, &net), -1);
    EXPECT_STREQ(ErrorString, c.text);
  }
  // A negative layer count as a raw field, and an absurd one in a pipe: the counts are read as
  // far as the stream goes, without sizing anything by the claimed number.
  Bytes negative = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(NNRead(MemoryStream(negative).stream, nullptr), -1);
  EXPECT_STREQ(ErrorString, "fewer than two layers");
  Bytes absurd = {0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2};
  NNet net{};
  EXPECT_EQ(NNRead(PipeStream(absurd).stream, &net), -1);
  EXPECT_STREQ(ErrorString, "fread failed");
}

// Each allocation failure in turn: the text comes from the failed call and nothing stays
// allocated (the sanitizer's leak check would report it).
TEST(Nnet, ReadReleasesEverythingWhenAnAllocationFails) {
  const Bytes b = weight_file(9, {3, 4, 2, 2}, std::vector<float>(12 + 8 + 4, 0.5f));
  int failures = 0;
  for (int n = 1; n <= 16; ++n) {
    SCOPED_TRACE(n);
    MemoryStream in(b);
    NNet net{};
    int result;
    {
      FailNthAllocation guard(n, ENOMEM);
      result = NNRead(in.stream, &net);
    }
    if (result == 1) {
      NNFree(&net);
      break;
    }
    ++failures;
    EXPECT_STREQ(ErrorString, std::strerror(ENOMEM));
    EXPECT_EQ(net.neurons, nullptr);
  }
  // neurons, offset, act, four layer vectors and the weights.
  EXPECT_EQ(failures, 8);
}

TEST(Nnet, LoadOpensReadsAndCloses) {
  char path[] = "/tmp/nnet_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const Bytes b = example_file();
  ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  close(fd);
  NNet net;
  ASSERT_EQ(NNLoad(path, &net), 1);
  EXPECT_EQ(net.neurons[1], 2);
  NNFree(&net);
  unlink(path);

  errno = 0;
  EXPECT_EQ(NNLoad(path, &net), -1);
  EXPECT_STREQ(ErrorString, std::strerror(ENOENT));
}

// The network of 2, 1 and 1 neurons with weights 2 (feature to hidden), -1 (bias to hidden)
// and 3 (hidden to output).
struct SmallNet {
  SmallNet() {
    const Bytes b = weight_file(1, {2, 1, 1}, {2.0f, -1.0f, 3.0f});
    MemoryStream in(b);
    if (NNRead(in.stream, &net) != 1) std::abort();
  }
  ~SmallNet() { NNFree(&net); }
  NNet net;
};

TEST(Nnet, ForwardPassOfTheSmallNetwork) {
  SmallNet small;
  float input[] = {1.0f};
  EXPECT_EQ(NNClassify(input, &small.net), 0);
  EXPECT_FLOAT_EQ(small.net.act[1][0], 0.7310586f);
  EXPECT_FLOAT_EQ(small.net.act[2][0], 0.8996350f);

  // The input's bias element, when the caller gives one, is never read.
  float with_bias[] = {1.0f, 12345.0f};
  float out = 0;
  EXPECT_EQ(NNClassifyVector(&small.net, with_bias, &out), 1);
  EXPECT_EQ(out, small.net.act[2][0]);
}

// The sums are held to [-100, 100]: values as computed by NNLayer on a one-weight layer.
TEST(Nnet, LayerHoldsTheSumToPlusMinus100) {
  auto layer_of_sum = [](float sum) {
    float w[] = {sum};
    int neurons[] = {1, 1};
    int offset[] = {0, 0};
    NNet net{0, 2, w, nullptr, neurons, offset};
    float source[] = {1.0f};
    float out = -1;
    // In weight layer 0 a lone source is the bias unit, so its weight is the whole sum.
    NNLayer(&net, 0, source, &out);
    return out;
  };
  EXPECT_EQ(layer_of_sum(150), 1.0f);
  EXPECT_EQ(layer_of_sum(150), layer_of_sum(100));
  EXPECT_EQ(layer_of_sum(-150), layer_of_sum(-100));
  EXPECT_NEAR(layer_of_sum(-100), 3.78e-44, 0.01e-44);  // a subnormal float
  EXPECT_FLOAT_EQ(layer_of_sum(-60), 8.7565109e-27f);
  EXPECT_EQ(layer_of_sum(0), 0.5f);
}

// Weighted sums are formed in extended precision, so terms that cancel leave what float or
// double sums would lose; only the input layer's sum, bias included, is rounded to single
// precision before the logistic, the sums of later layers are not.
TEST(Nnet, LayerSumsKeepExtendedPrecision) {
  // Weight layer l of a network whose layer l has the given weights' count of sources and
  // whose layer l + 1 one neuron.
  auto layer = [](int l, std::vector<float> w, std::vector<float> source) {
    int neurons[] = {1, 1, 1};
    neurons[l] = static_cast<int>(w.size());
    int offset[] = {0, 0, 0};
    NNet net{0, l + 2, w.data(), nullptr, neurons, offset};
    float out = -1;
    NNLayer(&net, l, source.data(), &out);
    return out;
  };
  const float big = 0x1p60f;  // 2^60 + 1 is exact only with a 64-bit significand
  const float logistic_of_one = 0.7310586f;
  EXPECT_FLOAT_EQ(layer(0, {big, 1, -big}, {1, 1}), logistic_of_one);
  EXPECT_FLOAT_EQ(layer(1, {big, 1, -big}, {1, 1, 1}), logistic_of_one);

  // -16 + 2^-22 rounds to -16 in single precision, and the logistic tells the two apart.
  const float rounded = static_cast<float>(1.0 / (std::exp(16.0) + 1.0));
  const float kept = static_cast<float>(1.0 / (std::exp(16.0 - 0x1p-22) + 1.0));
  ASSERT_NE(rounded, kept);
  EXPECT_EQ(layer(0, {-16, 0x1p-22f}, {1}), rounded);
  EXPECT_EQ(layer(1, {-16, 0x1p-22f}, {1, 1}), kept);
}

TEST(Nnet, TiesGoToTheLowestOutputAndOneOutputAlwaysWins) {
  // Layers 2, 1, 3: the hidden neuron's activation feeds three outputs through 0.1, 0.5, 0.5.
  const Bytes b = weight_file(1, {2, 1, 3}, {1.0f, 0.0f, 0.1f, 0.5f, 0.5f});
  MemoryStream in(b);
  NNet net;
  ASSERT_EQ(NNRead(in.stream, &net), 1);
  float input[] = {2.0f};
  EXPECT_EQ(NNClassify(input, &net), 1);
  NNFree(&net);
  SmallNet small;
  float any[] = {-40.0f};
  EXPECT_EQ(NNClassify(any, &small.net), 0);
}

// netscore's activation holds the sum to [-50, 50].
TEST(Netpass, HeldLogisticValues) {
  EXPECT_FLOAT_EQ(netpass::HeldLogistic(1.0f), 0.7310586f);
  EXPECT_FLOAT_EQ(netpass::HeldLogistic(-60.0f), 1.9287499e-22f);
  EXPECT_EQ(netpass::HeldLogistic(-60.0f), netpass::HeldLogistic(-50.0f));
  EXPECT_EQ(netpass::HeldLogistic(std::numeric_limits<float>::infinity()), 1.0f);
  EXPECT_TRUE(std::isnan(netpass::HeldLogistic(std::nanf(""))));
  SmallNet small;
  float input[] = {1.0f};
  NNClassify(input, &small.net);
  EXPECT_EQ(netpass::HeldLogistic(1.0f), small.net.act[1][0]);
}

// The plain one-vector-at-a-time pass: every sum formed in source order in single precision.
std::vector<float> plain_pass(const NNet& net, const float* row) {
  std::vector<float> act(row, row + net.neurons[0]);
  const float* w = net.weights;
  for (int l = 0; l + 1 < net.nlayers; ++l) {
    std::vector<float> next(net.neurons[l + 1]);
    for (int i = 0; i < net.neurons[l + 1]; ++i) {
      float s = 0;
      for (int j = 0; j < net.neurons[l]; ++j) s += *w++ * act[j];
      next[i] = netpass::HeldLogistic(s);
    }
    act = next;
  }
  return act;
}

struct RandomNet {
  RandomNet(const std::vector<int>& layers, std::mt19937& rng, float spread) : neurons(layers) {
    std::normal_distribution<float> d(0, spread);
    for (std::size_t l = 0; l + 1 < layers.size(); ++l) {
      offset.push_back(static_cast<int>(weights.size()));
      for (int k = 0; k < layers[l] * layers[l + 1]; ++k) weights.push_back(d(rng));
    }
    offset.push_back(0);
    net = NNet{
        1, static_cast<int>(layers.size()), weights.data(), nullptr, neurons.data(), offset.data()};
  }
  std::vector<int> neurons, offset;
  std::vector<float> weights;
  NNet net;
};

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// The blocked pass gives exactly the plain pass's activations, bit for bit, on its wide and
// its generic path, for row counts and layer sizes that do not fill a block or a vector.
TEST(Netpass, BlockedPassEqualsThePlainPassBitForBit) {
  std::mt19937 rng(42);
  struct Case {
    std::vector<int> layers;
    int rows;
    float spread;  // of the weights; wide spreads drive the sums past the holding limits
  };
  const Case cases[] = {{{41, 256, 40}, 97, 0.3f}, {{5, 13, 3}, 1, 1.0f},    {{5, 13, 3}, 20, 8.0f},
                        {{7, 9, 17, 5}, 31, 2.0f}, {{2, 1, 1}, 7, 30.0f},    {{1, 8, 2}, 6, 1.0f},
                        {{2, 3}, 13, 4.0f},        {{64, 16, 10}, 12, 0.05f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layers.size() << " layers, first " << c.layers[0]);
    RandomNet r(c.layers, rng, c.spread);
    const int n0 = c.layers[0], k = c.layers.back();
    std::normal_distribution<float> feature(0, 3);
    std::vector<float> data(static_cast<std::size_t>(c.rows) * n0);
    std::vector<const float*> rows;
    for (int j = 0; j < c.rows; ++j) {
      float* row = data.data() + static_cast<std::size_t>(j) * n0;
      for (int i = 0; i + 1 < n0; ++i) row[i] = feature(rng);
      row[n0 - 1] = 1.0f;
      rows.push_back(row);
    }
    if (n0 > 2 && c.rows > 3) {  // values that do not compare, and infinities
      data[1] = std::nanf("");
      data[n0 + 1] = std::numeric_limits<float>::infinity();
      data[2 * n0] = -std::numeric_limits<float>::infinity();
    }
    netpass::Plan plan;
    ASSERT_TRUE(netpass::MakePlan(r.net, &plan));
    for (speechkit::Kernel kernel : speechkit::RunnableKernels()) {
      plan.kernel = kernel;
      SCOPED_TRACE(speechkit::KernelName(kernel));
      std::vector<int> winners(c.rows, -1);
      std::vector<float> outputs(static_cast<std::size_t>(c.rows) * k);
      netpass::ScoreRows(plan, rows.data(), c.rows, winners.data(), outputs.data());
      for (int j = 0; j < c.rows; ++j) {
        const std::vector<float> want = plain_pass(r.net, rows[j]);
        int best = 0;
        for (int o = 0; o < k; ++o) {
          ASSERT_EQ(bits(outputs[static_cast<std::size_t>(j) * k + o]), bits(want[o]))
              << "row " << j << " output " << o;
          if (want[o] > want[best]) best = o;
        }
        EXPECT_EQ(winners[j], best) << "row " << j;
      }
    }
  }
}

// On a one-weight-layer network with weight 1 and bias 0 the output is the activation of the
// feature itself, so this checks the wide activation against the plain one on a million values,
// many of them close to the points where rounding to single precision changes direction.
TEST(Netpass, WideActivationEqualsThePlainOne) {
  std::vector<float> w = {1.0f, 0.0f};
  int neurons[] = {2, 1};
  int offset[] = {0, 0};
  NNet net{0, 2, w.data(), nullptr, neurons, offset};
  netpass::Plan plan;
  ASSERT_TRUE(netpass::MakePlan(net, &plan));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> wide_range(-60.0f, 60.0f);
  std::normal_distribution<float> near_zero(0.0f, 0.01f);
  const int n = 1 << 20;
  std::vector<float> data(2 * static_cast<std::size_t>(n));
  std::vector<const float*> rows(n);
  for (int j = 0; j < n; ++j) {
    float x = j % 2 ? wide_range(rng) : near_zero(rng);
    if (j % 1024 == 3) x = std::bit_cast<float>(bits(0.25f) + static_cast<std::uint32_t>(j));
    data[2 * j] = x;
    data[2 * j + 1] = 1.0f;
    rows[j] = &data[2 * j];
  }
  std::vector<int> winners(n);
  std::vector<float> out(n);
  for (speechkit::Kernel kernel : speechkit::RunnableKernels()) {
    plan.kernel = kernel;
    netpass::ScoreRows(plan, rows.data(), n, winners.data(), out.data());
    int mismatches = 0;
    for (int j = 0; j < n; ++j)
      if (bits(out[j]) != bits(netpass::HeldLogistic(data[2 * j]))) ++mismatches;
    EXPECT_EQ(mismatches, 0) << speechkit::KernelName(kernel);
  }
}

// Numbers come out exactly as std::from_chars reads each token by itself, also where a token
// straddles the end of the reader's buffer and when the file holds several buffers' worth.
TEST(NumberReader, ReadsEveryTokenAsFromCharsDoes) {
  std::mt19937 rng(11);
  std::normal_distribution<double> value(0, 40);
  std::string text;
  std::vector<std::string> tokens;
  const char* formats[] = {"%.6f", "%.9g", "%e", "%+.3f", "%.1f", "%g"};
  const char* gaps[] = {" ", "\n", "\t", "  ", "\r\n", " \f\v "};
  // Besides printf's forms: plain decimals of 1 to 17 digits with the point anywhere, among
  // them integers just past 2^24 whose doubles fall on the midpoint between two floats.
  std::uniform_int_distribution<int> digit(0, 9), length(1, 17);
  const char* fixed[] = {"16777217",
                         "16777219",
                         "-16777221.0",
                         "123456789012345",
                         "1234567890123456",
                         "0.000000000000001",
                         "9007199254740993",
                         "-0.0",
                         "00000000000000000001.5",
                         "3.4028234e38"};
  while (text.size() < (std::size_t{5} << 20) / 2) {
    char token[64];
    const std::size_t k = tokens.size();
    if (k < std::size(fixed)) {
      std::snprintf(token, sizeof token, "%s", fixed[k]);
    } else if (k % 3 == 0) {
      std::string t = k % 2 ? "-" : "";
      const int n = length(rng);
      const int point = std::uniform_int_distribution<int>(0, n)(rng);
      for (int i = 0; i < n; ++i) {
        if (i == point) t += '.';
        t += static_cast<char>('0' + digit(rng));
      }
      std::snprintf(token, sizeof token, "%s", t.c_str());
    } else {
      std::snprintf(token, sizeof token, formats[k % 6], value(rng));
    }
    tokens.emplace_back(token);
    text += token;
    text += gaps[tokens.size() % 6];
  }
  FILE* in = fmemopen(text.data(), text.size(), "r");
  netscore::NumberReader reader(in);
  for (const std::string& t : tokens) {
    float got = -1;
    ASSERT_EQ(reader.Read(&got), netscore::NumberReader::kNumber) << t;
    const char* first = t.data() + (t[0] == '+' ? 1 : 0);
    float want = 0;
    std::from_chars(first, t.data() + t.size(), want);
    ASSERT_EQ(bits(got), bits(want)) << t;
  }
  float more = 0;
  errno = EINVAL;
  EXPECT_EQ(reader.Read(&more), netscore::NumberReader::kEnd);
  EXPECT_EQ(errno, 0);  // a plain end of file
  std::fclose(in);
}

TEST(NumberReader, TokensThatAreNotWhollyNumbers) {
  struct Case {
    const char* text;
    bool integer;
    netscore::NumberReader::Result result;
    double value;
  };
  using R = netscore::NumberReader;
  const Case cases[] = {
      {"12", true, R::kNumber, 12},
      {"+12", true, R::kNumber, 12},
      {"-3", true, R::kNumber, -3},
      {"1.0", true, R::kNotANumber, 0},
      {"7x", true, R::kNotANumber, 0},
      {"+-1", true, R::kNotANumber, 0},
      {"99999999999999999999", true, R::kNumber, 9223372036854775807.0},
      {"-99999999999999999999", true, R::kNumber, -9223372036854775808.0},
      {"", true, R::kEnd, 0},
      {" \n\t", false, R::kEnd, 0},
      {".5", false, R::kNumber, 0.5},
      {"5.", false, R::kNumber, 5},
      {"1,5", false, R::kNotANumber, 0},
      {"1.5x", false, R::kNotANumber, 0},
      {"abc", false, R::kNotANumber, 0},
      {"+", false, R::kNotANumber, 0},
      {"-inf", false, R::kNumber, -INFINITY},
      {"1e60", false, R::kNumber, INFINITY},
      {"-1e-60", false, R::kNumber, -0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    static char nothing = 0;
    FILE* in = fmemopen(text.empty() ? &nothing : text.data(), text.size(), "r");
    netscore::NumberReader reader(in);
    if (c.integer) {
      long long v = 0;
      EXPECT_EQ(reader.Read(&v), c.result);
      if (c.result == R::kNumber) {
        EXPECT_EQ(v, c.value);
      }
    } else {
      float v = 0;
      EXPECT_EQ(reader.Read(&v), c.result);
      if (c.result == R::kNumber) {
        EXPECT_EQ(bits(v), bits(static_cast<float>(c.value)));
      }
    }
    std::fclose(in);
  }
}

}  // namespace
