// labconv: converts label files between vavo, Praat TextGrids, TIMIT .phn, HTK .lab and master
// label files, and Kaldi CTM.
//
// Each input is read whole and checked before anything is written; every output goes through a
// temporary file beside it and a rename, so a refused input leaves no file at all and a reader
// never sees half of one. The other inputs still convert; the status says whether all did.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "labformats.h"
#include "plumbing.hh"

namespace {

using labformats::Error;
using labformats::Format;

// A letter followed by a colon takes an argument. V is absent here, so the version is reached only
// through the long option, and a plain -V ends in the default case of get_comline with status 1.
constexpr const char* kOptions = "t:f:T:r:p:E:W:O:D:o:d:h";
constexpr std::int64_t kDefaultRate = 16000;
constexpr const char* kDefaultFrame = "1.0";
constexpr char kDefaultWhite = '_';
constexpr const char* kDefaultTierName = "phones";

constexpr const char* kUsage =
    "Usage: labconv -t TO [-f FROM] [-T TIER] [-r RATE] [-p MS] [-E LABEL] [-W CHAR]\n"
    "               [-O refuse|trim] [-D SECONDS] [-o OUT | -d DIR] FILE...\n"
    "Converts label files; formats: vavo, textgrid (Praat), phn (TIMIT), lab and mlf (HTK),\n"
    "ctm (Kaldi).\n"
    "\n"
    "  -t TO       format to write\n"
    "  -f FROM     format to read (default: from each file's extension or first line)\n"
    "  -T TIER     TextGrid tier to read (default: phones, else the first interval tier)\n"
    "  -r RATE     sampling rate of phn files (default 16000)\n"
    "  -p MS       vavo frame length written, in milliseconds (default 1.0; a vavo file\n"
    "              read keeps its own)\n"
    "  -E LABEL    label for empty intervals (default: they are gaps)\n"
    "  -W CHAR     what white space inside a label becomes (default _)\n"
    "  -O HOW      overlapping segments: refuse (default) or trim the later one\n"
    "  -D SECONDS  length of the TextGrid written (default: its last end)\n"
    "  -o OUT      the one output file (- for standard output)\n"
    "  -d DIR      folder of the outputs, made when missing (default: the current folder)\n"
    "  -h, --help  this text; --version the version\n";

// Filled by get_comline before any file is touched and only read afterwards. Each have_ flag
// separates a value the user gave from a default that merely stands in the field.
struct Settings {
  Format to = Format::kVavo;
  bool have_from = false;
  Format from = Format::kVavo;
  labformats::ReadOptions read;
  labformats::CleanOptions clean;
  bool have_frame = false;
  // Ticks per frame as a fraction, numerator over denominator, so that frame lengths can be
  // compared by cross-multiplying without rounding.
  labformats::Grid frame{labformats::kTicksPerMillisecond, 1};
  std::string frame_text;  // MillisecondsPerFrame as written, "%f"
  bool have_length = false;
  std::int64_t length = 0;  // ticks
  std::string out;
  std::string dir = ".";
  std::vector<std::string> inputs;
};

// State shared by the whole run. convert and put_output add to it one input at a time, main turns
// all_converted into the exit status, and write_combined uses up combined at the end.
Settings settings;
bool all_converted = true;
// Targets already claimed, by the exact text of their path. put_output enters a name before
// filling the file, so a target whose writing failed stays claimed too.
std::set<std::string> outputs_made;
// Cleaned utterances waiting for the single MLF or CTM file, in the order of the inputs. It stays
// empty for the other formats.
std::vector<labformats::Named> combined;

// Called only while the command line is being checked, before make_dir, so a refused command line
// leaves no folder and no output behind.
[[noreturn]] void usage_error(const std::string& problem) {
  std::fprintf(stderr, "labconv: %s\n%s", problem.c_str(), kUsage);
  std::exit(1);
}

void complain(const std::string& file, const std::string& text, long line = 0) {
  if (line > 0)
    std::fprintf(stderr, "labconv: %s: line %ld: %s\n", file.c_str(), line, text.c_str());
  else
    std::fprintf(stderr, "labconv: %s: %s\n", file.c_str(), text.c_str());
}

// Records the failure without stopping: the caller returns or goes on to the next utterance, and
// the exit status becomes 1 at the end. Use complain alone for remarks that must not change the
// status.
void fail(const std::string& file, const std::string& text, long line = 0) {
  complain(file, text, line);
  all_converted = false;
}

labformats::Format format_option(const char* name) {
  Format f;
  if (!labformats::FormatFromName(name, &f)) usage_error(std::string("unknown format: ") + name);
  return f;
}

// The range from tab to carriage return covers codes 9 to 13, so newline, vertical tab and form
// feed count as well. No locale is consulted.
bool has_space(std::string_view s) {
  for (const char c : s)
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  return false;
}

// Parses the options first and checks how they combine afterwards, so their order on the command
// line does not matter to those checks.
void get_comline(int argc, char** argv) {
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {}};
  bool have_to = false;
  std::string frame = kDefaultFrame;
  settings.read.sample_rate = kDefaultRate;
  settings.clean.white = kDefaultWhite;
  int c;
  while ((c = getopt_long(argc, argv, kOptions, kLong, nullptr)) != -1) {
    switch (c) {
      case 't':
        settings.to = format_option(optarg);
        have_to = true;
        break;
      case 'f':
        settings.from = format_option(optarg);
        settings.have_from = true;
        break;
      case 'T':
        settings.read.tier = optarg;
        break;
      case 'r': {
        std::int64_t rate = 0;
        // A point or an exponent is refused before parsing, so 16000.0 and 16e3 are both errors
        // even though they name whole numbers. The accepted range is 1 to 1000000000, which also
        // keeps zero from becoming a divisor in the sample grid of write_one.
        if (std::strpbrk(optarg, ".eE") != nullptr || !labformats::ParseDecimal(optarg, 0, &rate) ||
            rate < 1 || rate > 1000000000)
          usage_error(std::string("-r wants a whole number of samples per second: ") + optarg);
        settings.read.sample_rate = rate;
        break;
      }
      case 'p':
        frame = optarg;
        settings.have_frame = true;
        break;
      case 'E':
        settings.clean.label_empty = true;
        settings.clean.empty_label = optarg;
        if (settings.clean.empty_label.empty() || has_space(optarg))
          usage_error("-E wants one word");
        break;
      case 'W':
        // The length is counted in bytes, so a character that takes several bytes in UTF-8 is
        // refused. White space is refused because the replacement would otherwise bring back what
        // it is meant to remove.
        if (std::strlen(optarg) != 1 || has_space(optarg))
          usage_error("-W wants one character that is not white space");
        settings.clean.white = optarg[0];
        break;
      case 'O':
        if (std::strcmp(optarg, "trim") == 0)
          settings.clean.trim = true;
        else if (std::strcmp(optarg, "refuse") != 0)
          usage_error(std::string("-O wants refuse or trim: ") + optarg);
        break;
      case 'D':
        // Seven decimals are allowed because the length is kept in ticks, the same unit as the
        // span ends it is compared with in write_one.
        if (!labformats::ParseDecimal(optarg, 7, &settings.length) || settings.length < 0)
          usage_error(std::string("-D wants a length in seconds: ") + optarg);
        settings.have_length = true;
        break;
      case 'o':
        settings.out = optarg;
        break;
      case 'd':
        settings.dir = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      case 'V':
        std::printf("labconv (speechkit) %s\n", SPEECHKIT_VERSION);
        std::exit(0);
      default:
        std::fputs(kUsage, stderr);
        std::exit(1);
    }
  }
  if (!have_to) usage_error("-t names the format to write");
  for (int i = optind; i < argc; ++i) settings.inputs.emplace_back(argv[i]);
  if (settings.inputs.empty()) usage_error("no files to convert");
  if (!settings.out.empty() && settings.dir != ".") usage_error("give -o or -d, not both");
  // MLF and CTM gather every input into one file, so -o may go with several inputs there. The
  // other formats make a file per utterance, and one name cannot serve them all.
  const bool one_output = settings.to == Format::kMlf || settings.to == Format::kCtm;
  if (!settings.out.empty() && !one_output && settings.inputs.size() > 1)
    usage_error("-o names one output; use -d for several");

