// netscore: runs a file of labelled test vectors through a trained network and writes the
// recognition rate and the confusion matrix of true class against winning output neuron.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "errorstr.h"
#include "kernels.hh"
#include "multidim.h"
#include "netpass.h"
#include "nnet.h"
#include "numreader.h"
#include "plumbing.hh"
#include "threads.hh"

namespace {

constexpr const char* kOptions = "v";  // see netscore_print_usage
constexpr const char* kVersion = "May 11, 1993";
constexpr int kUsageStatus = 2;

FILE* inp = nullptr;   // the weight file
FILE* outp = nullptr;  // the report
FILE* datp = nullptr;  // the test vectors
NNet nn;
int nin = 0;              // N, the number of test vectors
int* clas = nullptr;      // the class label of each vector, 1 ... K
float** inact = nullptr;  // N rows of n_0 floats, the last the bias input 1.0
int** confn = nullptr;    // K x K: true label - 1 by winning output neuron
bool verbose = false;

void netscore_print_usage() {
  std::fputs("\nNETSCORE - Neural-Net classifier test program\n\n", stderr);
  std::fputs("usage: netscore [-v] weightfile vectorfile outputfile\n", stderr);
  std::fputs("description:\n\n", stderr);
  std::fputs("weightfile : the binary weight file produced by nettrain\n", stderr);
  std::fputs("vectorfile : the input vectors for testing with nettrial\n", stderr);
  std::fputs("outputfile : the ASCII output file of nettrial results\n\n", stderr);
  std::fputs("-v : run in verbose mode\n\n", stderr);
}

// Prints the message as perror does, or the message alone when no system call named a cause,
// and ends the run.
[[noreturn]] void eerror(const char* message) {
  const char* cause = SystemErrorText(errno);
  if (cause != nullptr)
    std::fprintf(stderr, "%s: %s\n", message, cause);
  else
    std::fprintf(stderr, "%s\n", message);
  std::exit(1);
}

// A failure that no system call caused.
[[noreturn]] void content_error(const char* message) {
  errno = 0;
  eerror(message);
}

// The report is opened (and so emptied) before the inputs are read: it must be neither of them.
void refuse_report_over_input(const char* report_path, const char* input_path) {
  if (!speechkit::SameFile(report_path, input_path)) return;
  std::fprintf(stderr, "netscore: %s: the output is the same file as the input %s\n", report_path,
               input_path);
  std::exit(1);
}

void open_files(const char* weight_path, const char* vector_path, const char* report_path) {
  refuse_report_over_input(report_path, weight_path);
  refuse_report_over_input(report_path, vector_path);
  errno = 0;
  inp = std::fopen(weight_path, "r");
  if (inp == nullptr) eerror("Error opening input file for weights");
  errno = 0;
  outp = std::fopen(report_path, "w");
  if (outp == nullptr) eerror("Error opening output file for results");
  errno = 0;
  datp = std::fopen(vector_path, "r");
  if (datp == nullptr) eerror("Error opening input file for test vectors");
}

void read_network(const char* weight_path) {
  if (NNRead(inp, &nn) != 1) {
    std::fprintf(stderr, "netscore: %s: %s\n", weight_path, speechkit::ErrorText());
    std::exit(1);
  }
  // Scoring needs at least one hidden layer between the inputs and the class outputs.
  if (nn.nlayers < 3) {
    std::fprintf(stderr, "netscore: %s: %s\n", weight_path, "fewer than three layers");
    std::exit(1);
  }
}

// The first failure met while reading test vectors, in file order.
struct ReadFailure {
  enum Kind { kNone, kEnd, kLabel, kTooManyClasses, kLabelBelowOne, kFeature };
  Kind kind = kNone;
  int vector = 0;   // 0-based
  int feature = 0;  // 0-based, for kFeature
};

// Reads count test vectors from first on out of reader into clas and inact, stopping at the
// first failure, which it returns.
ReadFailure read_records(netscore::NumberReader& reader, int first, int count) {
  const int n0 = nn.neurons[0];
  const int k_out = nn.neurons[nn.nlayers - 1];
  ReadFailure failure;
  for (int j = first; j < first + count; ++j) {
    failure.vector = j;
    long long label = 0;
    switch (reader.Read(&label)) {
      case netscore::NumberReader::kEnd:
        failure.kind = ReadFailure::kEnd;
        return failure;
      case netscore::NumberReader::kNotANumber:
        failure.kind = ReadFailure::kLabel;
        return failure;
      case netscore::NumberReader::kNumber:
        break;
    }
    if (label > k_out) {
      failure.kind = ReadFailure::kTooManyClasses;
      return failure;
    }
    if (label < 1) {
      failure.kind = ReadFailure::kLabelBelowOne;
      return failure;
    }
    clas[j] = static_cast<int>(label);
    float* row = inact[j];
    for (int i = 0; i + 1 < n0; ++i) {
      failure.feature = i;
      switch (reader.Read(&row[i])) {
        case netscore::NumberReader::kEnd:
          failure.kind = ReadFailure::kEnd;
          return failure;
        case netscore::NumberReader::kNotANumber:
          failure.kind = ReadFailure::kFeature;
          return failure;
        case netscore::NumberReader::kNumber:
          break;
      }
    }
    row[n0 - 1] = 1.0f;
  }
  failure.kind = ReadFailure::kNone;
  return failure;
}

// Ends the run with the message of a read failure; read_errno is the cause of a failed read
// of the file, 0 at a plain end of it.
[[noreturn]] void report(const ReadFailure& f, int read_errno) {
  char message[96];
  switch (f.kind) {
    case ReadFailure::kEnd:
      errno = read_errno;
      eerror("Insufficient data");
    case ReadFailure::kLabel:
      std::snprintf(message, sizeof message, "Unreadable label in test vector %d", f.vector + 1);
      content_error(message);
    case ReadFailure::kTooManyClasses:
      content_error("More classes than output neurons");
    case ReadFailure::kLabelBelowOne:
      std::snprintf(message, sizeof message, "Class label below 1 in test vector %d", f.vector + 1);
      content_error(message);
    case ReadFailure::kFeature:
    case ReadFailure::kNone:
      break;
  }
  std::snprintf(message, sizeof message, "Unreadable feature %d in test vector %d", f.feature + 1,
                f.vector + 1);
  content_error(message);
}

// The white space of the number reader: blank, and tab to carriage return.
bool is_space(char c) { return (c == ' ') | (static_cast<unsigned char>(c - '\t') < 5); }

// Test vectors are read block by block: each block of the file is cut into as many byte ranges
// as there are threads; the tokens that start in each range are counted, which tells every
// range the index of its first token and so where the first record starting in it begins; then
// every range reads the records that start in it (the last one running on past its end), all
// ranges at once. A record cut by the end of the block waits for the next one; one longer than
// the block makes the block grow. The first failure in file order is the one reported, so the
// messages are those of reading the vectors one after another.
class BlockReader {
 public:
  explicit BlockReader(int threads) : threads_(threads) {}

