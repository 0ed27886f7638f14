// labview: a local web page for looking at and correcting label excerpts with their waveform,
// spectrogram and audio, saving the excerpt file for labsync.
//
// A browser on the same machine can be made to reach any local port, so the server trusts no
// request: it listens on 127.0.0.1 only; every request must carry the token made at start
// (403 and nothing else otherwise) and a Host header naming 127.0.0.1 or localhost with the
// server's port (against DNS rebinding); it answers only from a fixed table of its own files,
// read once at start, and with the audio of a span chosen by its number, so that no part of a
// request ever becomes a file name; request bodies are bounded whether they come with a length
// or in chunks.
#include <getopt.h>
#include <httplib.h>
#include <signal.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostorder.h"
#include "phonebase.h"
#include "session.h"

namespace {

constexpr const char kOptions[] = "p:a:e:i:h";
constexpr int kDefaultPort = 0;                  // the system picks a free port
constexpr std::size_t kBaseBodyBytes = 1 << 20;  // a save's body, plus room per segment
constexpr std::size_t kBodyBytesPerSegment = 2048;

const char kUsage[] =
    "Usage: labview [-p PORT] [-a AUDIO_ROOT] [-e EXT,...] [-i SECONDS] dbname\n"
    "       labview [-p PORT] [-i SECONDS] FILE.vavo AUDIO\n"
    "\n"
    "Serves a page on http://127.0.0.1:PORT/ for looking at and correcting the excerpts of\n"
    "dbname.vavo (with dbname.log and the database), or one vavo file with its audio, and\n"
    "prints the page's address with its access token.\n"
    "\n"
    "\t -p PORT     port on 127.0.0.1 [0: a free port]\n"
    "\t -a ROOT     look for the utterances' audio under ROOT\n"
    "\t -e EXT,...  audio file extensions, first found wins [wav,sph,flac,aiff]\n"
    "\t -i SECONDS  stop after SECONDS without a request [0: never]\n"
    "\t -h, --help  this help; --version the version\n";

struct Asset {
  const char* request;  // the request path it answers
  const char* file;     // its file in the page's folder or in the library folder
  bool library;         // from the installed wavesurfer.js, not the page's own files
  const char* type;
};

const Asset kAssets[] = {
    {"/", "index.html", false, "text/html; charset=utf-8"},
    {"/app.js", "app.js", false, "text/javascript; charset=utf-8"},
    {"/edits.js", "edits.js", false, "text/javascript; charset=utf-8"},
    {"/app.css", "app.css", false, "text/css; charset=utf-8"},
    {"/vendor/wavesurfer.esm.js", "wavesurfer.esm.js", true, "text/javascript; charset=utf-8"},
    {"/vendor/regions.esm.js", "plugins/regions.esm.js", true, "text/javascript; charset=utf-8"},
    {"/vendor/spectrogram.esm.js", "plugins/spectrogram.esm.js", true,
     "text/javascript; charset=utf-8"},
};

struct Loaded {
  std::string body;
  const char* type;
};

[[noreturn]] void usage_error(const char* why) {
  std::fprintf(stderr, "labview: %s\n%s", why, kUsage);
  std::exit(1);
}

bool read_whole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return static_cast<bool>(in) || in.eof();
}

