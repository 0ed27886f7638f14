/*
 * Tests codebook training by running the same input through the training program and through a
 * slow reference in namespace plain, then comparing results by their bytes. The main path builds a
 * vector file in memory, reads it, draws starting vectors, copies those rows into a codebook and
 * trains it, with a callback collecting each pass's distortion. Settings reach the code under test
 * through globals such as rnd and machineorder and through environment variables, so these must be
 * set before the call that uses them. Further tests cover bad files, bad settings, empty cells,
 * ties, NaNs and how codebook files are replaced on disk.
 */
#include "cbtrain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "hostorder.h"
#include "kernels.hh"
#include "lbg_pass.h"
#include "multidim.h"
#include "threads.hh"

namespace {

using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------------------------------------
// The plain implementation: every step done the obvious way, one value at a time, so that the
// program's readers and its vectorised pass can be held against it bit for bit.
namespace plain {

// Filled by read, which appends to v, so it must start out empty.
struct Vectors {
  int count = 0, dim = 0;
  std::vector<float> v;  // count x dim, row after row
};

// Reads a vector file four bytes at a time. feature_rule selects the feature reader's swap
// rule, else the codebook reader's.
bool read(FILE* f, bool feature_rule, Vectors* out) {
  // The newline in the format matches any run of whitespace, so blank lines and tabs before the
  // order byte are skipped as well. The order bytes used in these tests, 0 to 3, are not
  // whitespace and so are not swallowed.
  if (std::fscanf(f, "%d\n", &out->count) != 1) return false;
  if (std::fscanf(f, "%d\n", &out->dim) != 1) return false;
  char head = 0;
  if (std::fread(&head, 1, 1, f) != 1) return false;
  const char host = static_cast<char>(HostOrder());
  // The two rules part ways on an even nonzero order byte. With a byte of 2 on a host whose order
  // is 0, the feature rule sees neither an odd byte nor a zero and leaves the values alone, while
  // the codebook rule takes any nonzero byte as the other order and swaps.
  bool swap = feature_rule ? ((host == 0 && (head & 1)) || (head == 0 && (host & 1)))
                           : ((head != 0) != (host != 0));
  for (int i = 0; i < out->count; ++i) {
    for (int j = 0; j < out->dim; ++j) {
      unsigned char b[4];
      if (std::fread(b, 1, 4, f) != 4) return false;
      if (swap) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
      float x = 0;
      std::memcpy(&x, b, 4);
      out->v.push_back(x);
    }
  }
  return true;
}

// Draws m distinct indices by redrawing on a clash. The clash check covers the whole array,
// including slots not yet filled, which hold 0, so 0 is always rejected and the results lie in 1
// to N-1. That leaves N-1 usable numbers, so m must be less than N or the loop never ends: m = 49
// with N = 50 uses each of 1 to 49 once.
std::vector<int> draw(int m, int N, int seed) {
  std::srand(static_cast<unsigned>(seed));
  std::vector<int> index(m, 0);
  for (int i = 0; i < m; ++i) {
    int b = 0;
    bool again = true;
    while (again) {
      int r = std::rand();
      // Where RAND_MAX is 2147483647 this value would scale to exactly N, one past the last row.
      // Any smaller draw stays below N: 1073741824 with N = 50 gives 25.
      if (r == RAND_MAX) continue;
      b = static_cast<int>(static_cast<double>(r) / 2147483647 * N);
      again = false;
      for (int k = 0; k < m; ++k) again = again || index[k] == b;
    }
    index[i] = b;
  }
  return index;
}

// Finds the nearest codevector without computing distances. The squared distance is x.x - 2(x.c -
// c.c/2), and x.x is the same for each codevector, so the largest x.c - c.c/2 marks the smallest
// distance. Also leaves x minus the winner in dist, which the caller squares for the distortion.
int winning_cell(const std::vector<float>& data, const std::vector<float>& cb,
                 std::vector<float>& dist, int row, int m, int D) {
  std::vector<float> y(m);
  const float* x = &data[static_cast<std::size_t>(row) * D];
  for (int i = 0; i < m; ++i) {
    double xc = 0, cc = 0;
    for (int j = 0; j < D; ++j) {
      double c = cb[static_cast<std::size_t>(i) * D + j];
      xc = xc + static_cast<double>(x[j]) * c;
      cc = cc + c * c;
    }
    // The sums are kept in double but the score is rounded to float before it is compared. Two
    // scores that differ only below float precision therefore tie and go to the lower index, so a
    // kernel has to round at the same point to pick the same winner.
    y[i] = static_cast<float>(xc - cc / 2);
  }
  int w = 0;
  float best = y[0];
  // The strict comparison keeps the earlier index on a tie and is false for a NaN score, so a NaN
  // never displaces the best so far. A NaN in y[0] is never displaced either, and then cell 0
  // wins.
  for (int i = 1; i < m; ++i)
    if (y[i] > best) best = y[i], w = i;
  for (int j = 0; j < D; ++j) dist[j] = x[j] - cb[static_cast<std::size_t>(w) * D + j];
  return w;
}

// Overwrites row key of cb with the mean of the rows labelled key. The sum runs in float and in
// row order; float addition depends on order, so another order could change the last bits. For an
// empty cell it returns false before dividing, and the row is left as zeros.
bool centroid(std::vector<float>& cb, const std::vector<float>& data,
              const std::vector<int>& labels, int N, int D, int key) {
  float* c = &cb[static_cast<std::size_t>(key) * D];
  for (int j = 0; j < D; ++j) c[j] = 0;
  int count = 0;
  for (int i = 0; i < N; ++i) {
    if (labels[i] != key) continue;
    for (int j = 0; j < D; ++j) c[j] = c[j] + data[static_cast<std::size_t>(i) * D + j];
    ++count;
  }
  if (count == 0) return false;
  for (int j = 0; j < D; ++j) c[j] = c[j] / count;
  return true;
}

// empty_cell is -1 when no cell ran empty. passes counts finished codebook updates, so a run ended
// by the distortion test or by an empty cell has one more distortion than passes, while a run that
// reaches its limit has equally many.
struct Run {
  std::vector<double> distortions;
  int empty_cell = -1;
  int passes = 0;
};

// Each round labels every row against the current codebook, records the distortion, and only then
// moves the codevectors. Labels and distortion thus belong to the codebook as it stood before the
// update. Trains cb in place.
Run lbg(std::vector<float>& cb, const std::vector<float>& data, int m, int N, int D, int passes) {
  Run run;
  // The starting value takes part in the stopping test, so a first distortion of 1000 or more ends
  // the run before any update. It is a float on purpose of matching: each later distortion is
  // compared with the previous one rounded to float.
  float previous = 1000;
  std::vector<int> labels(N);
  std::vector<float> dist(D);
  while (run.passes < passes) {
    double E = 0;
    for (int i = 0; i < N; ++i) {
      labels[i] = winning_cell(data, cb, dist, i, m, D);
      for (int j = 0; j < D; ++j) E = E + static_cast<double>(dist[j]) * dist[j];
    }
    // Mean squared error per component, not per vector: the sum is divided by D times N.
    E = E / (D * N);
    run.distortions.push_back(E);
    // False when E is NaN, so a NaN distortion does not stop the run; it goes on until a cell is
    // empty or the pass limit is reached.
    if (previous - E < 1e-7) break;
    for (int j = 0; j < m; ++j) {
      // Cells are updated in index order, so the lowest empty cell is the one reported. By then
      // the rows before it already hold their new means and its own row is zero.
      if (!centroid(cb, data, labels, N, D, j)) {
        run.empty_cell = j;
        return run;
      }
    }
    ++run.passes;
    previous = static_cast<float>(E);
  }
  return run;
}

}  // namespace plain
// ---------------------------------------------------------------------------------------------

// A vector file as a writer of the given order would write it.
Bytes vector_file(int count, int dim, const std::vector<float>& v, bool little_endian,
                  const std::string& gap = "") {
  // The gap goes between the dimension line and the order byte, the place where a reader has to
  // skip extra whitespace.
  std::string head = std::to_string(count) + "\n" + std::to_string(dim) + "\n" + gap;
  Bytes out(head.begin(), head.end());
  out.push_back(little_endian ? 1 : 0);
  for (float x : v) {
    unsigned char b[4];
    std::memcpy(b, &x, 4);
    // HostOrder() returning 1 means a little-endian host. The bytes are reversed when the
    // requested order and the host's differ, so the file comes out the same on either kind of
    // host.
    if (little_endian != (HostOrder() == 1)) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

struct MemFile {
  // The stream reads straight from the vector's storage, so the vector must outlive this object
  // and must not be resized meanwhile. An empty vector has no storage to offer, so fmemopen is
  // asked to allocate a one-byte buffer of its own, in which no number can be found.
  explicit MemFile(Bytes& b)
      : f(fmemopen(b.empty() ? nullptr : b.data(), b.empty() ? 1 : b.size(), "rb")) {}
  ~MemFile() {
    if (f) std::fclose(f);
  }
  FILE* f;
};

// Owns a matrix from Alloc2d or from one of the readers and hands it to Free2d at the end of the
// scope, also when an ASSERT leaves the test early. It must not be copied, since both copies would
// free the same matrix.
struct Array {
  float** a = nullptr;
  ~Array() { Free2d(reinterpret_cast<void**>(a)); }
};

// Compares bytes rather than values: a NaN matches an identical NaN, and 0 differs from -0,
// neither of which holds for ==.
bool same_bits(const float* a, const float* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

enum class Kind { kClusters, kGrid };

// Returns N rows of D values, row after row, repeatable for a given seed. The cluster kind picks
// one of 16 random centres per row and adds noise of standard deviation 1; the grid kind uses the
// whole numbers 0 to 3, which float holds exactly.
std::vector<float> make_data(int N, int D, Kind kind, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<float> v(static_cast<std::size_t>(N) * D);
  if (kind == Kind::kGrid) {  // few distinct values: exact ties between codevectors are common
    std::uniform_int_distribution<int> pick(0, 3);
    for (float& x : v) x = static_cast<float>(pick(gen));
    return v;
  }
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> where(-20.0f, 20.0f);
  std::vector<float> centres(static_cast<std::size_t>(16) * D);
  for (float& c : centres) c = where(gen);
  std::uniform_int_distribution<int> which(0, 15);
  for (int i = 0; i < N; ++i) {
    const int k = which(gen);
    for (int j = 0; j < D; ++j)
      v[static_cast<std::size_t>(i) * D + j] =
          centres[static_cast<std::size_t>(k) * D + j] + noise(gen);
  }
  return v;
}

// Forces a kernel and a thread count for the passes run while it lives.
struct PassSettings {
  // Must be constructed before lbg_run is called, as the settings travel through the environment.
  // The final 1 makes setenv replace a value that is already there.
  PassSettings(speechkit::Kernel kernel, int threads) {
    setenv(speechkit::kKernelVariable, speechkit::KernelName(kernel), 1);
    setenv(speechkit::kThreadsVariable, std::to_string(threads).c_str(), 1);
  }
  ~PassSettings() {
    // The variables are removed, not put back to earlier values, so a later run without a
    // PassSettings uses the defaults.
    unsetenv(speechkit::kKernelVariable);
    unsetenv(speechkit::kThreadsVariable);
  }
};

std::string kernel_trace(speechkit::Kernel kernel, int threads) {
  return std::string(speechkit::KernelName(kernel)) + " kernel, " + std::to_string(threads) +
         " thread(s)";
}

// Walks the whole chain for each size, file byte order and kernel, with one thread: read, draw,
// copy the drawn rows, train. Each stage is held against the reference before the next one uses
// its result, so a failure points at the stage that caused it.
TEST(Cbtrain, TrainingMatchesThePlainImplementationBitForBit) {
  struct Case {
    int N, D, m;
    Kind kind;
    int passes;
  };
  // The codebook sizes are mixed so that some, such as 17 and 63, leave a remainder over 8 or 16
  // float lanes while 64 and 256 leave none. The grid cases bring in exact ties.
  const Case cases[] = {
      {40, 1, 3, Kind::kClusters, 100},    {257, 2, 5, Kind::kClusters, 100},
      {1000, 7, 17, Kind::kClusters, 40},  {500, 40, 63, Kind::kClusters, 30},
      {2000, 13, 64, Kind::kClusters, 20}, {3001, 39, 256, Kind::kClusters, 8},
      {10, 3, 1, Kind::kClusters, 100},    {300, 2, 6, Kind::kGrid, 100},
      {600, 5, 30, Kind::kGrid, 50},       {1001, 3, 9, Kind::kGrid, 100},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    for (bool little : {true, false}) {
      for (speechkit::Kernel k : speechkit::RunnableKernels()) {
        SCOPED_TRACE(testing::Message()
                     << "N=" << c.N << " D=" << c.D << " m=" << c.m << (little ? " little" : " big")
                     << "-endian file, " << speechkit::KernelName(k) << " kernel");
        const std::vector<float> values = make_data(c.N, c.D, c.kind, seed);
        Bytes file = vector_file(c.N, c.D, values, little);

        plain::Vectors want;
        {
          MemFile mf(file);
          ASSERT_TRUE(plain::read(mf.f, true, &want));
        }
        // Checks the reference reader against the values the file was made from, before the
        // program's reader is judged by the same values.
        ASSERT_TRUE(same_bits(want.v.data(), values.data(), values.size()));
        Array data;
        std::string why;
        {
          MemFile mf(file);
          data.a = cbtrain::read_features(mf.f, &why);
        }
        ASSERT_NE(data.a, nullptr) << why;
        ASSERT_EQ(cbtrain::no_of_inputs, c.N);
        ASSERT_EQ(cbtrain::ip_dimension, c.D);
        ASSERT_TRUE(same_bits(data.a[0], values.data(), values.size()));

        // rnd is the seed that Generate_RndVec uses, so it is set first and the same number is
        // given to plain::draw. The index array starts at -1 so that a slot left unwritten would
        // show.
        cbtrain::rnd = static_cast<int>(seed * 7919);
        std::vector<int> index(c.m, -1);
        cbtrain::Generate_RndVec(index.data(), c.m, c.N);
        ASSERT_EQ(index, plain::draw(c.m, c.N, cbtrain::rnd));

        std::vector<float> plain_cb;
        Array cb;
        cb.a = reinterpret_cast<float**>(Alloc2d(c.m, c.D, sizeof(float)));
        for (int i = 0; i < c.m; ++i)
          for (int j = 0; j < c.D; ++j) {
            // Both codebooks start from the same drawn rows; each run then trains its own copy in
            // place.
            cb.a[i][j] = values[static_cast<std::size_t>(index[i]) * c.D + j];
            plain_cb.push_back(cb.a[i][j]);
          }

        const plain::Run expected = plain::lbg(plain_cb, values, c.m, c.N, c.D, c.passes);
        PassSettings settings(k, 1);
        std::vector<double> distortions;
        const cbtrain::LbgResult got = cbtrain::lbg_run(
            cb.a, data.a, c.m, c.N, c.D, c.passes, [&](double e) { distortions.push_back(e); });
        ASSERT_EQ(got.failure, nullptr);
        EXPECT_EQ(got.empty_cell, expected.empty_cell);
        EXPECT_EQ(got.passes, expected.passes);
        ASSERT_EQ(distortions.size(), expected.distortions.size());
        // A byte comparison also catches differences too small to appear in the printed message.
        for (std::size_t k = 0; k < distortions.size(); ++k)
          EXPECT_EQ(std::memcmp(&distortions[k], &expected.distortions[k], sizeof(double)), 0)
              << "pass " << k << ": " << distortions[k] << " vs " << expected.distortions[k];
        // After an empty cell the reference codebook is half updated, with the empty cell's row
        // set to zero, so the codebooks are compared only when no cell ran empty.
        if (expected.empty_cell < 0) {
          EXPECT_TRUE(same_bits(cb.a[0], plain_cb.data(), plain_cb.size()));
        }
      }
    }
    // Changes per size only, so both byte orders and all kernels train on the same data.
    ++seed;
  }
}

// Every kernel and every thread count gives the plain implementation's distortions, codebook
// and empty cell, bit for bit: sizes with fewer feature vectors than threads, duplicated
// vectors and codevectors (ties wherever the ranges of the threads fall), NaN and infinite
// components, and codebooks with cells that win nothing.
TEST(Cbtrain, EveryKernelAndThreadCountTrainsTheSameBits) {
  // One generator serves all rounds in turn, so adding or removing a draw changes the data of
  // every later round.
  std::mt19937 gen(2026);
  const float inf = INFINITY, nan = NAN;
  for (int round = 0; round < 24; ++round) {
    // Rounds 0 to 5 use 1 to 6 vectors, the sizes at which some threads have nothing to do; later
    // rounds take 7 to 2500.
    const int N = round < 6 ? round + 1 : std::uniform_int_distribution<int>(7, 2500)(gen);
    const int D = std::uniform_int_distribution<int>(1, 41)(gen);
    const int m = std::uniform_int_distribution<int>(1, std::min(N, 70))(gen);
    const Kind kind = round % 3 == 0 ? Kind::kClusters : Kind::kGrid;
    std::vector<float> values = make_data(N, D, kind, 100 + round);
    // A row with a NaN scores NaN everywhere and so falls to cell 0, whose mean becomes NaN. In
    // the next pass cell 0 then wins every row, and with more than one codevector cell 1 is found
    // empty, unless an earlier pass already met an empty cell.
    if (round % 4 == 1) values[values.size() / 2] = nan;
    // Rounds 2, 10 and 18 get plus infinity; rounds 6, 14 and 22 get minus infinity.
    if (round % 4 == 2) values[values.size() / 3] = round % 8 == 2 ? inf : -inf;
    std::vector<float> start;
    for (int i = 0; i < m; ++i) {
      // Rows are drawn with replacement, unlike the program's own draw, so the start can hold
      // equal codevectors. The later of two equal ones never wins a row, which leads to empty
      // cells.
      const int from = std::uniform_int_distribution<int>(0, N - 1)(gen);
      start.insert(start.end(), values.begin() + static_cast<std::ptrdiff_t>(from) * D,
                   values.begin() + static_cast<std::ptrdiff_t>(from + 1) * D);
    }
    std::vector<float> want_cb = start;
    // The reference does not depend on kernel or thread count, so it runs once per round and
    // serves all the settings below.
    const plain::Run want = plain::lbg(want_cb, values, m, N, D, 6);
    for (speechkit::Kernel k : speechkit::RunnableKernels()) {
      for (int threads : {1, 2, 3, 8, N + 3}) {
        if (threads > 64) continue;  // more threads than vectors only where the vectors are few
        SCOPED_TRACE(testing::Message()
                     << "N=" << N << " D=" << D << " m=" << m << ", " << kernel_trace(k, threads));
        Array data, cb;
        data.a = reinterpret_cast<float**>(Alloc2d(N, D, sizeof(float)));
        cb.a = reinterpret_cast<float**>(Alloc2d(m, D, sizeof(float)));
        // Copies the whole matrix in one go, which relies on Alloc2d placing the rows one after
        // another from a[0].
        std::memcpy(data.a[0], values.data(), values.size() * sizeof(float));
        // lbg_run trains in place, so each setting needs a fresh copy of the same start.
        std::memcpy(cb.a[0], start.data(), start.size() * sizeof(float));
        PassSettings settings(k, threads);
        std::vector<double> distortions;
        const cbtrain::LbgResult got =
            cbtrain::lbg_run(cb.a, data.a, m, N, D, 6, [&](double e) { distortions.push_back(e); });
        ASSERT_EQ(got.failure, nullptr);
        ASSERT_EQ(got.setting, "");
        EXPECT_EQ(got.empty_cell, want.empty_cell);
        EXPECT_EQ(got.passes, want.passes);
        ASSERT_EQ(distortions.size(), want.distortions.size());
        // Distortions can be NaN in these rounds, and == would reject them even when the bits
        // agree. The size check above ensures both arrays have this length.
        EXPECT_EQ(std::memcmp(distortions.data(), want.distortions.data(),
                              distortions.size() * sizeof(double)),
                  0);
        if (want.empty_cell < 0) {
          EXPECT_TRUE(same_bits(cb.a[0], want_cb.data(), want_cb.size()));
        }
      }
    }
  }
}

// A kernel the processor cannot run, or a setting that is no kernel or no count, ends the run
// with a message naming the variable instead of crashing.
TEST(Cbtrain, BadKernelOrThreadSettingsAreRefused) {
  const std::vector<float> values = make_data(50, 3, Kind::kClusters, 5);
  Array data, cb;
  data.a = reinterpret_cast<float**>(Alloc2d(50, 3, sizeof(float)));
  cb.a = reinterpret_cast<float**>(Alloc2d(4, 3, sizeof(float)));
  std::memcpy(data.a[0], values.data(), values.size() * sizeof(float));
  // Vectors 1 to 4 serve as the codebook: skip 3 floats, copy 4 x 3 = 12.
  std::memcpy(cb.a[0], values.data() + 3, 12 * sizeof(float));
  struct Case {
    const char* variable;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"SPEECHKIT_KERNEL", "sse9", "SPEECHKIT_KERNEL=sse9: not a kernel (portable, avx2, avx512)"},
      {"SPEECHKIT_THREADS", "0", "SPEECHKIT_THREADS=0: not a thread count from 1 to 1024"},
  };
  for (const Case& c : cases) {
    setenv(c.variable, c.value, 1);
    // The callback fails the test if it is called at all, so the setting has to be refused before
    // the first pass reports a distortion.
    const cbtrain::LbgResult got =
        cbtrain::lbg_run(cb.a, data.a, 4, 50, 3, 5, [](double) { FAIL(); });
    // Cleared before the next case, so that each message can come from one bad variable alone.
    unsetenv(c.variable);
    EXPECT_EQ(got.setting, c.message);
  }
  // This refusal can be provoked only on a processor without AVX-512; elsewhere the check is
  // skipped.
  if (!speechkit::KernelRuns(speechkit::Kernel::kAvx512)) {
    setenv("SPEECHKIT_KERNEL", "avx512", 1);
    const cbtrain::LbgResult got =
        cbtrain::lbg_run(cb.a, data.a, 4, 50, 3, 5, [](double) { FAIL(); });
    unsetenv("SPEECHKIT_KERNEL");
    EXPECT_EQ(got.setting, "SPEECHKIT_KERNEL=avx512: this processor cannot run it");
  }
}

// The training itself, on every kernel: every pass that is followed by another lowers the
// distortion, and the run stops at the first pass that does not lower it by 1e-7 (or after
// the passes allowed).
TEST(Cbtrain, DistortionFallsUntilTrainingStops) {
  constexpr int N = 2000, D = 6, m = 16, kPasses = 100;
  const std::vector<float> values = make_data(N, D, Kind::kClusters, 99);
  for (speechkit::Kernel k : speechkit::RunnableKernels()) {
    SCOPED_TRACE(speechkit::KernelName(k));
    Array data, cb;
    data.a = reinterpret_cast<float**>(Alloc2d(N, D, sizeof(float)));
    cb.a = reinterpret_cast<float**>(Alloc2d(m, D, sizeof(float)));
    ASSERT_NE(data.a, nullptr);
    ASSERT_NE(cb.a, nullptr);
    std::memcpy(data.a[0], values.data(), values.size() * sizeof(float));
    std::memcpy(cb.a[0], values.data() + D, static_cast<std::size_t>(m) * D * sizeof(float));
    // 2000 vectors do not divide evenly among 3 threads, so their shares must differ in size.
    PassSettings settings(k, 3);
    std::vector<double> seen;
    const cbtrain::LbgResult got =
        cbtrain::lbg_run(cb.a, data.a, m, N, D, kPasses, [&](double e) { seen.push_back(e); });
    ASSERT_EQ(got.failure, nullptr);
    ASSERT_EQ(got.empty_cell, -1);
    // With fewer than three distortions the loop below would compare nothing. With three it checks
    // that the second is below the first and leaves out the last, which need not have fallen.
    ASSERT_GE(seen.size(), 3u);
    for (std::size_t k = 1; k + 1 < seen.size(); ++k) EXPECT_LT(seen[k], seen[k - 1]) << k;
    if (got.passes < kPasses) {
      // Repeats the run's own stopping rule, including the rounding of the earlier distortion to
      // float; a plain double difference could come out on the other side of 1e-7.
      const double fell = static_cast<float>(seen[seen.size() - 2]) - seen.back();
      EXPECT_LT(fell, 1e-7) << "the run stopped while the distortion was still falling";
    }
  }
}

// Scores are formed per codevector; the winner must be the first of the best, wherever the
// tied codevectors fall among the vector lanes, and NaN scores must never win.
TEST(Cbtrain, TiesGoToTheLowestIndexAndNaNsNeverReplaceTheBest) {
  struct Case {
    const char* name;
    std::vector<float> x;         // one feature vector per row, D = 2
    std::vector<float> codebook;  // m rows
  };
  // Twenty codevectors far from the test points serve as filler. Twenty is 16 + 4, so indices 16
  // to 19 lie past the last whole register of 8 or 16 floats. For x = (1, 1) filler row 0 scores
  // 50 - 6250 = -6200, while a codevector (1, 1) scores 1.
  std::vector<float> far;
  for (int i = 0; i < 20; ++i) far.insert(far.end(), {100.0f + i, -50.0f});
  // Returns a copy of the filler with the given rows replaced; far itself stays unchanged for the
  // next case.
  auto with = [&](std::initializer_list<std::pair<int, std::pair<float, float>>> set) {
    std::vector<float> cb = far;
    for (auto& [i, v] : set) cb[2 * i] = v.first, cb[2 * i + 1] = v.second;
    return cb;
  };
  const float inf = INFINITY, nan = NAN;
  // Expected winners come from the reference. The duplicates at 5, 13 and 18 go to 5. A NaN
  // codevector at 0 keeps cell 0, while one at 3 is passed over and 6 wins. With the infinite
  // component each codevector scores plus infinity, so the tie goes to 0.
  const Case cases[] = {
      {"equidistant pair", {1, 0}, {0, 0, 2, 0}},
      {"duplicates in different lanes", {1, 1}, with({{13, {1, 1}}, {5, {1, 1}}, {18, {1, 1}}})},
      {"plus and minus zero scores", {0, 0}, with({{9, {0, 0}}, {17, {-0.0f, 0}}})},
      {"tie in the tail beyond whole registers", {3, 3}, with({{17, {3, 3}}, {19, {3, 3}}})},
      {"NaN in the feature vector", {nan, 1}, with({{4, {0, 1}}})},
      {"infinite component", {inf, 0}, with({{11, {1, 0}}})},
      {"NaN codevector first", {1, 1}, with({{0, {nan, 0}}, {6, {1, 1}}})},
      {"NaN codevector later", {1, 1}, with({{3, {nan, 0}}, {6, {1, 1}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int D = 2;
    const int N = static_cast<int>(c.x.size()) / D;
    const int m = static_cast<int>(c.codebook.size()) / D;
    Array data, cb;
    data.a = reinterpret_cast<float**>(Alloc2d(N, D, sizeof(float)));
    cb.a = reinterpret_cast<float**>(Alloc2d(m, D, sizeof(float)));
    std::memcpy(data.a[0], c.x.data(), c.x.size() * sizeof(float));
    std::memcpy(cb.a[0], c.codebook.data(), c.codebook.size() * sizeof(float));
    std::vector<float> dist(D), want_dist(D);
    const int want = plain::winning_cell(c.x, c.codebook, want_dist, 0, m, D);
    EXPECT_EQ(cbtrain::winning_cell(data.a, cb.a, dist.data(), 0, m, D), want);
    for (speechkit::Kernel k : speechkit::RunnableKernels()) {
      // There is a single feature vector, so with two threads one of them has no row to label.
      for (int threads : {1, 2}) {
        // Drives the pass directly instead of through the environment. The order is fixed: init
        // sizes it and returns null on success, assign labels the rows, and labels is read after
        // that.
        cbtrain::LbgPass pass;
        ASSERT_EQ(pass.init(m, N, D, k, threads), nullptr);
        pass.assign(cb.a, data.a);
        EXPECT_EQ(pass.labels()[0], want) << kernel_trace(k, threads);
      }
    }
  }
}

TEST(Cbtrain, CentroidIsTheMeanOfItsCellAndEndsTheRunWhenTheCellIsEmpty) {
  const int N = 500, D = 7, m = 5;
  const std::vector<float> values = make_data(N, D, Kind::kClusters, 42);
  Array data;
  data.a = reinterpret_cast<float**>(Alloc2d(N, D, sizeof(float)));
  std::memcpy(data.a[0], values.data(), values.size() * sizeof(float));
  std::vector<int> labels(N);
  // Spreads the cells over the rows instead of giving them runs: rows 0 to 5 get cells 0, 3, 2, 2,
  // 1 and 0.
  for (int i = 0; i < N; ++i) labels[i] = (i * 7 + i / 3) % (m - 1);  // codevector m-1 wins none
  std::vector<float> want(static_cast<std::size_t>(m) * D, -1.0f);
  for (int key = 0; key + 1 < m; ++key) {
    ASSERT_TRUE(plain::centroid(want, values, labels, N, D, key));
    std::vector<float> got(D, -1.0f);
    // Centroid writes a single row into got, whereas the reference writes row key of a whole
    // codebook, hence the offset in the comparison below.
    cbtrain::Centroid(got.data(), data.a, labels.data(), N, D, key);
    EXPECT_TRUE(same_bits(got.data(), &want[static_cast<std::size_t>(key) * D], D)) << key;
  }
  std::vector<float> got(D);
  // Centroid ends the process on an empty cell, so gtest runs the call in a child process and
  // checks its exit code and its standard error output.
  EXPECT_EXIT(cbtrain::Centroid(got.data(), data.a, labels.data(), N, D, m - 1),
              testing::ExitedWithCode(1), "^Splitting caused an outlier, too much splitting\n$");
}

TEST(Cbtrain, AnEmptyCellStopsTheUpdateAndLeavesTheCodebook) {
  // Codevector 1 duplicates codevector 0, so it never wins a feature vector.
  const int N = 6, D = 1, m = 3;
  Array data, cb;
  data.a = reinterpret_cast<float**>(Alloc2d(N, D, sizeof(float)));
  cb.a = reinterpret_cast<float**>(Alloc2d(m, D, sizeof(float)));
  const float x[N] = {0, 1, 2, 10, 11, 12};
  const float start[m] = {1, 1, 11};
  std::memcpy(data.a[0], x, sizeof x);
  std::memcpy(cb.a[0], start, sizeof start);
  int calls = 0;
  const cbtrain::LbgResult r =
      cbtrain::lbg_run(cb.a, data.a, m, N, D, 100, [&](double) { ++calls; });
  // The distortion is 4/6, well under the starting 1000, so the run gets as far as the update.
  // Equal scores go to codevector 0, which leaves cell 1 without a row.
  EXPECT_EQ(r.empty_cell, 1);
  EXPECT_EQ(r.passes, 0);
  EXPECT_EQ(calls, 1);
  // Cells 0 and 2 already sit at their means, 1 and 11, so row 1 is the one under test here: it
  // must still hold 1 and not zero.
  EXPECT_TRUE(same_bits(cb.a[0], start, m));
}

TEST(Cbtrain, AFirstDistortionOfAThousandLeavesTheCodebookAsItWas) {
  const int N = 3, D = 1, m = 1;
  Array data, cb;
  data.a = reinterpret_cast<float**>(Alloc2d(N, D, sizeof(float)));
  cb.a = reinterpret_cast<float**>(Alloc2d(m, D, sizeof(float)));
  const float x[N] = {0, 100, 0};  // distortion (100^2 + 0 + 0) / 3 > 1000 around c = 0
  std::memcpy(data.a[0], x, sizeof x);
  cb.a[0][0] = 0;
  std::vector<double> seen;
  const cbtrain::LbgResult r =
      cbtrain::lbg_run(cb.a, data.a, m, N, D, 100, [&](double e) { seen.push_back(e); });
  // The distortion is 10000 / 3, about 3333, and 1000 minus that is negative, so the run stops
  // after one report. Had the update gone ahead, the codevector would have moved to about 33.3.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GE(seen[0], 1000.0);
  EXPECT_EQ(r.passes, 0);
  EXPECT_EQ(cb.a[0][0], 0.0f);
}

TEST(Cbtrain, TheRandomStartDrawsDistinctVectorsAndNeverTheFirst) {
  struct Case {
    int m, N, seed;
  };
  // The cases with m = N - 1 are the tightest that can finish: 49 of 50 must yield each of 1 to 49
  // exactly once, and 1 of 2 can yield only 1.
  const Case cases[] = {{1, 2, 123}, {64, 1000, 123}, {49, 50, 7}, {10, 100000, 0}, {255, 256, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "m=" << c.m << " N=" << c.N << " seed=" << c.seed);
    cbtrain::rnd = c.seed;
    std::vector<int> index(c.m, -1);
    cbtrain::Generate_RndVec(index.data(), c.m, c.N);
    EXPECT_EQ(index, plain::draw(c.m, c.N, c.seed));
    std::vector<int> sorted = index;
    std::sort(sorted.begin(), sorted.end());
    // Once sorted, equal indices stand side by side, so finding no equal neighbours proves the
    // draw distinct.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_GE(sorted.front(), 1);
    EXPECT_LT(sorted.back(), c.N);
  }
  // A draw that could never finish is not started.
  for (auto [m, N] : {std::pair{5, 5}, std::pair{0, 5}, std::pair{-1, 5}}) {
    std::vector<int> index(5, -1);
    cbtrain::Generate_RndVec(index.data(), m, N);
    // Five indices from five vectors cannot be drawn, since 0 is excluded and only 1 to 4 remain;
    // the five slots are then expected to be 0. For a count of 0 or -1 the test asks only that the
    // call returns.
    if (m > 0) {
      EXPECT_EQ(index, std::vector<int>(5, 0));
    }
  }
}

TEST(Cbtrain, FeatureReaderTakesBothOrdersAndRefusesBadFiles) {
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  Bytes three_by_two = vector_file(3, 2, {1, 2, 3, 4, 5, 6}, false);
  // Three vectors of two floats need 24 bytes, so dropping the last 4 leaves one value missing.
  Bytes twenty_bytes(three_by_two.begin(), three_by_two.end() - 4);
  Bytes blank_lines = vector_file(3, 2, {1, 2, 3, 4, 5, 6}, true, "\n\n \t\n");
  Bytes big_order_two = vector_file(1, 1, {1}, true);  // an odd nonzero flag: little-endian
  // The head is the four characters 1, newline, 1, newline, so the order byte is at offset 4.
  big_order_two[4] = 3;
  struct Case {
    const char* name;
    Bytes file;
    const char* why;  // null: read
  };
  // The terabyte head asks for 1000000000 x 1000 x 4 bytes with a handful behind it, and must be
  // reported as short data. The space after its order byte also ends the hex escape, which would
  // otherwise take in the digits. Text that is no number leaves count and dimension at 0, as the
  // messages show.
  const Case cases[] = {
      {"3 x 2 big-endian", three_by_two, nullptr},
      {"3 x 2 with blank lines before the order byte", blank_lines, nullptr},
      {"order byte 3 reads as little-endian", big_order_two, nullptr},
      {"20 bytes for 24", twenty_bytes, "error: Insufficient data"},
      {"no order byte", text("3\n2\n"), "error: Insufficient data"},
      {"no vectors", text("0\n2\n\x01"),
       "getdata: vector count 0 and dimension 2 must both be at least 1"},
      {"negative dimension", text("4\n-1\n\x01"),
       "getdata: vector count 4 and dimension -1 must both be at least 1"},
      {"not a number", text("x\n"),
       "getdata: vector count 0 and dimension 0 must both be at least 1"},
      {"empty", Bytes{}, "getdata: vector count 0 and dimension 0 must both be at least 1"},
      {"a head promising terabytes", text("1000000000\n1000\n\x01 1234"),
       "error: Insufficient data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the cases are const and MemFile needs a buffer it may pass on as writable.
    Bytes file = c.file;
    MemFile mf(file);
    ASSERT_NE(mf.f, nullptr);
    std::string why;
    Array data;
    data.a = cbtrain::read_features(mf.f, &why);
    if (c.why == nullptr) {
      ASSERT_NE(data.a, nullptr) << why;
      const int n = cbtrain::no_of_inputs * cbtrain::ip_dimension;
      std::vector<float> want(n);
      // The good files hold 1, 2, 3 and so on, so the expected values follow from the count and
      // dimension just read.
      for (int k = 0; k < n; ++k) want[k] = static_cast<float>(k + 1);
      EXPECT_TRUE(same_bits(data.a[0], want.data(), n));
    } else {
      EXPECT_EQ(data.a, nullptr);
      EXPECT_EQ(why, c.why);
    }
  }
}

TEST(Cbtrain, CodebookReaderSizesFromItsHeadAndRefusesMismatches) {
  // Tells the codebook reader the host's byte order through a global, so it has to be set before
  // read_codebook is called.
  cbtrain::machineorder = static_cast<char>(HostOrder());
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  Bytes other_order = vector_file(2, 3, {1, 2, 3, 4, 5, 6}, HostOrder() != 1);
  Bytes two_flag = vector_file(2, 3, {1, 2, 3, 4, 5, 6}, true);
  two_flag[4] = 2;  // any nonzero flag stands for a little-endian writer
  // Leaves 23 of the 24 data bytes, so the last float is incomplete.
  Bytes short_file(other_order.begin(), other_order.end() - 1);
  struct Case {
    const char* name;
    Bytes file;
    const char* why;
  };
  const Case cases[] = {
      {"written on a host of the other order", other_order, nullptr},
      {"flag 2", two_flag, nullptr},
      {"one byte short", short_file,
       "Load_Codebook: cb is shorter than its 2 codevectors of dimension 3"},
      {"dimension 4", vector_file(2, 4, std::vector<float>(8), true),
       "Load_Codebook: cb holds codevectors of dimension 4, the feature vectors 3"},
      {"no count", text("\x01\x02"),
       "Load_Codebook: cb does not begin with a codevector count and dimension"},
      {"count 0", text("0\n3\n\x01"),
       "Load_Codebook: cb gives a codevector count of 0, which must be at least 1"},
      {"negative count", text("-2\n3\n\x01"),
       "Load_Codebook: cb gives a codevector count of -2, which must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.file;
    MemFile mf(file);
    std::string why;
    // Starts as true so that the check below shows the reader clearing it, on success and on each
    // refusal alike.
    bool no_memory = true;
    Array cb;
    // The second argument is the name that the messages quote, and 3 is the dimension of the
    // feature vectors that the codebook has to match.
    cb.a = cbtrain::read_codebook(mf.f, "cb", 3, &why, &no_memory);
    EXPECT_FALSE(no_memory);
    if (c.why == nullptr) {
      ASSERT_NE(cb.a, nullptr) << why;
      EXPECT_EQ(cbtrain::numcv, 2);
      const float want[6] = {1, 2, 3, 4, 5, 6};
      EXPECT_TRUE(same_bits(cb.a[0], want, 6));
    } else {
      EXPECT_EQ(cb.a, nullptr);
      EXPECT_EQ(why, c.why);
    }
  }
}

// Gives each file test a fresh directory and removes it with its contents afterwards, so the tests
// can count directory entries and leave links and pipes behind.
class CbtrainFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/cbtrain_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string dir_;
};

TEST_F(CbtrainFiles, TheWriterReplacesTheFileWholeAndKeepsItsPermissions) {
  cbtrain::machineorder = static_cast<char>(HostOrder());
  Array cb;
  cb.a = reinterpret_cast<float**>(Alloc2d(2, 2, sizeof(float)));
  const float v[4] = {1.5f, -2, 0, 8};
  std::memcpy(cb.a[0], v, sizeof v);
  const std::string path = dir_ + "/book.code";
  {
    std::ofstream old(path);
    old << "old contents";
  }
  // chmod ignores the umask, so the old file has exactly this mode and the replacement can be
  // checked against it.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  std::string why;
  ASSERT_EQ(cbtrain::write_codebook(path.c_str(), cb.a, 2, 2, &why), 1) << why;
  EXPECT_EQ(slurp(path), vector_file(2, 2, {1.5f, -2, 0, 8}, HostOrder() == 1));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Through a symbolic link the file it names is replaced and the link stays.
  const std::string link = dir_ + "/link.code";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  // A changed value lets the next comparison tell the second write from the first.
  cb.a[0][0] = 4;
  ASSERT_EQ(cbtrain::write_codebook(link.c_str(), cb.a, 2, 2, &why), 1) << why;
  EXPECT_EQ(slurp(path), vector_file(2, 2, {4, -2, 0, 8}, HostOrder() == 1));
  struct stat lst;
  // lstat examines the link itself; stat would follow it and report the regular file.
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));

  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) (void)e, ++entries;
  // The two entries are book.code and link.code.
  EXPECT_EQ(entries, 2);

  const std::string nowhere = dir_ + "/missing/book.code";
  EXPECT_EQ(cbtrain::write_codebook(nowhere.c_str(), cb.a, 2, 2, &why), -1);
  EXPECT_EQ(why, "Can't open codebook file " + nowhere + "\n");
}

// Only a regular file is replaced through a temporary one; anything else the name stands for
// is opened and written as the name alone says, and a write-protected file is refused.
TEST_F(CbtrainFiles, TheWriterWritesDevicesAndPipesInPlaceAndRefusesProtectedFiles) {
  cbtrain::machineorder = static_cast<char>(HostOrder());
  Array cb;
  cb.a = reinterpret_cast<float**>(Alloc2d(2, 1, sizeof(float)));
  cb.a[0][0] = 0.5f;
  cb.a[1][0] = 10.5f;
  const Bytes want = vector_file(2, 1, {0.5f, 10.5f}, HostOrder() == 1);
  std::string why;

  // A pipe: its reader gets the codebook and the pipe stays a pipe. The reader's end is open
  // (without waiting) before the writer comes, and the codebook fits in the pipe's buffer.
  const std::string fifo = dir_ + "/book.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and in a single thread that writer
  // would never come. With a reader already present, the writer's own open does not wait either.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(cbtrain::write_codebook(fifo.c_str(), cb.a, 2, 1, &why), 1) << why;
  // The codebook takes 13 bytes: 4 for the head, 1 for the order and 8 for two floats. The larger
  // buffer would also show anything written beyond them.
  Bytes got(64);
  const ssize_t n = read(reader, got.data(), got.size());
  close(reader);
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(got, want);
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A link to a name not yet made: the name is made and the link stays.
  const std::string dangling = dir_ + "/new.code";
  const std::string made = dir_ + "/made.code";
  ASSERT_EQ(symlink(made.c_str(), dangling.c_str()), 0);
  ASSERT_EQ(cbtrain::write_codebook(dangling.c_str(), cb.a, 2, 1, &why), 1) << why;
  EXPECT_EQ(slurp(made), want);
  ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A file its owner may not write (root may write any, so this holds for other users only).
  if (geteuid() != 0) {
    const std::string locked = dir_ + "/locked.code";
    {
      std::ofstream old(locked);
      old << "kept";
    }
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    EXPECT_EQ(cbtrain::write_codebook(locked.c_str(), cb.a, 2, 1, &why), -1);
    EXPECT_EQ(why, "Can't open codebook file " + locked + "\n");
    // The refusal must come before the old contents are touched.
    EXPECT_EQ(slurp(locked), Bytes({'k', 'e', 'p', 't'}));
  }
}

TEST(Cbtrain, DiagnosticsPrintAndSum) {
  // The dot product is 2 + 5 - 3 = 4, exact in float. Each printed number takes seven columns with
  // four decimals and is followed by two spaces, so the minus sign fills the column that is blank
  // for the others.
  const float a[3] = {1, 2.5f, -3}, b[3] = {2, 2, 1};
  EXPECT_EQ(cbtrain::dotvec(a, b, 3), 4.0f);
  testing::internal::CaptureStdout();
  cbtrain::Print_Vec(a, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " 1.0000   2.5000  -3.0000  \n");
}

}  // namespace