  // Reads every test vector, the file's bytes starting with the reader's unread ones.
  void read_all(netscore::NumberReader& reader) {
    const char* unread;
    const std::size_t kept = reader.Unread(&unread);
    // A megabyte per thread, but no more than an eighth of the vectors the blocks become.
    const std::size_t held =
        static_cast<std::size_t>(nin) * static_cast<std::size_t>(nn.neurons[0]) * sizeof(float);
    block_ = std::min(kBlockBytesPerThread * static_cast<std::size_t>(threads_),
                      std::max(kBlockBytesPerThread, held / 8));
    block_ = std::max(block_, 2 * kept);
    buffer_.resize(block_ + 1);
    std::memcpy(buffer_.data(), unread, kept);
    used_ = kept;
    const int tokens_per_record = nn.neurons[0];  // the label and n_0 - 1 features
    int done = 0;
    while (done < nin) {
      fill();
      char* data = buffer_.data();
      data[used_] = '\0';
      // A token that touches the end of the bytes may go on in the next block.
      const bool cut = !at_end_ && used_ > 0 && !is_space(data[used_ - 1]);
      const std::size_t parts =
          std::min<std::size_t>(threads_, std::max<std::size_t>(used_ / 4096, 1));
      std::vector<std::size_t> first_token(parts + 1, 0);
      auto count = [&](std::size_t part) {
        std::size_t begin, end;
        speechkit::PartRange(used_, parts, part, &begin, &end);
        first_token[part + 1] = count_token_starts(data, begin, end);
      };
      run_parts(parts, count);
      for (std::size_t part = 0; part < parts; ++part) first_token[part + 1] += first_token[part];
      const std::size_t tokens = first_token[parts] - (cut ? 1 : 0);
      const std::size_t T = static_cast<std::size_t>(tokens_per_record);
      const std::size_t left = static_cast<std::size_t>(nin - done);
      // Whole records here; at the end of the file also the one it cuts short.
      const std::size_t records = std::min(left, at_end_ ? (tokens + T - 1) / T : tokens / T);
      if (records == 0 && !at_end_) {
        grow();
        continue;
      }
      std::vector<ReadFailure> failures(parts);
      auto read = [&](std::size_t part) {
        std::size_t begin, end;
        speechkit::PartRange(used_, parts, part, &begin, &end);
        // The first record starting in this range, and how many do.
        const std::size_t first_record = (first_token[part] + T - 1) / T;
        std::size_t last_record = (first_token[part + 1] + T - 1) / T;
        if (first_record >= records) return;
        if (last_record > records) last_record = records;
        const std::size_t skip = first_record * T - first_token[part];
        std::size_t at = nth_token_start(data, begin, end, skip);
        if (at >= end) return;  // no record starts here
        netscore::NumberReader memory(data + at, data + used_);
        failures[part] = read_records(memory, done + static_cast<int>(first_record),
                                      static_cast<int>(last_record - first_record));
      };
      run_parts(parts, read);
      for (const ReadFailure& f : failures)
        if (f.kind != ReadFailure::kNone) report(f, read_errno_);
      done += static_cast<int>(records);
      if (done < nin && at_end_) report(ReadFailure{ReadFailure::kEnd, done, 0}, read_errno_);
      // What is left starts at the first token not read, found in its range by the counts.
      const std::size_t first_unread = records * T;
      std::size_t carry_from = used_;
      if (first_unread < first_token[parts]) {
        std::size_t part = 0;
        while (first_token[part + 1] <= first_unread) ++part;
        std::size_t begin, end;
        speechkit::PartRange(used_, parts, part, &begin, &end);
        carry_from = nth_token_start(data, begin, end, first_unread - first_token[part]);
      }
      std::memmove(data, data + carry_from, used_ - carry_from);
      used_ -= carry_from;
    }
  }