// The page's files, from the build tree or else from the installed copy.
bool load_assets(std::map<std::string, Loaded>* assets, const std::string& token) {
  struct Place {
    std::string own, library;
  };
  // The build tree first, then the installed copy: under the prefix the build was made for, or
  // beside the program's own folder when the installed tree was moved.
  std::vector<Place> places = {{LABVIEW_WEB_DIR, LABVIEW_LIBRARY_DIR},
                               {LABVIEW_SHARE_DIR, std::string(LABVIEW_SHARE_DIR) + "/vendor"}};
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string share = (self.parent_path().parent_path() / "share/speechkit/web").string();
    if (share != LABVIEW_SHARE_DIR) places.push_back({share, share + "/vendor"});
  }
  std::vector<std::string> misses;
  for (const Place& place : places) {
    std::map<std::string, Loaded> found;
    std::string missing;
    for (const Asset& a : kAssets) {
      const std::string path = (a.library ? place.library : place.own) + "/" + a.file;
      std::string body;
      if (!read_whole(path, &body)) {
        missing = path;
        break;
      }
      found[a.request] = {std::move(body), a.type};
    }
    if (missing.empty()) {
      // The page carries the token into the addresses of its scripts and requests.
      std::string& page = found["/"].body;
      for (std::size_t at; (at = page.find("{{TOKEN}}")) != std::string::npos;)
        page.replace(at, 9, token);
      *assets = std::move(found);
      return true;
    }
    misses.push_back(missing);
  }
  for (const std::string& m : misses)
    std::fprintf(stderr, "labview: %s: cannot read the page's file\n", m.c_str());
  std::fprintf(stderr,
               "labview: the page's files are missing; run scripts/bootstrap web (it installs "
               "wavesurfer.js into build/web)\n");
  return false;
}

bool make_token(std::string* token) {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  token->clear();
  for (unsigned char b : bytes) {
    token->push_back(kHex[b >> 4]);
    token->push_back(kHex[b & 15]);
  }
  return true;
}

// Compares in time independent of where the texts first differ.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void json_reply(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  std::string escaped;
  for (unsigned char c : message) {
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      escaped += buf;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  res.set_content(std::string("{\"ok\": ") + (status == 200 ? "true" : "false") +
                      ", \"message\": \"" + escaped + "\"}\n",
                  "application/json");
}

