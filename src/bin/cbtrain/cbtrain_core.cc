// cbtrain's settings, command line, vector-file reading and writing, and the LBG training loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cbtrain.h"
#include "errorstr.h"
#include "hostorder.h"
#include "lbg_pass.h"
#include "multidim.h"
#include "plumbing.hh"
#include "threads.hh"

namespace cbtrain {

int numcv = kDefaultNumcv;
int iters = kDefaultIters;
int trainflag = 0;
int rnd = kDefaultSeed;
int out_flag = 0;
int test_flag = 0;
std::string FeatureFile;
std::string CodeFile;
std::string BaseName;

int no_of_inputs = 0;
int ip_dimension = 0;
char headorder = 0;
char machineorder = 0;
char byteswap = 0;

namespace {

constexpr const char* kInsufficientData = "error: Insufficient data";
constexpr const char* kEmptyCell = "Splitting caused an outlier, too much splitting\n";

using File = speechkit::FileGuard;

struct FreeArray {
  void operator()(float** a) const noexcept { Free2d(reinterpret_cast<void**>(a)); }
};
using Array = std::unique_ptr<float*, FreeArray>;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

// Bytes left in f from its current position, or -1 when that cannot be known (pipes, devices),
// so that a head promising more than the file holds is refused before its array is made.
long long bytes_left(FILE* f) {
  const long here = std::ftell(f);
  if (here < 0) return -1;
  const int fd = fileno(f);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size > here ? st.st_size - here : 0;
  }
  // A stream over memory: its end is where seeking to the end lands.
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (std::fseek(f, here, SEEK_SET) != 0) return -1;
  return end > here ? end - here : 0;
}

// Reads count x dimension raw floats into the rows of a fresh array, byte-reversing each when
// swap is set. Null when the array cannot be made (*no_memory set) or the data ends early.
float** read_floats(FILE* f, int count, int dimension, bool swap, bool* no_memory) {
  *no_memory = false;
  Array rows(reinterpret_cast<float**>(Alloc2d(count, dimension, sizeof(float))));
  if (!rows) {
    *no_memory = true;
    return nullptr;
  }
  const std::size_t values = static_cast<std::size_t>(count) * static_cast<std::size_t>(dimension);
  if (std::fread(rows.get()[0], sizeof(float), values, f) != values) return nullptr;
  if (swap) {
    float* v = rows.get()[0];
    for (std::size_t k = 0; k < values; ++k) v[k] = SWAPF(v[k]);
  }
  return rows.release();
}

}  // namespace

void usage() {
  std::fprintf(stderr,
               "CB_TRAIN [options] {basename}\n"
               "\n"
               "{basename}: base name of feature vector and code book\n"
               "\n"
               "Where options can be any of the following:\n"
               "\t -f name of feature vector file     [basename.vec]\n"
               "\t -c name of code book file          [basename.code]\n"
               "\t -n number of vectors in codebook   [%d]\n"
               "\t -i maximum number of iterations    [%d]\n"
               "\t -s continue training               [start over]\n"
               "\t -r random number seed              [%d]\n"
               "\t -p display error measure on screen [do not]\n"
               "\t -t test codebook only              [train]\n"
               "\t -h This help message\n",
               numcv, iters, kDefaultSeed);
  std::exit(1);
}

void eerror(const char* message) {
  std::fprintf(stderr, "Error: %s\n", message);
  std::exit(-1);
}

void get_comline(int argc, char** argv) {
  int option = 0;
  while ((option = getopt(argc, argv, kOptions)) != -1) {
    switch (option) {
      case 'f':
        FeatureFile = optarg;
        break;
      case 'c':
        CodeFile = optarg;
        break;
      case 'n':
        numcv = std::atoi(optarg);
        break;
      case 'i':
        iters = std::atoi(optarg);
        break;
      case 'r':
        rnd = std::atoi(optarg);
        break;
      case 's':
        trainflag = 1;
        break;
      case 't':
        test_flag = 1;
        break;
      case 'p':
        out_flag = 1;
        break;
      default:  // -h, an unknown letter or a missing argument
        usage();
    }
  }
  if (argc - optind != 1) usage();
  BaseName = argv[optind];
  if (FeatureFile.empty()) FeatureFile = BaseName + ".vec";
  if (CodeFile.empty()) CodeFile = BaseName + ".code";
}

