// Starting parvix-host for a test and talking to it with libcurl.
#include "host_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace host_test {
namespace {

// Forks and runs `exe` with `args`, sending both its stdout and stderr into one pipe whose read
// end the parent gets in *stderr_fd. `exe` is taken by value so that `exe.data()` gives the
// non-const char* that execv's argv needs. Returns -1 when the pipe cannot be made.
pid_t Spawn(std::string exe, const std::vector<std::string>& args, int* stderr_fd) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Both streams go to the same pipe, so the log a test reads holds whatever the host prints on
    // either.
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    // After dup2 the original descriptors are closed, so only 1 and 2 refer to the pipe in the
    // child.
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv;
    argv.push_back(exe.data());
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // execv returns only on failure. _exit then leaves at once, without running the exit handlers
    // or flushing the stdio buffers the child inherited from the test process.
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // The parent drops its write end. A read on the pipe then sees end of file once every process
  // holding the write end has closed it.
  close(pipe_fds[1]);
  *stderr_fd = pipe_fds[0];
  return pid;
}

// libcurl's body callback. Returning `size * count` tells libcurl that every byte was taken; any
// other value makes libcurl abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl calls this once per header line, including the status line and the empty line that ends
// the block. A status line starts a new response, so only the final response's headers are kept.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  auto* headers = &reply->headers;
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after 100 Continue)
    headers->clear();
    reply->raw_headers.clear();
  }
  // The status line and the closing "\r\n" contain no colon, so they are neither stored nor added
  // to raw_headers. For example, "Cache-Control: no-store\r\n" becomes the key "cache-control"
  // with the value "no-store".
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    reply->raw_headers += line;
    std::string name = line.substr(0, colon);
    // Names are lowercased so that Reply::Header can look them up without regard to case.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // A multimap keeps every copy of a repeated header.
    headers->emplace(name, value);
  }
  return size * count;
}

}  // namespace

// The predicate is checked before each read, so text that already satisfies `done` returns at
// once. poll waits at most 200 ms, so the deadline is rechecked at least that often even when the
// fd stays silent. A timeout or an interrupted poll simply loops again. End of file or a read
// error stops the loop early.
bool ReadUntil(int fd, std::string* text, std::chrono::milliseconds limit,
               const std::function<bool(const std::string&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(*text) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  return done(*text);
}

// Before spawning, the constructor fills in defaults for --listen, --isolation and
// --drain-seconds, each only when the test has not passed that flag itself.
HostProcess::HostProcess(std::vector<std::string> args, std::string executable) {
  // Port 0 lets the kernel choose a free port. The real port is learned from the start line.
  if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
    args.push_back("--listen");
    args.push_back("127.0.0.1:0");
  }
  // PARVIX_TEST_ISOLATION runs every test's host in that mode (process or none), unless the test
  // names one: the suite passes in both.
  const char* isolation = std::getenv("PARVIX_TEST_ISOLATION");
  // An empty variable counts as unset.
  if (isolation != nullptr && *isolation != '\0' &&
      std::find(args.begin(), args.end(), "--isolation") == args.end()) {
    args.push_back("--isolation");
    args.push_back(isolation);
  }
  // A test's host stops at once on SIGTERM, unless the test is about draining.
  if (std::find(args.begin(), args.end(), "--drain-seconds") == args.end()) {
    args.push_back("--drain-seconds");
    args.push_back("0");
  }
  int fd = -1;
  pid_ = Spawn(executable.empty() ? PARVIX_HOST_EXE : executable, args, &fd);
  // On spawn failure port_ stays 0, so started() is false and Stop() returns -1.
  if (pid_ < 0) return;
  // Read up to the start line here; the rest of the log is gathered in the background.
  std::string pending;
  const char* kStart = "parvix-host: listening on ";
  // Completion requires a newline after the prefix, so a start line that arrives split across two
  // reads is never cut short. If 20 s pass first, port_ stays 0 and started() is false. The reader
  // thread still starts, so Log() can show what the host printed.
  if (ReadUntil(fd, &pending, std::chrono::seconds(20), [kStart](const std::string& text) {
        size_t start = text.find(kStart);
        return start != std::string::npos && text.find('\n', start) != std::string::npos;
      })) {
    size_t start = pending.find(kStart);
    // The stored start line excludes the newline.
    start_line_ = pending.substr(start, pending.find('\n', start) - start);
    std::smatch m;
    if (std::regex_search(start_line_, m, std::regex(R"(listening on http://\S+:(\d+)/)"))) {
      port_ = std::stoi(m[1]);
    }
    if (std::regex_search(start_line_, m, std::regex(R"(metrics (http://\S+/metrics))"))) {
      metrics_url_ = m[1];
    }
    if (std::regex_search(start_line_, m, std::regex(R"(temp (\S+))"))) temp_dir_ = m[1];
  }
  // Bytes read past the start line stay in the log. No lock is needed here because the reader
  // thread has not started yet.
  log_ = pending;
  // The thread owns `fd` and closes it at end of file or on a read error. It locks once per chunk
  // so that Log() always copies whole appends. It captures `this`, so the thread must be joined
  // before the object dies; Stop(), called from the destructor, does that.
  reader_ = std::thread([this, fd] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
  });
}