std::atomic<long long> last_request{0};

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  labview::Options options;
  int port = kDefaultPort;
  long idle_seconds = 0;
  bool audio_options = false;
  int c;
  while ((c = getopt_long(argc, argv, kOptions, kLong, nullptr)) != -1) {
    char* end = nullptr;
    switch (c) {
      case 'p':
        port = static_cast<int>(std::strtol(optarg, &end, 10));
        if (*optarg == '\0' || *end != '\0' || port < 0 || port > 65535)
          usage_error("-p takes a port number from 0 to 65535");
        break;
      case 'a':
        options.audio_root = optarg;
        if (options.audio_root.empty()) usage_error("-a takes a folder");
        audio_options = true;
        break;
      case 'e':
        if (!labview::ParseExtensions(optarg, &options.extensions))
          usage_error("-e takes extensions separated by commas, none empty or with '/'");
        audio_options = true;
        break;
      case 'i':
        idle_seconds = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || idle_seconds < 0)
          usage_error("-i takes a number of seconds");
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case 'V':
        std::printf("labview (speechkit) %s\n", SPEECHKIT_VERSION);
        return 0;
      default:
        std::fputs(kUsage, stderr);
        return 1;
    }
  }
  const int operands = argc - optind;
  if (operands != 1 && operands != 2)
    usage_error("give a database name, or a vavo file and its audio");
  if (operands == 2 && audio_options) usage_error("-a and -e apply to a database's excerpts");

  machineorder = static_cast<char>(HostOrder());
  labview::Session session;
  std::string error;
  const bool loaded = operands == 1 ? session.LoadExcerpts(argv[optind], options, &error)
                                    : session.LoadFile(argv[optind], argv[optind + 1], &error);
  if (!loaded) {
    std::fprintf(stderr, "labview: %s\n", error.c_str());
    return 1;
  }

  std::string token;
  if (!make_token(&token)) {
    std::fprintf(stderr, "labview: getrandom: %s\n", std::strerror(errno));
    return 1;
  }
  std::map<std::string, Loaded> assets;
  if (!load_assets(&assets, token)) return 1;

  // The signals that end the server are taken by one thread, so that stopping is never done
  // from inside a signal handler; every thread started from here on inherits the mask.
  // A shell starts a background job with SIGINT ignored, and an ignored signal is dropped
  // even while blocked: interrupting is how the server ends, so it is taken back. A hangup
  // stays ignored under nohup.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  struct sigaction hangup;
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
    sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  const std::size_t body_limit = kBaseBodyBytes + kBodyBytesPerSegment * session.SegmentCount();
  server.set_payload_max_length(body_limit);
  // Stopping waits for the connections that a browser keeps open; a short keep-alive ends them
  // soon after an interrupt.
  server.set_keep_alive_timeout(1);
  std::string host_ip, host_name;

  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    last_request = now_seconds();
    const std::string host = req.get_header_value("Host");
    if (host != host_ip && host != host_name) {
      plain(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!req.has_param("token") || !same_secret(req.get_param_value("token"), token)) {
      plain(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only a save has a body, and that one is read (and bounded) by its handler; the library
    // would read any other chunked body whole, so such requests are answered unread.
    const bool has_body = req.has_header("Transfer-Encoding") ||
                          req.get_header_value<std::uint64_t>("Content-Length") > 0;
    if (has_body && !(req.method == "POST" && req.path == "/api/save")) {
      res.set_header("Connection", "close");
      plain(res, 413, "no request body is taken here");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/api/session", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(session.Describe(), "application/json");
  });
  server.Get(R"(/audio/(\d{1,9}))", [&](const httplib::Request& req, httplib::Response& res) {
    const labview::Clip clip = session.Audio(std::stoul(req.matches[1].str()));
    if (clip.wav.empty()) return json_reply(res, 404, clip.note);
    res.set_content(clip.wav, "audio/wav");
  });
  server.Post("/api/save", [&](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
    // The library bounds bodies that come with a length; a chunked one is bounded here.
    if (req.has_header("Content-Length") &&
        req.get_header_value<std::uint64_t>("Content-Length") > body_limit) {
      res.set_header("Connection", "close");  // the body is left unread
      return json_reply(res, 413, "the save is larger than labview takes");
    }
    std::string body;
    bool too_long = false;
    const bool read = reader([&](const char* data, std::size_t length) {
      if (body.size() + length > body_limit) {
        too_long = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (too_long) {
      res.set_header("Connection", "close");
      return json_reply(res, 413, "the save is larger than labview takes");
    }
    if (!read) return json_reply(res, 400, "the save's body could not be read");
    const labview::SaveResult result = session.Save(body);
    json_reply(res, result.status, result.message);
  });
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    const auto found = assets.find(req.path);
    if (found == assets.end()) return plain(res, 404, "not found");
    res.set_content(found->second.body, found->second.type);
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) {
      std::fprintf(stderr, "labview: cannot listen on 127.0.0.1\n");
      return 1;
    }
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "labview: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  host_ip = "127.0.0.1:" + std::to_string(port);
  host_name = "localhost:" + std::to_string(port);
  last_request = now_seconds();

  // Nobody could reach a server whose address was not printed: that ends the run. The socket
  // is listening already, so a client that reads the address at once is queued until the
  // server takes it.
  errno = 0;
  if (std::printf("http://%s/?token=%s\n", host_ip.c_str(), token.c_str()) < 0 ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "labview: standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    return 1;
  }

  // The stopper waits for a stop signal, the idle time, or the end of listening. A stop asked
  // for before the listener has started is a no-op in the HTTP library, so it is asked again
  // until listening has ended.
  std::atomic<bool> listening_ended{false};
  std::thread stopper([&] {
    while (!listening_ended) {
      timespec wait = {0, 200 * 1000 * 1000};
      if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) break;
      if (idle_seconds > 0 && now_seconds() - last_request >= idle_seconds) break;
    }
    while (!listening_ended) {
      server.stop();
      timespec pause = {0, 20 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  });

  const bool listened = server.listen_after_bind();
  listening_ended = true;
  stopper.join();
  return listened ? 0 : 1;
}