float** read_features(FILE* f, std::string* why) {
  int count = 0;
  int dimension = 0;
  if (std::fscanf(f, "%d\n", &count) != 1) count = 0;
  if (std::fscanf(f, "%d\n", &dimension) != 1) dimension = 0;
  no_of_inputs = count;
  ip_dimension = dimension;
  const int order = std::getc(f);
  headorder = order == EOF ? 0 : static_cast<char>(order);
  machineorder = static_cast<char>(HostOrder());
  byteswap =
      (machineorder == 0 && (headorder & 1) != 0) || (headorder == 0 && (machineorder & 1) != 0);
  if (count < 1 || dimension < 1) {
    *why = format("getdata: vector count %d and dimension %d must both be at least 1", count,
                  dimension);
    return nullptr;
  }
  const long long left = bytes_left(f);
  if (left >= 0 && left / static_cast<long long>(sizeof(float)) / dimension < count) {
    *why = kInsufficientData;
    return nullptr;
  }
  bool no_memory = false;
  float** data = read_floats(f, count, dimension, byteswap != 0, &no_memory);
  if (data == nullptr) *why = no_memory ? "get_data --> data Alloc2d failed" : kInsufficientData;
  return data;
}

float** get_data() {
  errno = 0;
  File f(std::fopen(FeatureFile.c_str(), "rb"));
  if (!f) eerror("getdata: can't open input file\n");
  std::string why;
  float** data = read_features(f.get(), &why);
  if (data == nullptr) eerror(why.c_str());
  return data;
}

float** read_codebook(FILE* f, const char* path, int dimension, std::string* why, bool* no_memory) {
  *no_memory = false;
  // The head goes straight into the settings: the file's count and dimension govern the run.
  const bool have_count = std::fscanf(f, "%d\n", &numcv) == 1;
  const bool have_dimension = have_count && std::fscanf(f, "%d\n", &ip_dimension) == 1;
  if (out_flag) {
    std::printf("Number of codes: %d\n", numcv);
    std::printf("Dimensionality : %d\n", ip_dimension);
  }
  if (!have_dimension) {
    *why = format("Load_Codebook: %s does not begin with a codevector count and dimension", path);
    return nullptr;
  }
  if (numcv < 1) {
    *why = format("Load_Codebook: %s gives a codevector count of %d, which must be at least 1",
                  path, numcv);
    return nullptr;
  }
  if (ip_dimension != dimension) {
    *why = format("Load_Codebook: %s holds codevectors of dimension %d, the feature vectors %d",
                  path, ip_dimension, dimension);
    return nullptr;
  }
  const int order = std::getc(f);
  headorder = order == EOF ? 0 : static_cast<char>(order);
  byteswap = (headorder != 0) != (machineorder != 0);
  const std::string short_file =
      format("Load_Codebook: %s is shorter than its %d codevectors of dimension %d", path, numcv,
             ip_dimension);
  const long long left = bytes_left(f);
  if (left >= 0 && left / static_cast<long long>(sizeof(float)) / ip_dimension < numcv) {
    *why = short_file;
    return nullptr;
  }
  float** codebook = read_floats(f, numcv, ip_dimension, byteswap != 0, no_memory);
  if (codebook == nullptr)
    *why = *no_memory ? std::string("Load_Codebook: codevect --> Alloc2d failed") : short_file;
  return codebook;
}

void Load_Codebook(const char* path, float*** codebook) {
  errno = 0;
  File f(std::fopen(path, "r"));
  if (!f) {
    std::fputs("Error: Load_Codebook:cdvec\n", stderr);
    std::exit(1);
  }
  std::string why;
  bool no_memory = false;
  float** loaded = read_codebook(f.get(), path, ip_dimension, &why, &no_memory);
  if (loaded == nullptr) {
    if (no_memory) eerror(why.c_str());
    static_cast<void>(std::fflush(stdout));  // the progress lines come before the message
    std::fprintf(stderr, "Error: %s\n", why.c_str());
    std::exit(1);
  }
  Free2d(reinterpret_cast<void**>(*codebook));
  *codebook = loaded;
}

