// nettrain: trains a multi-layer perceptron on a file of labelled vectors and writes it as a
// weight file for netscore.
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plumbing.hh"
#include "program_options.hh"
#include "threads.hh"
#include "trainer.hh"
#include "vector_set.hh"

namespace {

// A colon marks a letter that takes an argument, so only p and h stand alone. Each letter needs
// its case in parse, as the default there ends the run with the usage text.
constexpr const char* kOptions = "H:C:e:b:r:u:s:V:pj:h";
// 1048576; the messages for -H and -C spell the number out, so they change with it.
constexpr int kMaxUnits = 1 << 20;

// The pointers refer to argv strings and own nothing. A null heldout means a run without held-out
// vectors; parse sets train and out before it returns.
struct Options {
  nettrain::Settings settings;
  const char* heldout = nullptr;
  bool progress = false;
  const char* train = nullptr;
  const char* out = nullptr;
};

void print_usage(FILE* to) {
  std::fprintf(
      to,
      "usage: nettrain [-H h1,h2,...] [-C classes] [-e epochs] [-b batch] [-r rate]\n"
      "                [-u momentum] [-s seed] [-V heldout.vec] [-p] [-j threads] train.vec "
      "out.net\n"
      "\n"
      "Trains a network of logistic units (the features with a bias unit, the hidden layers, one\n"
      "output per class) by minibatch gradient descent with momentum on the cross-entropy of\n"
      "each output against 1 for the vector's class and 0 for the others, and writes it as a\n"
      "weight file for netscore. Vector files are in netscore's layout; \"-\" is standard input.\n"
      "\n"
      "\t-H h1,h2,...  units of each hidden layer                  [%d]\n"
      "\t-C classes    number of outputs                          [the largest class]\n"
      "\t-e epochs     passes over the training vectors            [%d]\n"
      "\t-b batch      vectors per step                            [%d]\n"
      "\t-r rate       learning rate                               [%g]\n"
      "\t-u momentum   momentum, from 0 to below 1                 [%g]\n"
      "\t-s seed       seed of the initial weights and the orders  [%" PRIu64
      "]\n"
      "\t-V file       held-out vectors: their rate each epoch, the best epoch's weights kept\n"
      "\t-p            one line per epoch on standard output\n"
      "\t-j threads    threads                                     [%s or the CPUs]\n"
      "\t-h, --help    this help text; --version the version\n",
      nettrain::kDefaultHidden, nettrain::kDefaultEpochs, nettrain::kDefaultBatch,
      static_cast<double>(nettrain::kDefaultRate), static_cast<double>(nettrain::kDefaultMomentum),
      nettrain::kDefaultSeed, speechkit::kThreadsVariable);
}

[[noreturn]] void usage_error() {
  print_usage(stderr);
  std::exit(1);
}

// Never returns, so callers go on to use their value without an else branch.
[[noreturn]] void bad_value(char option, const char* what, const char* text) {
  std::fprintf(stderr, "nettrain: -%c needs %s, not \"%s\"\n", option, what, text);
  std::exit(1);
}

// Callers pass a high of at most INT_MAX, so that their cast to int keeps an accepted value.
long long whole(char option, const char* text, long long low, long long high, const char* what) {
  long long value = 0;
  if (!speechkit::ParseWhole(text, low, high, &value)) bad_value(option, what, text);
  return value;
}

// Knows no range: the cases for -r and -u test their own bounds on the result.
float real(char option, const char* text, const char* what) {
  float value = 0;
  if (!speechkit::ParseFinite(text, &value)) bad_value(option, what, text);
  return value;
}

// Cuts the list at its commas: for "300,100" the first comma is at 3, the item is "300" and start
// becomes 4; no comma follows, so "100" is the last item. An empty item, as after a trailing
// comma, still goes through whole.
std::vector<int> layer_sizes(const char* text) {
  std::vector<int> sizes;
  std::string list(text);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string item =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    sizes.push_back(static_cast<int>(whole('H', item.c_str(), 1, kMaxUnits,
                                           "unit counts from 1 to 1048576, separated by commas")));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return sizes;
}

Options parse(int argc, char** argv) {
  // Comes before getopt, whose option string knows no long options.
  speechkit::AnswerHelpOrVersion(argc, argv, "nettrain", print_usage);
  Options o;
  std::string error;
  // The default is set first so that a later -j replaces it.
  o.settings.threads = speechkit::DefaultThreadCount(&error);
  if (o.settings.threads == 0) {
    std::fprintf(stderr, "nettrain: %s\n", error.c_str());
    std::exit(1);
  }
  // An int, not a char, so that the end mark -1 stays distinct from every option letter.
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'H':
        o.settings.hidden = layer_sizes(optarg);
        break;
      case 'C':
        // Training takes the largest class of the training set when the count is not above 0, so
        // the lower bound of 1 keeps that meaning out of reach of an explicit -C.
        o.settings.classes =
            static_cast<int>(whole('C', optarg, 1, kMaxUnits, "a class count from 1 to 1048576"));
        break;
      case 'e':
        o.settings.epochs =
            static_cast<int>(whole('e', optarg, 1, INT_MAX, "an epoch count from 1"));
        break;
      case 'b':
        o.settings.batch = static_cast<int>(whole('b', optarg, 1, INT_MAX, "a batch size from 1"));
        break;
      case 'r': {
        o.settings.rate = real('r', optarg, "a learning rate above 0");
        if (o.settings.rate <= 0) bad_value('r', "a learning rate above 0", optarg);
        break;
      }
      case 'u': {
        o.settings.momentum = real('u', optarg, "a momentum from 0 to below 1");
        // Under a constant gradient the steps grow towards rate * gradient / (1 - momentum), ten
        // times the plain step at 0.9; at 1 the velocity would never decay. 0 gives plain gradient
        // descent.
        if (o.settings.momentum < 0 || o.settings.momentum >= 1)
          bad_value('u', "a momentum from 0 to below 1", optarg);
        break;
      }
      case 's': {
        unsigned long long seed = 0;
        if (!speechkit::ParseUnsigned(optarg, &seed))
          bad_value('s', "a whole number from 0", optarg);
        o.settings.seed = seed;
        break;
      }
      case 'V':
        o.heldout = optarg;
        break;
      case 'p':
        o.progress = true;
        break;
      case 'j': {
        o.settings.threads = speechkit::ParseThreadCount(optarg);
        if (o.settings.threads == 0) bad_value('j', "a thread count from 1 to 1024", optarg);
        break;
      }
      case 'h':
        print_usage(stdout);
        std::exit(0);
      // getopt returns '?' for an unknown letter or a missing argument.
      default:
        usage_error();
    }
  }
  if (argc - optind != 2) usage_error();
  o.train = argv[optind];
  o.out = argv[optind + 1];
  // One stream cannot supply two sets: reading the first would use up the second. Either one alone
  // may be "-".
  if (o.heldout != nullptr && std::strcmp(o.heldout, "-") == 0 && std::strcmp(o.train, "-") == 0) {
    std::fprintf(stderr,
                 "nettrain: the training and held-out sets cannot both be standard input\n");
    std::exit(1);
  }
  return o;
}