HostProcess::~HostProcess() { Stop(); }

// Setting pid_ to -1 makes later calls, including the one from the destructor, return -1 without
// signalling anything. The reader is joined only after waitpid, because its read returns end of
// file only once the host has gone. The returned status is raw and needs WIFEXITED and WEXITSTATUS
// to decode.
int HostProcess::Stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int status = -1;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  return status;
}

// Returns a copy under the lock, because the reader thread may be appending at the same moment.
std::string HostProcess::Log() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return log_;
}

std::string HostProcess::Url(const std::string& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

// The output is drained to end of file before waitpid, so the host never blocks on a full pipe. A
// host ended by a signal yields -1.
int RunHostToEnd(const std::vector<std::string>& args, std::string* output) {
  int fd = -1;
  pid_t pid = Spawn(PARVIX_HOST_EXE, args, &fd);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SO_RCVBUF is set before connect, so the smaller buffer already shapes the window offered in the
// handshake.
int Connect(int port, int receive_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The limit becomes the socket's receive timeout. For example, 1500 ms gives 1 s and 500000 µs. A
// read that times out returns -1, which is how "(still open)" is told apart from the host closing
// (read returning 0). If the single write is short, nothing is read and the text stays empty.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds* took,
                        std::chrono::milliseconds limit) {
  int fd = Connect(port);
  if (fd < 0) return "(no connection)";
  timeval wait{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto start = std::chrono::steady_clock::now();
  std::string response;
  if (write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, n);
    if (n < 0) response += "(still open)";
  }
  *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start);
  close(fd);
  return response;
}

// Non-numeric entries such as "self" give 0 from atoi and are skipped. A process that exits before
// its stat file is read yields an empty line with no '(' and is skipped too.
std::vector<pid_t> ChildProcesses(pid_t parent, const std::string& name) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name sits between the first '(' and the last ')', since the name itself may contain ')'
    // or spaces. In "1234 (parvix-worker) S 1200 …", close + 4 steps over ") S " to reach the
    // parent id, 1200.
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) {
      continue;
    }
    if (std::atoi(line.c_str() + close + 4) != parent) continue;  // after ") S "
    // The name must match exactly what the parentheses hold.
    if (name.empty() || line.compare(open + 1, close - open - 1, name) == 0) {
      children.push_back(pid);
    }
  }
  closedir(proc);
  return children;
}

// Reads fields 3 through 15, where field 3 is the state just after ") ", and adds fields 14 and
// 15. It divides the sum by the clock tick rate: 250 ticks at 100 per second gives 2.5 s.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields 14 and 15 (utime, stime), counted from the state after the name's ')' as field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Only the method, body and content type are set; the timeout and other fields keep Request's
// defaults.
Request Post(std::string body, std::string content_type) {
  Request request;
  request.method = "POST";
  request.body = std::move(body);
  request.content_type = std::move(content_type);
  return request;
}

Request Head() {
  Request request;
  request.method = "HEAD";
  return request;
}

// With a repeated header, find returns one of its values. An absent header and an empty one both
// give "".
std::string Reply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

Client::Client() : curl_(curl_easy_init()) {}
Client::~Client() { curl_easy_cleanup(curl_); }

// curl_easy_reset clears the previous request's options but keeps the handle's open connections,
// so consecutive fetches reuse one keep-alive connection.
Reply Client::Fetch(const std::string& url, const Request& request) {
  Reply reply;
  curl_easy_reset(curl_);
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &OnBody);
  // Both callback targets point into the local `reply`, which lives through curl_easy_perform.
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  // "*" bypasses any proxy set in the environment, so requests go straight to the loopback host.
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
  curl_slist* headers = nullptr;
  if (!request.content_type.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
  }
  for (const std::string& line : request.headers)
    headers = curl_slist_append(headers, line.c_str());
  // An empty "Expect:" header stops libcurl from adding its own Expect header to POST requests.
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  if (request.method == "HEAD") {
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // With an explicit size, the body may contain NUL bytes. libcurl reads the body from
    // `request`, which outlives the perform call.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    // Other methods are sent as a custom verb with no body.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // `code` reports transport errors. After such an error `status` stays 0.
  reply.code = curl_easy_perform(curl_);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
  // NUM_CONNECTS is 0 when the request went over a reused connection.
  curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
  // The header list can be freed only after perform, since libcurl uses it during the transfer.
  curl_slist_free_all(headers);
  return reply;
}