namespace {

// Writes the codebook file's head and codevectors to out and closes it; fsync first when the
// stream is a regular file. Returns true, or false with the errno of the first failing call.
bool write_and_close(FILE* out, float** codebook, int m, int D, bool regular, int* failure) {
  // Each call's errno is taken right after it; the first failure ends the writing.
  bool ok = true;
  auto attempt = [&](auto call) {
    if (!ok) return;
    errno = 0;
    ok = call();
    if (!ok) *failure = errno;
  };
  attempt([&] { return std::fprintf(out, "%d\n%d\n", m, D) > 0; });
  attempt([&] { return std::fputc(machineorder, out) != EOF; });
  const std::size_t row = static_cast<std::size_t>(D);
  for (int i = 0; i < m; ++i)
    attempt([&] { return std::fwrite(codebook[i], sizeof(float), row, out) == row; });
  attempt([&] { return std::fflush(out) == 0; });
  if (regular) attempt([&] { return fsync(fileno(out)) == 0; });
  errno = 0;
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    *failure = errno;
  }
  return ok;
}

std::string write_failed(const char* path, int failure) {
  errno = failure;
  return format("Can't write codebook file %s: %s", path, SetErrorString("write failed"));
}

}  // namespace

int write_codebook(const char* path, float** codebook, int m, int D, std::string* why) {
  // Only a regular file (or a name not yet taken) is replaced through a temporary file. A
  // device, a pipe or a link to a name that does not exist yet is opened and written where it
  // is, as the name alone says: renaming over it would put a plain file in its place.
  std::string target = path;
  bool in_place = false;
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(path, nullptr)) {
      target = real;
      std::free(real);
    } else {
      in_place = true;
    }
  }
  mode_t mode = 0;
  if (!in_place && stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      in_place = true;
    } else {
      // A file that could not be opened for writing is refused, not replaced; the new file
      // gets the old one's permissions.
      errno = 0;
      const speechkit::OwnedFd probe(open(target.c_str(), O_WRONLY));
      if (!probe.Valid()) {
        *why = format("Can't open codebook file %s\n", path);
        return -1;
      }
      mode = st.st_mode & 07777;
    }
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  std::vector<char> temp(target.begin(), target.end());
  const char kSuffix[] = ".XXXXXX";
  temp.insert(temp.end(), kSuffix, kSuffix + sizeof kSuffix);
  int fd = -1;
  if (!in_place) {
    // Where no temporary name can be made beside it (a name at the length limit, a folder
    // that takes no new names) the file is written in place, as opening its name would.
    fd = mkstemp(temp.data());
    in_place = fd < 0;
  }
  int failure = 0;
  if (in_place) {
    errno = 0;
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) {
      *why = format("Can't open codebook file %s\n", path);
      return -1;
    }
    if (write_and_close(out, codebook, m, D, false, &failure)) return 1;
    *why = write_failed(path, failure);
    return -1;
  }
  // The temporary file is this run's own: every failure below closes and removes it.
  speechkit::OwnedFd descriptor(fd);
  speechkit::CreatedFileGuard made(temp.data(), fd, true);
  errno = 0;
  if (fchmod(fd, mode) != 0) {
    *why = write_failed(path, errno);
    return -1;
  }
  errno = 0;
  FILE* out = fdopen(fd, "w");
  if (out == nullptr) {
    *why = format("Can't open codebook file %s\n", path);
    return -1;
  }
  descriptor.Release();  // closed with the stream
  bool ok = write_and_close(out, codebook, m, D, true, &failure);
  if (ok) {
    errno = 0;
    if (rename(temp.data(), target.c_str()) == 0) {
      made.Keep();
      return 1;
    }
    failure = errno;
  }
  *why = write_failed(path, failure);
  return -1;
}

void print_op(const char* path, float** codebook, int m, int D) {
  std::string why;
  if (write_codebook(path, codebook, m, D, &why) != 1) eerror(why.c_str());
}