 private:
  // The part loop, given the task through one reference so that handing it over allocates
  // nothing.
  template <typename Task>
  void run_parts(std::size_t parts, Task& task) {
    speechkit::RunParts(threads_, parts, [&task](std::size_t part) { task(part); });
  }

  static constexpr std::size_t kBlockBytesPerThread = std::size_t{1} << 20;

  // Reads on to a full block (or the end of the file).
  void fill() {
    while (!at_end_ && used_ < block_) {
      errno = 0;
      const std::size_t got = std::fread(buffer_.data() + used_, 1, block_ - used_, datp);
      used_ += got;
      if (got == 0) {
        at_end_ = true;
        read_errno_ = std::ferror(datp) ? errno : 0;
      }
    }
  }

  void grow() {
    block_ *= 2;
    buffer_.resize(block_ + 1);
  }

  // Tokens that start in data[begin, end): a non-space byte after a space or at 0. Each byte
  // is looked at with the one before it, with nothing carried from step to step, so that the
  // compiler can take many bytes at once.
  static std::size_t count_token_starts(const char* data, std::size_t begin, std::size_t end) {
    std::size_t count = 0;
    std::size_t i = begin;
    if (i == 0 && i < end) count += !is_space(data[i++]);
    for (; i < end; ++i) count += is_space(data[i - 1]) & !is_space(data[i]);
    return count;
  }