std::map<std::string, double> ParseMetrics(const std::string& text, std::string* error) {
  // The regexes are static, so each is compiled once per process.
  static const std::regex kHelp(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
  static const std::regex kType(
      R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  static const std::regex kSample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*)\})? )"
      R"(([-+]?(?:[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?|Inf)|NaN)( -?[0-9]+)?)");
  static const std::regex kLe(R"re(le="([^"]*)",?)re");
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  // Each key is the family followed by its label series with le removed. Keys with "+Inf" after
  // the family hold that series' +Inf bucket.
  std::map<std::string, double> last_bucket;  // histogram series without le: last cumulative count
  // Text that is valid but has no samples also returns an empty map, with *error left untouched.
  auto fail = [&](size_t line_number, const std::string& line, const std::string& why) {
    *error = "line " + std::to_string(line_number) + " (" + why + "): " + line;
    return std::map<std::string, double>{};
  };
  if (text.empty() || text.back() != '\n') return fail(0, "", "does not end in a newline");
  size_t line_number = 0;
  size_t start = 0;
  // Because the text ends in '\n', find never returns npos inside this loop.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    std::smatch m;
    if (line.empty()) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      // A second TYPE line for the same name is refused.
      if (!std::regex_match(line, m, kType)) return fail(line_number, line, "bad TYPE");
      if (!types.emplace(m[1], m[2]).second) return fail(line_number, line, "TYPE twice");
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) {
      if (!std::regex_match(line, m, kHelp)) return fail(line_number, line, "bad HELP");
      continue;
    }
    // Comments other than HELP and TYPE are ignored.
    if (line[0] == '#') continue;
    // m[1] is the name, m[2] the braces, m[3] the label text inside them, m[4] the value, and m[5]
    // the optional timestamp.
    if (!std::regex_match(line, m, kSample)) return fail(line_number, line, "bad sample");
    std::string name = m[1], labels = m[3];
    double value = m[4] == "+Inf" || m[4] == "Inf" ? INFINITY : std::stod(m[4]);
    std::string family = name;
    // A histogram's sample names carry a suffix. For example, "req_bucket" belongs to "req" when
    // "req" has TYPE histogram and "req_bucket" has no TYPE of its own. For other types the suffix
    // stays part of the name, so a summary's "x_sum" fails below as untyped.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      size_t n = std::strlen(suffix);
      if (!types.count(family) && name.size() > n &&
          name.compare(name.size() - n, n, suffix) == 0 &&
          types.count(name.substr(0, name.size() - n)) &&
          types[name.substr(0, name.size() - n)] == "histogram") {
        family = name.substr(0, name.size() - n);
      }
    }
    if (!types.count(family)) return fail(line_number, line, "no TYPE before the sample");
    if (types[family] == "histogram") {
      std::smatch le;
      // For example, labels `code="200",le="+Inf"` become the series `code="200",`.
      std::string series = std::regex_replace(labels, kLe, "");
      if (name == family + "_bucket") {
        if (!std::regex_search(labels, le, kLe))
          return fail(line_number, line, "bucket without le");
        // A missing entry starts at 0, so the first bucket must not be negative and each later
        // bucket must be at least the one before it.
        double& last = last_bucket[family + "{" + series + "}"];
        if (value < last) return fail(line_number, line, "buckets not cumulative");
        last = value;
        if (le[1] == "+Inf") last_bucket[family + "+Inf{" + series + "}"] = value;
      } else if (name == family + "_count") {
        // With labels `code="200"`, this builds the key `req+Inf{code="200",}`, the same key the
        // +Inf bucket above stored. The +Inf bucket must therefore come before the _count line.
        std::string inf_key = family + "+Inf{" + (labels.empty() ? "" : labels + ",") + "}";
        auto it = last_bucket.find(inf_key);
        if (it == last_bucket.end() || it->second != value) {
          return fail(line_number, line, "_count differs from the +Inf bucket");
        }
      } else if (name != family + "_sum") {
        return fail(line_number, line, "not a histogram sample");
      }
    }
    // "name{}" keeps its empty braces as part of the key, so it is distinct from a plain "name".
    std::string key = name + (m[2].matched ? "{" + labels + "}" : "");
    if (!samples.emplace(key, value).second) return fail(line_number, line, "sample twice");
  }
  return samples;
}

// The opening tag must match this exact text, attribute order and quoting included. The result
// runs to the first "</script>" after the tag.
std::string PageDescriptionText(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"page-description\">";
  size_t start = page.find(open);
  if (start == std::string::npos) return "";
  start += open.size();
  size_t end = page.find("</script>", start);
  return end == std::string::npos ? "" : page.substr(start, end - start);
}

// Names come back in readdir's order, unsorted.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.push_back(entry->d_name);
      }
    }
    closedir(d);
  }
  return names;
}

}  // namespace host_test