void Generate_RndVec(int* index, int m, int N) {
  std::srand(static_cast<unsigned>(rnd));
  for (int i = 0; i < m; ++i) index[i] = 0;
  if (m < 1 || m >= N) return;  // the draw could never finish
  // A draw is taken again while it equals any entry of the vector, the still empty ones (0)
  // included; a table of the numbers taken answers that in one look.
  std::unique_ptr<char[]> taken(new (std::nothrow) char[static_cast<std::size_t>(N)]());
  auto is_taken = [&](int b) {
    if (taken) return taken[b] != 0;
    for (int k = 0; k < m; ++k)
      if (index[k] == b) return true;
    return false;
  };
  if (taken) taken[0] = 1;
  for (int i = 0; i < m; ++i) {
    int b = 0;
    do {
      int r = 0;
      do r = std::rand();
      while (r == RAND_MAX);  // would give b = N, one past the last feature vector
      b = static_cast<int>(static_cast<double>(r) / 2147483647.0 * N);
    } while (is_taken(b));
    index[i] = b;
    if (taken) taken[b] = 1;
  }
}

int winning_cell(float** data, float** codebook, float* dist, int row, int m, int D) {
  std::unique_ptr<float[]> y(new (std::nothrow) float[static_cast<std::size_t>(m)]);
  if (!y) eerror("winning_cell: y --> malloc failed");
  const float* x = data[row];
  for (int i = 0; i < m; ++i) {
    const float* c = codebook[i];
    double xc = 0;
    double cc = 0;
    for (int j = 0; j < D; ++j) {
      xc += static_cast<double>(x[j]) * c[j];
      cc += static_cast<double>(c[j]) * c[j];
    }
    y[i] = static_cast<float>(xc - cc / 2);
  }
  int winner = 0;
  for (int i = 1; i < m; ++i)
    if (y[i] > y[winner]) winner = i;
  for (int j = 0; j < D; ++j) dist[j] = x[j] - codebook[winner][j];
  return winner;
}

void Centroid(float* codevector, float** data, const int* labels, int N, int D, int key) {
  for (int j = 0; j < D; ++j) codevector[j] = 0;
  int count = 0;
  for (int i = 0; i < N; ++i) {
    if (labels[i] != key) continue;
    for (int j = 0; j < D; ++j) codevector[j] += data[i][j];
    ++count;
  }
  if (count == 0) {
    static_cast<void>(std::fflush(stdout));  // the progress lines come before the message
    std::fputs(kEmptyCell, stderr);
    std::exit(1);
  }
  for (int j = 0; j < D; ++j) codevector[j] /= static_cast<float>(count);
}

LbgResult lbg_run(float** codebook, float** data, int m, int N, int D, int passes,
                  const std::function<void(double)>& on_pass) {
  LbgResult result;
  speechkit::Kernel kernel;
  std::string setting;
  const int threads = speechkit::DefaultThreadCount(&setting);
  if (threads == 0 || !speechkit::ChooseKernel(&kernel, &setting)) {
    result.setting = setting;
    return result;
  }
  LbgPass pass;
  result.failure = pass.init(m, N, D, kernel, threads);
  if (result.failure != nullptr) return result;
  float previous = 1000;
  const double components = static_cast<double>(D) * N;
  while (result.passes < passes) {
    const double distortion = pass.assign(codebook, data) / components;
    on_pass(distortion);
    if (previous - distortion < 1e-7) break;
    result.empty_cell = pass.update(codebook);
    if (result.empty_cell >= 0) break;
    ++result.passes;
    previous = static_cast<float>(distortion);
  }
  return result;
}

void LBG_Codebook(float** codebook, float** data, int m, int N, int D, int passes) {
  const LbgResult result = lbg_run(codebook, data, m, N, D, passes, [](double distortion) {
    if (out_flag) std::printf("distortion: %f\n", distortion);
  });
  if (!result.setting.empty()) eerror(result.setting.c_str());
  if (result.failure != nullptr) eerror(result.failure);
  if (result.empty_cell >= 0) {
    static_cast<void>(std::fflush(stdout));  // the progress lines come before the message
    std::fputs(kEmptyCell, stderr);
    std::exit(1);
  }
}

void Print_Vec(const float* vector, int n) {
  for (int i = 0; i < n; ++i) std::printf("%7.4f  ", vector[i]);
  std::printf("\n");
}

float dotvec(const float* a, const float* b, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * b[i];
  return static_cast<float>(sum);
}

}  // namespace cbtrain