  // Where the token `skip` tokens after the first one starting at or after begin starts, or
  // end when it does not start before end.
  static std::size_t nth_token_start(const char* data, std::size_t begin, std::size_t end,
                                     std::size_t skip) {
    bool in_space = begin == 0 || is_space(data[begin - 1]);
    for (std::size_t i = begin; i < end; ++i) {
      const bool space = is_space(data[i]);
      if (in_space && !space && skip-- == 0) return i;
      in_space = space;
    }
    return end;
  }

  const int threads_;
  std::vector<char> buffer_;
  std::size_t block_ = 0;
  std::size_t used_ = 0;
  bool at_end_ = false;
  int read_errno_ = 0;
};

// Reads N, makes the tables and reads every test vector.
void read_vectors(netscore::NumberReader& reader, int threads) {
  const int n0 = nn.neurons[0];
  const int k_out = nn.neurons[nn.nlayers - 1];
  long long count = 0;
  switch (reader.Read(&count)) {
    case netscore::NumberReader::kEnd:
      eerror("Suspicious value for number of input vectors");
    case netscore::NumberReader::kNotANumber:
      content_error("Suspicious value for number of input vectors");
    case netscore::NumberReader::kNumber:
      break;
  }
  if (count < 2 || count > INT_MAX) content_error("Suspicious value for number of input vectors");
  nin = static_cast<int>(count);

  confn = reinterpret_cast<int**>(Alloc2d(k_out, k_out, sizeof(int)));
  if (confn == nullptr) eerror("confn Alloc2d error");
  errno = 0;
  clas = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(nin)));
  if (clas == nullptr) eerror("clas malloc error");
  inact = reinterpret_cast<float**>(Alloc2d(nin, n0, sizeof(float)));
  if (inact == nullptr) eerror("inact Alloc2d error");

  if (verbose) std::printf("\nNETSCORE - Beginning test vector check\n\n");
  BlockReader blocks(threads);
  blocks.read_all(reader);
}

// Runs every vector through the network and counts each winner in its true label's row. The
// vectors are scored in ranges on all threads, each thread with its own copy of the plan (the
// scratch rows) and its own counts; the counts are whole numbers, so adding them up afterwards
// gives the one-thread matrix whatever the order.
void classify(speechkit::Kernel kernel, int threads) {
  const int k_out = nn.neurons[nn.nlayers - 1];
  netpass::Plan plan;
  std::vector<netpass::Plan> plans;
  std::vector<int> winners, counts;
  std::vector<int> free_slots;
  const std::size_t n = static_cast<std::size_t>(nin);
  const std::size_t parts = threads > 1 ? std::min(n, static_cast<std::size_t>(threads) * 4) : 1;
  const int slots = static_cast<int>(std::min<std::size_t>(parts, threads));
  const std::size_t cells = static_cast<std::size_t>(k_out) * k_out;
  try {
    winners.resize(n);
    if (!netpass::MakePlan(nn, &plan)) throw std::bad_alloc();
    plan.kernel = kernel;
    plans.assign(slots, plan);
    counts.assign(cells * slots, 0);
    for (int k = slots - 1; k >= 0; --k) free_slots.push_back(k);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    eerror("work space malloc error");
  }
  std::mutex slot_lock;
  auto score = [&](std::size_t part) {
    int slot;
    {
      std::lock_guard<std::mutex> hold(slot_lock);
      slot = free_slots.back();
      free_slots.pop_back();
    }
    std::size_t begin, end;
    speechkit::PartRange(n, parts, part, &begin, &end);
    netpass::ScoreRows(plans[slot], inact + begin, static_cast<int>(end - begin),
                       winners.data() + begin, nullptr);
    int* mine = counts.data() + cells * slot;
    for (std::size_t j = begin; j < end; ++j)
      ++mine[static_cast<std::size_t>(clas[j] - 1) * k_out + winners[j]];
    std::lock_guard<std::mutex> hold(slot_lock);
    free_slots.push_back(slot);
  };
  // The task goes to the part loop through one reference, which allocates nothing.
  speechkit::RunParts(threads, parts, [&score](std::size_t part) { score(part); });
  for (int slot = 0; slot < slots; ++slot)
    for (int r = 0; r < k_out; ++r)
      for (int k = 0; k < k_out; ++k)
        confn[r][k] += counts[cells * slot + static_cast<std::size_t>(r) * k_out + k];
}

