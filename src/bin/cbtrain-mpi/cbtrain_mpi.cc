// cbtrain-mpi: cbtrain's LBG training with the vectors spread over the ranks of an MPI job, and
// the threads of each rank, under the exact rule: every cell's sums, its count and the
// distortion are kept as exact integers, so the codebook depends only on which vectors fall in
// each cell, never on how many ranks or threads added them up.
//
// The run, on every rank:
//   1. Rank 0 reads the list of feature files and their heads and sends them to every rank.
//   2. Each rank reads its contiguous share of the vectors (in list order) from the files.
//   3. The start: every rank draws the same vector numbers; the rank holding a drawn vector
//      contributes it and a bitwise OR gives every rank the whole starting codebook.
//   4. Each pass: every rank gathers the exact cell sums and counts of its share, one
//      MPI_Allreduce per kind of accumulator adds them, and every rank derives the same
//      distortion and the same new codebook from the totals (and the vectors' sum of squares,
//      added up once before the first pass).
//   5. Rank 0 writes the codebook through a temporary file and a rename.
// A failure on any rank is printed by that rank and reaches the others at the next check, so
// the job ends with status 255 (or 1, as cbtrain) and no codebook is written.
#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cbtrain.h"
#include "errorstr.h"
#include "exact_pass.h"
#include "featurelist.h"
#include "hostorder.h"
#include "multidim.h"
#include "program_options.hh"
#include "threads.hh"

namespace {

using cbexact::FeatureHead;

constexpr int kFailure = 255;  // cbtrain's status for a failure of the run

int rank = 0, ranks = 1;

[[noreturn]] void finish(int status) {
  MPI_Finalize();
  std::exit(status);
}

// True when every rank passes ok; the ranks that did not have printed why.
bool all_ok(bool ok) {
  int mine = ok ? 1 : 0, all = 0;
  MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return all == 1;
}

// cbtrain's failure line, from the rank that saw the failure.
void report(const std::string& what) {
  if (ranks > 1)
    std::fprintf(stderr, "Error: %s (rank %d)\n", what.c_str(), rank);
  else
    std::fprintf(stderr, "Error: %s\n", what.c_str());
}

void check_everywhere(bool ok, int status = kFailure) {
  if (!all_ok(ok)) finish(status);
}

void print_help() {
  std::printf(
      "cbtrain-mpi [cbtrain's options] [-j threads] {basename | @list}\n"
      "\n"
      "Trains a codebook as cbtrain does, with the feature vectors spread over the ranks of an\n"
      "MPI job (mpirun -np P cbtrain-mpi ..., srun cbtrain-mpi ..., or alone) under the exact\n"
      "rule, so the codebook is the same whatever the number of ranks and threads.\n"
      "@list names a file listing feature files, one a line; the codebook is then the list's\n"
      "name with .code for its extension. Threads per rank: -j, else SPEECHKIT_THREADS, else\n"
      "the CPUs the rank may run on. cbtrain -h lists the other options.\n");
}

// Takes -j N out of argv (cbtrain's parser does not know it) and answers --help and --version.
int take_own_options(int argc, char** argv, int* threads) {
  switch (speechkit::FindHelpOrVersion(argc, argv)) {
    case speechkit::LongOption::kHelp:
      if (rank == 0) print_help();
      finish(0);
    case speechkit::LongOption::kVersion:
      if (rank == 0) speechkit::PrintVersion("cbtrain-mpi");
      finish(0);
    case speechkit::LongOption::kNone:
      break;
  }
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "-j", 2) == 0) {
      const char* value = a[2] != '\0' ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
      *threads = speechkit::ParseThreadCount(value);
      if (*threads == 0) {
        if (rank == 0)
          std::fprintf(stderr, "cbtrain-mpi: -j %s: not a thread count from 1 to %d\n",
                       value ? value : "", speechkit::kMaxThreads);
        finish(1);
      }
      continue;
    }
    argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  return kept;
}

// cbtrain's command line. Every rank parses it; only rank 0 may print the usage text.
void parse_command_line(int argc, char** argv) {
  int saved = -1;
  if (rank != 0) {
    (void)std::fflush(stderr);  // stderr is unbuffered; nothing of this rank's is waiting
    saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  // usage() ends the process: every rank reaches it alike, so end MPI on the way out.
  std::atexit([] {
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (!finalized) MPI_Finalize();
  });
  cbtrain::get_comline(argc, argv);
  if (saved >= 0) {
    dup2(saved, 2);
    close(saved);
  }
}

// The feature files of the run: the list's entries for @list, else the one feature file.
// The default codebook of @dir/name.list is dir/name.code.
std::vector<std::string> feature_file_names() {
  using cbtrain::BaseName;
  using cbtrain::CodeFile;
  if (BaseName.empty() || BaseName[0] != '@') return {cbtrain::FeatureFile};
  const std::string list = BaseName.substr(1);
  if (CodeFile == BaseName + ".code") {
    std::size_t slash = list.rfind('/');
    std::size_t dot = list.rfind('.');
    std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)
                           ? list.substr(0, dot)
                           : list;
    CodeFile = stem + ".code";
  }
  std::vector<std::string> names;
  std::string why;
  bool ok = rank != 0 || cbexact::ReadFeatureList(list, &names, &why);
  if (!ok) report("getdata: " + why);
  check_everywhere(ok);
  return names;  // filled on rank 0 only; the heads go out from there
}