  // The frame length goes into the file as "%f" of a float, so it must read back as given.
  labformats::Grid given, written;
  // Large enough for the longest finite float under %f: a sign, 39 digits, the point and six
  // decimals.
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<float>(std::atof(frame.c_str())));
  // Compares the two fractions by cross-multiplying in 128 bits, which 64-bit factors cannot
  // overflow. For example, 1.0 is written as 1.000000 and passes, while 1.2345678 is written as
  // 1.234568, a different fraction, and is refused. The comparison runs only when both texts have
  // parsed.
  if (!labformats::FrameGrid(frame, &given) || !labformats::FrameGrid(text, &written) ||
      static_cast<__int128>(given.numerator) * written.denominator !=
          static_cast<__int128>(written.numerator) * given.denominator)
    usage_error("-p wants a positive frame length of at most six decimals: " + frame);
  settings.frame = given;
  settings.frame_text = text;
}

// Drops the folders and the last extension: x/a.b.lab gives a.b. When there is no slash, rfind
// returns npos and adding 1 wraps to 0, which keeps the whole path. A leading dot is not taken for
// an extension, so .lab stays .lab.
std::string stem_of(const std::string& path) {
  if (path == "-") return "stdin";
  std::string base = path.substr(path.rfind('/') + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

// A name that came from inside a file must stay one plain file name in the output folder.
bool plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass. As signed chars they
  // would be negative and fall below 0x20.
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  return true;
}

// A name written inside a CTM line or an MLF entry's quotes is one word without quotes.
bool one_word(const std::string& name) {
  return !has_space(name) && name.find('"') == std::string::npos;
}

// Returns the raw bytes, white space and line ends included, and reports failure by throwing
// Error. put_output also uses it to read back a temporary file bound for standard output.
std::string read_all(const std::string& path) {
  if (path == "-") {
    std::string bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw Error("cannot read standard input");
    return bytes;
  }
  std::string bytes, problem;
  if (!labformats::ReadFileBytes(path.c_str(), &bytes, &problem)) throw Error(problem);
  return bytes;
}

// The mask can be read only by setting it, so it is replaced for a moment and put back. It belongs
// to the whole process: a file created by another thread in between would get the wrong
// permissions.
mode_t creation_mask() {
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

// Needs a file that already exists, since O_CREAT is not given; the callers make it with mkstemp.
// Every failure closes the descriptor and throws, which keeps put_output from reaching its rename.
void write_bytes(const std::string& path, const std::string& bytes) {
  errno = 0;
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) throw Error(std::string("cannot write: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted call wrote nothing, so it is simply repeated. A short write is also normal,
    // and the loop goes on from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept aside because close may overwrite errno before the message is built.
      const int e = errno;
      close(fd);
      throw Error(std::string("cannot write: ") + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Finished outputs get the permissions of any new file, as vavo files do.
  errno = 0;
  // mkstemp creates files readable by their owner alone, and the rename would carry that over to
  // the output. With a mask of 022 the result is 0644.
  if (fchmod(fd, 0666 & ~creation_mask()) != 0) {
    const int e = errno;
    close(fd);
    throw Error(std::string("cannot set the permissions: ") + std::strerror(e));
  }
  errno = 0;
  // Some file systems report a failed write only at close, so the result counts as part of the
  // write.
  if (close(fd) != 0) throw Error(std::string("cannot write: ") + std::strerror(errno));
}

// Removes a temporary file when the step that fills it fails.
struct TempFile {
  // An empty path means there is nothing to remove. Set it only once the file exists, and clear it
  // when the file has been handed over, as put_output does after its rename.
  std::string path;
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// Makes the output target with fill(temporary path) and renames it into place.
void put_output(const std::string& target, const std::function<void(const std::string&)>& fill) {
  // The insertion both tests and claims the name. Without it, two inputs such as x/a.lab and
  // y/a.lab would reach the same target and the second would silently replace the first.
  if (target != "-" && !outputs_made.insert(target).second)
    throw Error("output " + target + " would be made twice in this run");
  // No input named on the command line is replaced, under any of its names.
  if (target != "-")
    for (const std::string& input : settings.inputs)
      if (input != "-" && speechkit::SameFile(target.c_str(), input.c_str()))
        throw Error("output " + target + " would replace an input file");
  std::string folder, base;
  if (target == "-") {
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    base = "labconv";
  } else {
    const std::size_t slash = target.rfind('/');
    // The temporary file goes in the target's own folder because rename cannot cross file systems.
    // For out/a.lab the folder is out and the pattern out/.a.lab.XXXXXX; for /a.lab the folder is
    // the root; with no slash it is the current folder.
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    base = target.substr(slash + 1);
  }
  TempFile temp;
  std::string pattern = folder + "/." + base + ".XXXXXX";
  errno = 0;
  // mkstemp writes the chosen name over the Xs in the string itself, so pattern holds the real
  // path afterwards. The descriptor is closed at once because fill opens the file again by path.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw Error("cannot make a file in " + folder + ": " + std::strerror(errno));
  close(fd);
  temp.path = pattern;
  fill(temp.path);
  // Standard output gets its bytes only after fill has succeeded, so a failed conversion prints
  // nothing there. Returning with temp.path still set lets the destructor delete the file.
  if (target == "-") {
    const std::string bytes = read_all(temp.path);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0)
      throw Error("cannot write standard output");
    return;
  }
  errno = 0;
  if (std::rename(temp.path.c_str(), target.c_str()) != 0)
    throw Error("cannot rename into " + target + ": " + std::strerror(errno));
  temp.path.clear();
}

void print_notes(const std::string& file, const labformats::CleanNotes& notes) {
  if (notes.whitespace > 0)
    complain(file, "white space in " + std::to_string(notes.whitespace) +
                       (notes.whitespace == 1 ? " label" : " labels") + " replaced by " +
                       settings.clean.white);
  for (const std::string& m : notes.messages) complain(file, m);
}

// Input that was not vavo gets a header of just the frame length. A vavo file keeps its own lines,
// and with -p the first MillisecondsPerFrame line, in any letter case, is replaced, or one is put
// in front if there is none.
std::vector<labformats::HeaderLine> vavo_header(const labformats::Utterance& u) {
  if (!u.from_vavo) return {{"MillisecondsPerFrame", true, {settings.frame_text}}};
  std::vector<labformats::HeaderLine> header = u.header;
  if (settings.have_frame) {
    bool found = false;
    for (labformats::HeaderLine& h : header)
      if (!found && strcasecmp(h.keyword.c_str(), "MillisecondsPerFrame") == 0) {
        h.has_values = true;
        h.values = {settings.frame_text};
        found = true;
      }
    if (!found)
      header.insert(header.begin(), {"MillisecondsPerFrame", true, {settings.frame_text}});
  }
  return header;
}

void write_one(const std::string& target, const labformats::Utterance& u,
               const std::vector<labformats::Span>& spans, labformats::CleanNotes* notes) {
  switch (settings.to) {
    case Format::kVavo: {
      // The condition must match the one in vavo_header: both use the -p or default frame unless
      // the input was vavo and no -p was given. If they parted, the header would state a frame
      // length other than the one the spans are written in.
      const labformats::Grid frame = settings.have_frame || !u.from_vavo ? settings.frame : u.frame;
      const std::vector<labformats::HeaderLine> header = vavo_header(u);
      put_output(target, [&](const std::string& temp) {
        labformats::WriteVavo(temp.c_str(), spans, frame, header, notes);
      });
      return;
    }
    case Format::kTextGrid: {
      std::int64_t end = u.end_ticks;
      if (settings.have_length) {
        // Checked before put_output, so a length that would cut off the last span leaves no file.
        // A length equal to the last end is accepted.
        if (!spans.empty() && spans.back().end > settings.length)
          throw Error("-D is shorter than the last end, " +
                      labformats::SecondsText(spans.back().end));
        end = settings.length;
      }
      // The name given with -T comes first, then the name of the tier that was read, then phones.
      const std::string name = !settings.read.tier.empty() ? settings.read.tier
                               : !u.tier_name.empty()      ? u.tier_name
                                                           : kDefaultTierName;
      const std::string text = labformats::TextGridText(spans, name, end, notes);
      put_output(target, [&](const std::string& temp) { write_bytes(temp, text); });
      return;
    }
    case Format::kPhn: {
      // The grid is one sample long, in ticks: ticks per second over samples per second. Times
      // that fall between samples can then be noted before the text is made.
      labformats::NoteRoundedAway(
          spans, labformats::Grid{labformats::kTicksPerSecond, settings.read.sample_rate}, notes);
      const std::string text = labformats::PhnText(spans, settings.read.sample_rate);
      put_output(target, [&](const std::string& temp) { write_bytes(temp, text); });
      return;
    }
    case Format::kLab: {
      const std::string text = labformats::LabText(spans);
      put_output(target, [&](const std::string& temp) { write_bytes(temp, text); });
      return;
    }
    // convert collects these two formats in combined and does not call write_one for them.
    case Format::kMlf:
    case Format::kCtm:
      break;
  }
}

int ctm_decimals() {
  // Ten-millisecond times unless the frame asked for is finer.
  return static_cast<__int128>(settings.frame.numerator) < static_cast<__int128>(10) *
                                                               labformats::kTicksPerMillisecond *
                                                               settings.frame.denominator
             ? 3
             : 2;
}

std::vector<labformats::Utterance> read_input(const std::string& path) {
  Format from = settings.from;
  const std::string bytes = read_all(path);
  // With -f the guess is skipped altogether. Standard input has no file name to go by, so an empty
  // one is passed and the bytes have to decide.
  if (!settings.have_from && !labformats::GuessFormat(path == "-" ? "" : path, bytes, &from))
    throw Error("cannot tell the format; name it with -f");
  if (from != Format::kVavo) return labformats::ReadText(from, bytes, settings.read);
  std::vector<labformats::Utterance> one;
  if (path != "-") {
    one.push_back(labformats::ReadVavo(path.c_str()));
    return one;
  }
  // The vavo reader takes a path: standard input goes through a scratch file.
  TempFile scratch;
  // Follows the same choice of folder as put_output: TMPDIR when set and not empty, else /tmp. The
  // scratch file is deleted when the function is left, by return or by throw.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/labconv-stdin.XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw Error("cannot make a scratch file");
  close(fd);
  scratch.path = pattern;
  write_bytes(scratch.path, bytes);
  one.push_back(labformats::ReadVavo(scratch.path.c_str()));
  return one;
}

// A failure to read gives up the whole input, but after that each utterance has its own try block,
// so one that is refused does not stop those after it.
void convert(const std::string& path) {
  std::vector<labformats::Utterance> utterances;
  try {
    utterances = read_input(path);
  } catch (const Error& e) {
    fail(path, e.what(), e.line());
    return;
  }
  const bool one_output = settings.to == Format::kMlf || settings.to == Format::kCtm;
  // One input can hold several utterances, which get_comline could not know when it checked -o
  // against the number of files. An input with no utterances is refused here too.
  if (!settings.out.empty() && !one_output && utterances.size() != 1) {
    fail(path,
         "holds " + std::to_string(utterances.size()) + " utterances: -o names one output; use -d");
    return;
  }
  for (const labformats::Utterance& u : utterances) {
    const std::string label = u.name.empty() ? path : path + " (" + u.name + ")";
    const std::string name = u.name.empty() ? stem_of(path) : u.name;
    labformats::CleanNotes notes;
    try {
      // Applies to names taken from the input's path as well as those found inside it. A name such
      // as ../a is refused for its slash, and for MLF and CTM a name with a space or a quote is
      // refused too.
      if (!plain_name(name) || (one_output && !one_word(name)))
        throw Error("cannot name an output after \"" + name + "\"");
      // CleanSpans is found without its namespace because its arguments have types from
      // labformats.
      const std::vector<labformats::Span> spans = CleanSpans(u, settings.clean, &notes);
      for (const labformats::Span& s : spans)
        if (s.label.size() > labformats::kMaxLabel)
          notes.messages.push_back("label longer than 22 characters: " + s.label);
      if (one_output) {
        if (settings.to == Format::kCtm)
          labformats::NoteRoundedAway(
              spans, labformats::Grid{ctm_decimals() == 2 ? 100000 : 10000, 1}, &notes);
        combined.push_back({name, spans});
      } else {
        const std::string target =
            !settings.out.empty()
                ? settings.out
                : settings.dir + "/" + name + labformats::FormatExtension(settings.to);
        write_one(target, u, spans, &notes);
      }
      print_notes(label, notes);
    } catch (const Error& e) {
      // The notes live outside the try block, so what was noted before the failure is still
      // printed, ahead of the error itself.
      print_notes(label, notes);
      fail(label, e.what(), e.line());
    } catch (const std::bad_alloc&) {
      fail(label, "out of memory");
    }
  }
}

// Runs once, after every input has been converted. Utterances that failed are simply not in the
// list, and when none succeeded no file is made.
void write_combined() {
  if (combined.empty()) return;
  // Without -o the name comes from the first input. main has made sure that it is then the only
  // one.
  const std::string target = !settings.out.empty()
                                 ? settings.out
                                 : settings.dir + "/" + stem_of(settings.inputs.front()) +
                                       labformats::FormatExtension(settings.to);
  try {
    const std::string text = settings.to == Format::kMlf
                                 ? labformats::MlfText(combined)
                                 : labformats::CtmText(combined, ctm_decimals());
    put_output(target, [&](const std::string& temp) { write_bytes(temp, text); });
  } catch (const Error& e) {
    fail(target, e.what());
  }
}

void make_dir() {
  if (!settings.out.empty()) return;
  errno = 0;
  // A folder that exists is fine, which covers the default of the current folder. Only the last
  // part of the path is made, so a missing parent ends the run here.
  if (mkdir(settings.dir.c_str(), 0777) == 0 || errno == EEXIST) return;
  std::fprintf(stderr, "labconv: %s: %s\n", settings.dir.c_str(), std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  get_comline(argc, argv);
  const bool one_output = settings.to == Format::kMlf || settings.to == Format::kCtm;
  // Must come before make_dir, so that this refusal does not leave a new folder behind.
  if (one_output && settings.out.empty() && settings.inputs.size() > 1)
    usage_error("several files make one output: name it with -o");
  make_dir();
  for (const std::string& path : settings.inputs) convert(path);
  if (one_output) write_combined();
  return all_converted ? 0 : 1;
}
