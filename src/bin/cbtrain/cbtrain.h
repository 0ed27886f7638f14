// The cbtrain codebook trainer: its settings, the vector-file readers and writer, and the LBG
// (generalised Lloyd) training. The program, its tests, its fuzz target and its benchmark share
// these routines; only the program-level ones print or end the process.
#ifndef SRC_BIN_CBTRAIN_CBTRAIN_H_
#define SRC_BIN_CBTRAIN_CBTRAIN_H_

#include <cstdio>
#include <functional>
#include <string>

namespace cbtrain {

// Defaults shown in the usage text.
constexpr int kDefaultNumcv = 64;
constexpr int kDefaultIters = 100;
constexpr int kDefaultSeed = 123;
constexpr const char* kOptions = "f:c:n:i:sr:tph";

// Settings, filled by get_comline.
extern int numcv;                // number of codevectors (-n)
extern int iters;                // maximum number of training passes (-i)
extern int trainflag;            // 1: start from the codebook file (-s)
extern int rnd;                  // seed of the random start (-r)
extern int out_flag;             // 1: print the distortion of every pass (-p)
extern int test_flag;            // 1: measure the codebook file only (-t)
extern std::string FeatureFile;  // -f, else BaseName + ".vec"
extern std::string CodeFile;     // -c, else BaseName + ".code"
extern std::string BaseName;

// What the readers found.
extern int no_of_inputs;   // N, feature vectors
extern int ip_dimension;   // D, components per vector
extern char headorder;     // order byte of the file being read
extern char machineorder;  // HostOrder()
extern char byteswap;      // 1 while the file being read must be byte-reversed

// --- program-level routines: they print and, on failure, end the process ---

// Parses the command line into the settings; calls usage on -h, a bad option or not exactly
// one operand.
void get_comline(int argc, char** argv);

// Writes the usage text (with the numcv and iters in force) to standard error and exits 1.
[[noreturn]] void usage();

// Writes "Error: <message>\n" to standard error and exits with status 255.
[[noreturn]] void eerror(const char* message);

// Reads FeatureFile and returns its N x D array (Free2d). Ends the run through eerror when the
// file cannot be opened, its head is unusable, it is short or memory runs out.
float** get_data();

// Loads the codebook file at path into *codebook (any array already there is released first),
// sized by the file's own count and dimension; numcv and ip_dimension take the file's values.
// Prints the count and dimension when out_flag is set. Exits 1 when the file cannot be opened,
// its dimension is not that of the feature data, or it is shorter than its head says.
void Load_Codebook(const char* path, float*** codebook);

// Writes the codebook file: to a temporary file beside path that replaces path only once every
// write and the close succeeded (devices and pipes are written in place). Ends the run through
// eerror on any failure, leaving an old file at path as it was.
void print_op(const char* path, float** codebook, int m, int D);

// Trains codebook (m x D) on data (N x D) for at most `passes` passes, printing the distortion
// of every pass when out_flag is set. Exits 1 when a codevector wins no feature vector, 255
// when memory runs out.
void LBG_Codebook(float** codebook, float** data, int m, int N, int D, int passes);

// Replaces codevector with the mean of the feature vectors labelled key (sums in single
// precision, in vector order). Exits 1 when there is none.
void Centroid(float* codevector, float** data, const int* labels, int N, int D, int key);

// Diagnostics that the program's flow does not call.
void Print_Vec(const float* vector, int n);
float dotvec(const float* a, const float* b, int n);

// --- cores: they report failures to their caller (winning_cell excepted) ---

// Fills index[0..m) with m distinct feature-vector numbers in 1..N-1 drawn with srand(rnd) and
// rand(). Needs 1 <= m < N; otherwise it leaves the vector zero-filled and draws nothing.
void Generate_RndVec(int* index, int m, int N);

// Index of the codevector nearest to data[row] (highest score x.c - c.c/2, formed in double and
// stored as float; ties to the lowest index); fills dist with data[row] minus that codevector.
// Ends the run through eerror when its score vector cannot be allocated.
int winning_cell(float** data, float** codebook, float* dist, int row, int m, int D);

// Reads a feature file from f: sets no_of_inputs, ip_dimension, headorder, machineorder and
// byteswap and returns the N x D array (Free2d), or null with *why set to the text get_data
// reports.
float** read_features(FILE* f, std::string* why);

// Reads a codebook file from f for feature vectors of the given dimension: sets numcv,
// ip_dimension, headorder and byteswap (machineorder must be set) and returns the numcv x D
// array, or null with *why set. When out_flag is set it prints the count and dimension as soon
// as the head is read. *no_memory tells an allocation failure from a bad file.
float** read_codebook(FILE* f, const char* path, int dimension, std::string* why, bool* no_memory);

// Writes a codebook file at path through a temporary file beside it. Returns 1, or -1 with *why
// set; on failure path is untouched and the temporary file removed. A file that cannot be
// opened for writing is refused; a path that is not a regular file (a device, a pipe), a link
// to a name not yet made, or a file beside which no temporary file can be made is written in
// place instead.
int write_codebook(const char* path, float** codebook, int m, int D, std::string* why);

// Outcome of lbg_run.
struct LbgResult {
  int passes = 0;                 // passes whose update was made
  int empty_cell = -1;            // first codevector that won nothing, or -1
  const char* failure = nullptr;  // allocation failure text, or null
  std::string setting;            // a bad SPEECHKIT_THREADS or SPEECHKIT_KERNEL, or empty
};

// The training loop of LBG_Codebook: calls on_pass with the distortion of every pass and stops
// on the first pass that is not at least 1e-7 below the one before (the first is compared with
// 1000), on an empty cell or after `passes` updates.
LbgResult lbg_run(float** codebook, float** data, int m, int N, int D, int passes,
                  const std::function<void(double)>& on_pass);

}  // namespace cbtrain

#endif  // SRC_BIN_CBTRAIN_CBTRAIN_H_
