// Test helpers: a parvix-host child process on an ephemeral loopback port, and a small libcurl
// client for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace host_test {

// Starts parvix-host with `args` (plus --listen 127.0.0.1:0 unless they hold a --listen) and
// waits for its start line: the built one, or the executable at path `executable` when given.
// The destructor stops it with SIGTERM and waits for it.
class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args, std::string executable = "");
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool started() const { return port_ != 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string Url(const std::string& path_and_query) const;
  const std::string& temp_dir() const { return temp_dir_; }
  const std::string& start_line() const { return start_line_; }
  // The URL of /metrics on its own address (--metrics-listen), else empty.
  const std::string& metrics_url() const { return metrics_url_; }
  // Everything the host wrote on stderr so far.
  std::string Log();
  // Sends SIGTERM and returns the exit status (as from waitpid), or -1.
  int Stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string temp_dir_;
  std::string start_line_;
  std::string metrics_url_;
  std::thread reader_;
  std::mutex log_mutex_;
  std::string log_;
};

// Runs parvix-host with `args` to its end (for the flag and loading errors); returns the exit
// code and fills *output with what it wrote on stdout and stderr.
int RunHostToEnd(const std::vector<std::string>& args, std::string* output);

// Appends what `fd` gives to *text until `done(*text)` holds, `fd` ends, or `limit` has passed;
// returns whether `done` holds. The caller keeps `fd`.
bool ReadUntil(int fd, std::string* text, std::chrono::milliseconds limit,
               const std::function<bool(const std::string&)>& done);

// A blocking TCP connection to 127.0.0.1:`port`, or -1; with `receive_buffer`, its receive
// buffer (and so the window it offers) that small.
int Connect(int port, int receive_buffer = 0);

// Sends `bytes` on a fresh connection to 127.0.0.1:`port` and reads until the host closes it
// (`limit` at most; then "(still open)" ends the text); *took is how long that took.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds* took,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The processes whose parent is `parent`, from /proc; with `name`, only those of that name (as
// /proc/PID/stat gives it, e.g. "parvix-worker").
std::vector<pid_t> ChildProcesses(pid_t parent, const std::string& name = "");

// The CPU time (user and system) process `pid` has used so far, in seconds.
double ProcessCpuSeconds(pid_t pid);

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string raw_headers;  // the header lines as received, each ending in "\r\n"
  std::string body;
  long new_connections = 0;  // connections libcurl opened for this request

  std::string Header(const std::string& lower_name) const;
};

struct Request {
  std::string method = "GET";  // GET, HEAD or POST
  std::string body;            // sent with POST
  std::string content_type;
  std::vector<std::string> headers;  // more request header lines, "Name: value"
  long timeout_ms = 20000;
};

Request Post(std::string body, std::string content_type = "");
Request Head();

// One client; its connection is kept alive between calls.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Reply Fetch(const std::string& url, const Request& request = {});

 private:
  CURL* curl_;
};

// Checks `text` against the Prometheus text exposition format: HELP and TYPE lines, samples of
// declared families only, label syntax and escapes, numeric values, and for histograms
// cumulative buckets ending in le="+Inf" equal to _count. Returns the samples, keyed by
// `name{labels}` as written; on a fault returns empty with *error saying which line.
std::map<std::string, double> ParseMetrics(const std::string& text, std::string* error);

// The JSON text the page at / hands its script: the contents of its page-description element;
// empty when the page has none.
std::string PageDescriptionText(const std::string& page);

// Names of the entries of `dir` (empty when it is empty or missing).
std::vector<std::string> ListDir(const std::string& dir);

// A folder made for one test, removed with its contents at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/" + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace host_test