// The kernel and thread count from the environment; a bad setting ends the run before any
// file is touched.
void choose_settings(speechkit::Kernel* kernel, int* threads) {
  std::string problem;
  *threads = speechkit::DefaultThreadCount(&problem);
  if (*threads == 0 || !speechkit::ChooseKernel(kernel, &problem)) {
    std::fprintf(stderr, "netscore: %s\n", problem.c_str());
    std::exit(1);
  }
}

void write_report(const char* report_path) {
  const int k_out = nn.neurons[nn.nlayers - 1];
  int correct = 0;
  for (int k = 0; k < k_out; ++k) correct += confn[k][k];
  errno = 0;
  std::fprintf(outp, " # of its.: %d; %% correct= %5.2f\n", nn.iterations, 100.0 * correct / nin);
  std::fprintf(outp, "label");
  for (int k = 1; k <= k_out; ++k) std::fprintf(outp, " %4d", k);
  std::fprintf(outp, "\n");
  std::fprintf(outp, "-----");
  for (int k = 1; k <= k_out; ++k) std::fprintf(outp, " ----");
  std::fprintf(outp, "\n");
  for (int r = 1; r <= k_out; ++r) {
    std::fprintf(outp, "%4d:", r);
    for (int k = 1; k <= k_out; ++k) std::fprintf(outp, " %4d", confn[r - 1][k - 1]);
    std::fprintf(outp, "\n");
  }
  // The report is the run's result: a full disk must not end in a success.
  const bool written = std::fflush(outp) == 0 && !std::ferror(outp);
  if (!written) {
    std::fprintf(stderr, "netscore: %s: %s\n", report_path, SetErrorString("fwrite failed"));
    std::exit(1);
  }
  errno = 0;
  const int closed = std::fclose(outp);
  outp = nullptr;
  if (closed != 0) {
    std::fprintf(stderr, "netscore: %s: %s\n", report_path, SetErrorString("fclose failed"));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    if (c == 'v') {
      verbose = true;
    } else {
      netscore_print_usage();
      return kUsageStatus;
    }
  }
  if (argc - optind != 3) {
    netscore_print_usage();
    return kUsageStatus;
  }
  const char* weight_path = argv[optind];
  const char* vector_path = argv[optind + 1];
  const char* report_path = argv[optind + 2];

  if (verbose) {
    std::printf("\nNETSCORE - A neural-net classifier tester\n\n");
    std::printf("         Version:       %s \n", kVersion);
    std::printf("         Weight file:   %s \n", weight_path);
    std::printf("         Vector file:   %s \n", vector_path);
    std::printf("         Output file:   %s \n\n", report_path);
  }
  speechkit::Kernel kernel;
  int threads;
  choose_settings(&kernel, &threads);
  open_files(weight_path, vector_path, report_path);
  read_network(weight_path);
  try {
    netscore::NumberReader reader(datp);
    read_vectors(reader, threads);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    eerror("netscore");
  }
  classify(kernel, threads);
  if (verbose) std::printf("NETSCORE - Writing confusion matrix\n\n");
  write_report(report_path);
  if (verbose) std::printf("NETSCORE - Execution completed\n\n");
  return 0;
}
