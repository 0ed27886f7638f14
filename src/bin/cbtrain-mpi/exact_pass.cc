// The exact pass. Winners come from cbtrain's own pass, so they are the rule's winners bit for
// bit; everything added afterwards is integer arithmetic, so how the vectors are cut into parts
// changes nothing.
#include "exact_pass.h"

#include <cstdlib>
#include <new>

#include "threads.hh"

namespace cbexact {
namespace {

// Every limb can take 2^30 additions between normalizations. A cell's sums take one addition
// per vector, so a part normalizes them after each block of this many vectors; a lane of the
// sum of squares takes a quarter of the components of every vector, so it counts its
// additions instead, which holds for any dimension.
constexpr std::size_t kVectorsPerNormalize = std::size_t{1} << 16;
constexpr std::size_t kAdditionsPerNormalize = std::size_t{1} << 29;
constexpr int kTermsPerNormalize = 1 << 20;

}  // namespace

void PassStats::reset(int cells, int dimension) {
  m = cells;
  D = dimension;
  sums.resize(static_cast<std::size_t>(m) * D);
  counts.assign(static_cast<std::size_t>(m), 0);
  for (FloatSum& s : sums) Clear(&s);
}

void PassStats::normalize() {
  for (FloatSum& s : sums) Normalize(&s);
}

void PassStats::merge(const PassStats& other) {
  for (std::size_t i = 0; i < sums.size(); ++i) Merge(&sums[i], other.sums[i]);
  for (std::size_t k = 0; k < counts.size(); ++k) counts[k] += other.counts[k];
}

const char* ExactPass::init(int m, int n, int D, int threads) {
  m_ = m;
  n_ = n;
  d_ = D;
  threads_ = threads < 1 ? 1 : threads;
  parts_.clear();
  try {
    std::size_t count = n == 0 ? 0 : static_cast<std::size_t>(threads_);
    if (count > static_cast<std::size_t>(n)) count = static_cast<std::size_t>(n);
    for (std::size_t p = 0; p < count; ++p) {
      auto part = std::make_unique<Part>();
      speechkit::PartRange(static_cast<std::size_t>(n), count, p, &part->begin, &part->end);
      if (const char* failure = part->pass.init(m, static_cast<int>(part->end - part->begin), D))
        return failure;
      part->stats.reset(m, D);
      parts_.push_back(std::move(part));
    }
  } catch (const std::bad_alloc&) {
    return "ExactPass: cell sums --> allocation failed";
  }
  return nullptr;
}

void ExactPass::run_part(Part& part, float* const* codebook, float* const* data) {
  part.stats.reset(m_, d_);
  float* const* rows = data + part.begin;
  part.pass.assign(codebook, rows);
  const int* labels = part.pass.labels();
  const std::size_t n = part.end - part.begin;
  for (std::size_t i = 0; i < n; ++i) {
    const int w = labels[i];
    const float* x = rows[i];
    FloatSum* cell = &part.stats.sums[static_cast<std::size_t>(w) * d_];
    for (int j = 0; j < d_; ++j) AddFloat(&cell[j], x[j]);
    ++part.stats.counts[static_cast<std::size_t>(w)];
    if ((i + 1) % kVectorsPerNormalize == 0) part.stats.normalize();
  }
  part.stats.normalize();
}

void ExactPass::run(float* const* codebook, float* const* data, PassStats* stats) {
  stats->reset(m_, d_);
  speechkit::RunParts(threads_, parts_.size(),
                      [&](std::size_t p) { run_part(*parts_[p], codebook, data); });
  for (const auto& part : parts_) stats->merge(part->stats);
  stats->normalize();
}

void ExactPass::sum_of_squares(float* const* data, SquareSum* out) {
  speechkit::RunParts(threads_, parts_.size(), [&](std::size_t p) {
    Part& part = *parts_[p];
    // Four sums side by side, component j into sum j % 4, so that consecutive additions do not
    // wait on one another's limbs; they are merged at the end.
    SquareSum lanes[4];
    for (SquareSum& lane : lanes) Clear(&lane);
    const std::size_t per_vector = (static_cast<std::size_t>(d_) + 3) / 4;  // into one lane
    std::size_t added = 0;
    for (std::size_t i = part.begin; i < part.end; ++i) {
      for (int j = 0; j < d_; ++j) AddSquare(&lanes[j & 3], data[i][j]);
      added += per_vector;
      if (added >= kAdditionsPerNormalize - per_vector) {
        for (SquareSum& lane : lanes) Normalize(&lane);
        added = 0;
      }
    }
    Clear(&part.squares);
    for (SquareSum& lane : lanes) {
      Normalize(&lane);
      Merge(&part.squares, lane);
    }
    Normalize(&part.squares);
  });
  Clear(out);
  for (const auto& part : parts_) Merge(out, part->squares);
  Normalize(out);
}

int UpdateCodebook(float* const* codebook, PassStats* stats) {
  for (int k = 0; k < stats->m; ++k)
    if (stats->counts[static_cast<std::size_t>(k)] == 0) return k;
  for (int k = 0; k < stats->m; ++k) {
    const auto count = static_cast<std::uint64_t>(stats->counts[static_cast<std::size_t>(k)]);
    for (int j = 0; j < stats->D; ++j)
      codebook[k][j] = MeanAsFloat(&stats->sums[static_cast<std::size_t>(k) * stats->D + j], count);
  }
  return -1;
}

std::vector<long long> DrawStart(int m, long long N, int seed) {
  std::srand(static_cast<unsigned>(seed));
  std::vector<long long> index(static_cast<std::size_t>(m), 0);
  std::unordered_set<long long> taken{0};  // an entry not yet filled holds 0, so 0 is never drawn
  for (int i = 0; i < m; ++i) {
    long long b = 0;
    do {
      int r = 0;
      do r = std::rand();
      while (r == RAND_MAX);  // would give b = N, one past the last vector
      b = static_cast<long long>(static_cast<double>(r) / 2147483647.0 * static_cast<double>(N));
    } while (taken.count(b) != 0);
    index[static_cast<std::size_t>(i)] = b;
    taken.insert(b);
  }
  return index;
}

double Distortion(const PassStats& totals, float* const* codebook, const SquareSum& squares,
                  std::uint64_t N) {
  SquareSum sum = squares;
  int terms = 0;
  for (int k = 0; k < totals.m; ++k) {
    const auto count = static_cast<std::uint64_t>(totals.counts[static_cast<std::size_t>(k)]);
    for (int j = 0; j < totals.D; ++j) {
      AddProduct(&sum, totals.sums[static_cast<std::size_t>(k) * totals.D + j], codebook[k][j], -2);
      AddScaledSquare(&sum, codebook[k][j], count);
      if (++terms % kTermsPerNormalize == 0) Normalize(&sum);
    }
  }
  return MeanAsDouble(&sum, N * static_cast<std::uint64_t>(totals.D));
}

}  // namespace cbexact