// Ends the program on failure, so main uses the sets without a further check.
void read_set(const char* path, int threads, nettrain::VectorSet* set) {
  std::string error;
  if (!nettrain::ReadVectorSet(path, threads, set, &error)) {
    std::fprintf(stderr, "nettrain: %s: %s\n", path, error.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // The weight file replaces what its name held; never a vector file of the run.
  for (const char* input : {o.train, o.heldout}) {
    // Tested before anything is read or trained, because the final rename would replace the vector
    // file.
    if (input != nullptr && speechkit::SameFile(o.out, input)) {
      std::fprintf(stderr, "nettrain: %s: is a vector file of the run, not written\n", o.out);
      return 1;
    }
  }
  nettrain::VectorSet train, heldout;
  read_set(o.train, o.settings.threads, &train);
  if (o.heldout != nullptr) read_set(o.heldout, o.settings.threads, &heldout);

  // Train calls this at the end of each epoch, after any held-out scoring.
  auto report = [&](const nettrain::EpochReport& r) {
    if (!o.progress) return;
    // The training rate and loss are gathered batch by batch while the weights change, so they do
    // not measure the epoch's final network.
    std::printf("epoch %d: loss %.6f, training %.2f%%", r.epoch, r.loss, r.train_rate);
    if (r.has_heldout) std::printf(", held-out %.2f%%", r.heldout_rate);
    // The clock stops before the held-out scoring, so this is training time alone.
    std::printf(", %.2f ms\n", r.seconds * 1e3);
    (void)std::fflush(stdout);  // line by line through a pipe; the end checks the stream
  };
  nettrain::Network net;
  std::string error;
  if (!nettrain::Train(o.settings, train, o.heldout != nullptr ? &heldout : nullptr, report, &net,
                       &error)) {
    // Messages about a set name it; the others concern the run.
    const char* about = error.rfind("training set", 0) == 0   ? o.train
                        : error.rfind("held-out set", 0) == 0 ? o.heldout
                                                              : nullptr;
    // The prefixes must match the wording of the messages in Trainer::Run. A held-out message
    // arises only when that set was passed, so o.heldout is not null here.
    if (about != nullptr)
      std::fprintf(stderr, "nettrain: %s: %s\n", about, error.c_str());
    else
      std::fprintf(stderr, "nettrain: %s; %s not written\n", error.c_str(), o.out);
    return 1;
  }
  // Writes a temporary file and renames it, so a failed write leaves the earlier file under this
  // name as it was.
  if (!nettrain::WriteWeightFile(o.out, net, &error)) {
    std::fprintf(stderr, "nettrain: %s: %s\n", o.out, error.c_str());
    return 1;
  }
  // The epoch is the last one, or with held-out vectors the first to reach the best rate. The
  // layer count includes the input: -H 300,100 gives 4.
  if (o.progress)
    std::printf("%s: the network of epoch %d, %d layers\n", o.out, net.iterations,
                static_cast<int>(net.neurons.size()));
  // An earlier flush may have failed and left only the stream's error flag; with errno cleared,
  // that case reports EIO instead of an unrelated error. The weight file is already in place by
  // now, even when the exit status is 1.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "nettrain: standard output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return 1;
  }
  return 0;
}