// Rank 0 reads every head and sends them all out as text lines
// "count dimension swap offset path".
std::vector<FeatureHead> share_heads(const std::vector<std::string>& names) {
  std::string packed;
  bool ok = true;
  if (rank == 0) {
    std::vector<FeatureHead> heads;
    for (const std::string& name : names) {
      FeatureHead head;
      std::string why;
      if (!cbexact::ReadFeatureHead(name, &head, &why)) {
        report("getdata: " + why);
        ok = false;
        break;
      }
      if (!heads.empty() && head.dimension != heads.front().dimension) {
        report("getdata: " + name + ": dimension " + std::to_string(head.dimension) + ", but " +
               heads.front().path + " has dimension " + std::to_string(heads.front().dimension));
        ok = false;
        break;
      }
      heads.push_back(head);
      packed += std::to_string(head.count) + " " + std::to_string(head.dimension) + " " +
                (head.swap ? "1" : "0") + " " + std::to_string(head.data_offset) + " " + name +
                "\n";
    }
  }
  check_everywhere(ok);
  unsigned long long length = packed.size();
  MPI_Bcast(&length, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
  packed.resize(length);
  MPI_Bcast(packed.data(), static_cast<int>(length), MPI_CHAR, 0, MPI_COMM_WORLD);
  std::vector<FeatureHead> heads;
  std::istringstream in(packed);
  for (std::string line; std::getline(in, line);) {
    FeatureHead head;
    std::istringstream fields(line);
    int swap = 0;
    fields >> head.count >> head.dimension >> swap >> head.data_offset;
    fields.get();  // the blank before the path
    std::getline(fields, head.path);
    head.swap = swap != 0;
    heads.push_back(head);
  }
  return heads;
}

struct Share {
  long long total = 0;  // vectors in all files
  long long first = 0;  // this rank's first vector
  long long count = 0;  // this rank's vectors
  float** data = nullptr;
};

Share read_share(const std::vector<FeatureHead>& heads) {
  Share share;
  for (const FeatureHead& h : heads) share.total += h.count;
  const int D = heads.front().dimension;
  std::size_t begin = 0, end = 0;
  speechkit::PartRange(static_cast<std::size_t>(share.total), static_cast<std::size_t>(ranks),
                       static_cast<std::size_t>(rank), &begin, &end);
  share.first = static_cast<long long>(begin);
  share.count = static_cast<long long>(end - begin);
  bool ok = true;
  if (share.count > INT_MAX) {
    report("getdata: " + std::to_string(share.count) +
           " vectors for one rank; run with more ranks");
    ok = false;
  } else if (share.count > 0) {
    share.data = reinterpret_cast<float**>(Alloc2d(static_cast<int>(share.count), D, 4));
    if (share.data == nullptr) {
      report("get_data --> data Alloc2d failed");
      ok = false;
    }
  }
  long long offset = 0;  // global number of the current file's first vector
  for (std::size_t f = 0; ok && f < heads.size(); offset += heads[f].count, ++f) {
    const long long lo = std::max(offset, share.first);
    const long long hi = std::min(offset + heads[f].count, share.first + share.count);
    if (lo >= hi) continue;
    std::string why;
    if (!cbexact::ReadFeatureRange(heads[f], lo - offset, hi - lo, share.data + (lo - share.first),
                                   &why)) {
      report("getdata: " + why);
      ok = false;
    }
  }
  check_everywhere(ok);
  cbtrain::no_of_inputs = share.total > INT_MAX ? INT_MAX : static_cast<int>(share.total);
  cbtrain::ip_dimension = D;
  cbtrain::machineorder = static_cast<char>(HostOrder());
  return share;
}

// The starting codebook, the same on every rank.
float** start_codebook(const Share& share, int D) {
  using cbtrain::numcv;
  float** codebook = nullptr;
  if (cbtrain::trainflag) {
    if (rank != 0) cbtrain::out_flag = 0;  // the count and dimension are printed once
    errno = 0;
    FILE* f = std::fopen(cbtrain::CodeFile.c_str(), "r");
    if (f == nullptr) std::fputs("Error: Load_Codebook:cdvec\n", stderr);
    check_everywhere(f != nullptr, 1);
    std::string why;
    bool no_memory = false;
    codebook = cbtrain::read_codebook(f, cbtrain::CodeFile.c_str(), D, &why, &no_memory);
    (void)std::fclose(f);  // read only: nothing is lost if the close fails
    if (codebook == nullptr) report(why);
    check_everywhere(codebook != nullptr, no_memory ? kFailure : 1);
    return codebook;
  }
  if (numcv < 1 || numcv >= share.total) {
    if (rank == 0)
      report("main: the number of codevectors (" + std::to_string(numcv) +
             ") must be at least 1 and below the number of feature vectors (" +
             std::to_string(share.total) + ")");
    finish(kFailure);
  }
  codebook = reinterpret_cast<float**>(Alloc2d(numcv, D, 4));
  if (codebook == nullptr) report("main: codevect --> Alloc2d failed");
  check_everywhere(codebook != nullptr);
  const std::vector<long long> index = cbexact::DrawStart(numcv, share.total, cbtrain::rnd);
  for (int i = 0; i < numcv; ++i) {
    const long long v = index[static_cast<std::size_t>(i)] - share.first;
    if (v >= 0 && v < share.count)
      std::memcpy(codebook[i], share.data[v], static_cast<std::size_t>(D) * 4);
  }
  // Only the holder of each drawn vector wrote its bits; the others hold zeros.
  MPI_Allreduce(MPI_IN_PLACE, codebook[0], numcv * D, MPI_UINT32_T, MPI_BOR, MPI_COMM_WORLD);
  return codebook;
}

void train(float** codebook, const Share& share, int D, int threads) {
  using cbtrain::numcv;
  cbexact::ExactPass pass;
  const char* failure = pass.init(numcv, static_cast<int>(share.count), D, threads);
  if (failure != nullptr) report(failure);
  check_everywhere(failure == nullptr);
  // The sum of the squares of every component of every vector, the same in every pass.
  cbexact::SquareSum squares;
  pass.sum_of_squares(share.data, &squares);
  MPI_Allreduce(MPI_IN_PLACE, squares.limb, cbexact::SquareSum::kLimbs, MPI_INT64_T, MPI_SUM,
                MPI_COMM_WORLD);
  cbexact::Normalize(&squares);  // each limb the sum of one limb of every rank: carried again
  cbexact::PassStats stats;
  // For the benchmarks: with SPEECHKIT_PASS_TIMES set, rank 0 reports on standard error what each
  // pass spent scoring and in the reductions, and how many bytes each rank contributed.
  const bool report_times = std::getenv("SPEECHKIT_PASS_TIMES") != nullptr && rank == 0;
  float previous = 1000.0f;
  for (int done = 0; done < cbtrain::iters;) {
    const double started = MPI_Wtime();
    pass.run(codebook, share.data, &stats);
    const double scored = MPI_Wtime();
    MPI_Allreduce(MPI_IN_PLACE, stats.sums.data(),
                  static_cast<int>(stats.sums.size() * cbexact::FloatSum::kLimbs), MPI_INT64_T,
                  MPI_SUM, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, stats.counts.data(), numcv, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
    stats.normalize();  // the totals are normalized sums, as the distortion's products expect
    if (report_times) {
      const std::size_t words = stats.sums.size() * cbexact::FloatSum::kLimbs + stats.counts.size();
      std::fprintf(stderr, "pass %d: scoring %.6f s, reductions %.6f s, %zu bytes a rank\n",
                   done + 1, scored - started, MPI_Wtime() - scored, words * 8);
    }
    const double E =
        cbexact::Distortion(stats, codebook, squares, static_cast<std::uint64_t>(share.total));
    if (cbtrain::out_flag && rank == 0) {
      std::printf("distortion: %f\n", E);
      (void)std::fflush(stdout);  // progress pass by pass, also through a pipe; the final
                                  // flush before the end checks the stream
    }
    if (previous - E < 1e-7) break;
    if (cbexact::UpdateCodebook(codebook, &stats) >= 0) {
      if (rank == 0) std::fputs("Splitting caused an outlier, too much splitting\n", stderr);
      finish(1);
    }
    ++done;
    previous = static_cast<float>(E);
  }
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  int threads = 0;
  argc = take_own_options(argc, argv, &threads);
  if (threads == 0) {
    std::string why;
    threads = speechkit::DefaultThreadCount(&why);
    if (threads == 0) {
      if (rank == 0) std::fprintf(stderr, "cbtrain-mpi: %s\n", why.c_str());
      finish(1);
    }
  }
  parse_command_line(argc, argv);
  if (cbtrain::test_flag) {
    cbtrain::iters = 1;
    cbtrain::out_flag = 1;
    cbtrain::trainflag = 1;
  }
  const std::vector<FeatureHead> heads = share_heads(feature_file_names());
  const int D = heads.front().dimension;
  Share share = read_share(heads);
  float** codebook = start_codebook(share, D);
  train(codebook, share, D, threads);
  bool ok = true;
  if (!cbtrain::test_flag && rank == 0) {
    std::string why;
    ok = cbtrain::write_codebook(cbtrain::CodeFile.c_str(), codebook, cbtrain::numcv, D, &why) == 1;
    if (!ok) report(why);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "cbtrain-mpi: standard output: %s\n",
                 SystemErrorText(errno) ? SystemErrorText(errno) : "write failed");
    ok = false;
  }
  check_everywhere(ok);
  Free2d(reinterpret_cast<void**>(codebook));
  Free2d(reinterpret_cast<void**>(share.data));
  finish(0);
}
