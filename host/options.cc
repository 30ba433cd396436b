// Command-line parsing for parvix-host.
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "site/thumbnail_site.h"

#ifndef PARVIX_VERSION
#error "the build defines PARVIX_VERSION"
#endif

namespace parvix_host {

// Expands the PARVIX_VERSION macro that the build must define; the #error above stops a build
// without it, so the returned string always exists for the program's life.
const char* HostVersion() { return PARVIX_VERSION; }

namespace {

// Accepts only plain decimal text from `min` to `max` and leaves *out untouched on failure. The
// leading-digit check rejects what strtoul would otherwise accept: an empty string, leading
// spaces, a sign. So "-1" and " 5" fail, while "5" passes.
bool ParseUnsigned(const char* text, unsigned min, unsigned max, unsigned* out) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  // Fails on ERANGE overflow, on trailing text such as "5s", and on a value outside [min, max].
  // The check runs on the unsigned long before narrowing, so a value that fits there but not in
  // unsigned still fails against `max`.
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = static_cast<unsigned>(value);
  return true;
}

// Works like ParseUnsigned, but with strtod, so fractions such as "0.5" pass. Text that starts
// with '.', a sign or a letter is refused.
bool ParseSeconds(const char* text, double min, double max, double* out) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  // The range test is written negated, so a value that compares false with both bounds also fails.
  if (errno != 0 || *end != '\0' || !(value >= min && value <= max)) return false;
  *out = value;
  return true;
}

bool ParseListen(const std::string& text, std::string* out_address, int* out_port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  unsigned port = 0;
  // The port text runs from just after the colon to the end, so "host:80x" or "host:" fails in
  // ParseUnsigned.
  if (address.empty() || !ParseUnsigned(text.c_str() + colon + 1, 0, 65535, &port)) return false;
  *out_address = address;
  *out_port = static_cast<int>(port);
  return true;
}

// Splits "PATH=LIB" at the first '=', so LIB may itself contain '='. Both sides must be non-empty,
// and PATH must start with '/'.
bool ParseMount(const std::string& text, Mount* mount) {
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return false;
  std::string path = text.substr(0, equals);
  if (path.front() != '/') return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are dropped first, so "/parvix/" is stored as "/parvix". "///" becomes "/",
  // which is refused along with the host's own paths.
  if (path == "/" || path == "/healthz" || path == "/metrics") return false;  // the host's own
  mount->path = path;
  mount->library = text.substr(equals + 1);
  return true;
}

// One flag of the command line: its name, the value it takes ("" for a switch), its help, and
// what it does with the value, or why it refuses it (the text after "expected ").
struct Flag {
  const char* name;
  const char* value;
  const char* help;  // lines after the first are indented under it
  // Called with the raw value. It returns false to refuse it and sets *expected to the wording
  // used in the error message. A switch ignores the value.
  std::function<bool(const std::string& value, Options* options, std::string* expected)> apply;
};

// A flag that sets a whole number from `min` to `max`.
Flag Number(const char* name, const char* help, unsigned min, unsigned max,
            unsigned Options::*field) {
  // The lambda copies the bounds and the member pointer, so one helper serves any unsigned field.
  // *expected is filled before parsing, so a refusal always has its range text.
  return {name, "N", help, [=](const std::string& value, Options* options, std::string* expected) {
            *expected = "a number from " + std::to_string(min) + " to " + std::to_string(max);
            return ParseUnsigned(value.c_str(), min, max, &(options->*field));
          }};
}

// A flag that sets whole seconds from `min` to `max`.
Flag WholeSeconds(const char* name, const char* help, unsigned min, unsigned max,
                  unsigned Options::*field) {
  // Identical parsing to Number; only the value word "SECONDS" and the wording of *expected
  // differ.
  return {name, "SECONDS", help,
          [=](const std::string& value, Options* options, std::string* expected) {
            *expected = "seconds from " + std::to_string(min) + " to " + std::to_string(max);
            return ParseUnsigned(value.c_str(), min, max, &(options->*field));
          }};
}

// A flag that sets seconds, fractions allowed, from `min` to `max`.
Flag Seconds(const char* name, const char* help, double min, double max, double Options::*field) {
  return {name, "SECONDS", help,
          [=](const std::string& value, Options* options, std::string* expected) {
            char range[64];
            // %g prints the bounds without trailing zeros: 0.001 and 86400 give "seconds from
            // 0.001 to 86400". Sixty-four bytes holds any two %g numbers with this text.
            std::snprintf(range, sizeof range, "seconds from %g to %g", min, max);
            *expected = range;
            return ParseSeconds(value.c_str(), min, max, &(options->*field));
          }};
}

const std::vector<Flag>& Flags() {
  // The table is built once, on the first call, and lives for the program. Its order is the order
  // of the --help rows and of the lookup in ParseOptions.
  static const std::vector<Flag> flags = {
      {"--listen", "ADDR:PORT", "address to serve on (default 127.0.0.1:8080; port 0 picks one)",
       [](const std::string& value, Options* options, std::string* expected) {
         *expected = "ADDR:PORT, e.g. 127.0.0.1:8080";
         return ParseListen(value, &options->listen_address, &options->listen_port);
       }},
      {"--images", "DIR", "folder shown on / ; reads are confined to it where Landlock works",
       [](const std::string& value, Options* options, std::string* expected) {
         *expected = "a folder";
         // The folder is stored before the emptiness check; an empty value then fails the whole
         // parse anyway.
         options->images_dir = value;
         return !value.empty();
       }},
      Number("--threads", "extension workers (default: the core count)", 1, 1024,
             &Options::threads),
      {"--isolation", "process|none",
       "where the extension's calls run: sandboxed parvix-worker\nprocesses, one per thread "
       "(default), or the host's own threads\n(for debugging, or kernels without seccomp)",
       [](const std::string& value, Options* options, std::string* expected) {
         *expected = "process or none";
         if (value != "process" && value != "none") return false;
         options->isolation = value == "none" ? Isolation::kNone : Isolation::kProcess;
         return true;
       }},
      Number("--worker-memory",
             "MiB of data (heap, buffers) each worker process may hold;\nan allocation past it "
             "fails and costs that request alone\n(default 448: the imaging library's 320 MiB "
             "budget and room\nfor the codecs' own)",
             64, 1 << 20, &Options::worker_memory_mib),
      Number("--worker-nice",
             "niceness of the workers above the host's own, so that\nconnections and probes "
             "get a core at once (default 5)",
             0, 19, &Options::worker_nice),
      Number("--max-connections", "open connections at most (default 256)", 1, 65536,
             &Options::max_connections),
      Number("--max-per-client", "open connections per client address at most (default 64)", 1,
             65536, &Options::max_per_client),
      WholeSeconds("--timeout", "idle connection timeout (default 30)", 1, 86400,
                   &Options::timeout_seconds),
      Seconds("--header-timeout",
              "a request head must arrive whole within this, however\noften bytes come (default "
              "10; fractions allowed)",
              0.001, 86400, &Options::header_timeout_seconds),
      Seconds("--body-timeout", "a request body must arrive whole within this (default 10)", 0.001,
              86400, &Options::body_timeout_seconds),
      Seconds("--send-timeout", "the client must take an answer within this (default 10)", 0.001,
              86400, &Options::send_timeout_seconds),
      Seconds("--queue-timeout", "longest wait for a worker; later, 503 (default 10)", 0.001, 86400,
              &Options::queue_timeout_seconds),
      Seconds("--ready-max-wait",
              "/readyz answers 503 while the oldest queued request has\nwaited longer (default: "
              "half of --queue-timeout)",
              0.001, 86400, &Options::ready_max_wait_seconds),
      WholeSeconds("--drain-seconds",
                   "after SIGTERM, serve on this long with /readyz at 503\nbefore closing the "
                   "listener (default 5)",
                   0, 3600, &Options::drain_seconds),
      Seconds("--max-work-time",
              "one thumbnail's work at most; past it the imaging work\ngives up and the request "
              "gets an error page (default 20;\n0: no bound)",
              0, 86400, &Options::max_work_seconds),
      Number("--max-queue",
             "requests waiting for a worker at most; more get 503\n(default: --max-connections)", 1,
             1 << 20, &Options::max_queue),
      Number("--max-reply-bytes",
             "bytes of one extension answer at most; a larger one gets\n500 instead (default "
             "67108864, 64 MiB)",
             1024, 1u << 30, &Options::max_reply_bytes),
      Number("--max-answer-bytes",
             "bytes all answers being sent may hold together; past it\nthe connections sending "
             "longest are ended (default\n268435456, 256 MiB)",
             1u << 20, 4095u << 20, &Options::max_answer_bytes),
      {"--cache-control", "TEXT",
       "Cache-Control of extension 200 answers\n(default 'public, max-age=3600'; 'none' leaves "
       "it out)",
       [](const std::string& value, Options* options, std::string* expected) {
         *expected = "a header value, or none";
         // Rejecting CR and LF keeps the value on one header line. "none" becomes "", which
         // Options reads as leaving the header out.
         if (value.empty() || value.find_first_of("\r\n") != std::string::npos) return false;
         options->cache_control = value == "none" ? "" : value;
         return true;
       }},
      {"--metrics-listen", "ADDR:PORT",
       "serve /metrics there only (default: on the main address,\nto loopback clients only)",
       [](const std::string& value, Options* options, std::string* expected) {
         *expected = "ADDR:PORT, e.g. 127.0.0.1:9100";
         return ParseListen(value, &options->metrics_address, &options->metrics_port);
       }},
      {"--log-format", "text|json", "access log lines as text (default) or JSON objects",
       [](const std::string& value, Options* options, std::string* expected) {
         *expected = "text or json";
         if (value != "text" && value != "json") return false;
         options->log_format = value == "json" ? LogFormat::kJson : LogFormat::kText;
         return true;
       }},
      {"--mount", "PATH=LIB",
       "serve extension library LIB under URL path PATH (repeatable;\ndefault "
       "/parvix=../lib/parvix/libparvix.so from parvix-host,\nelse libparvix.so beside it)",
       [](const std::string& value, Options* options, std::string* expected) {
         *expected = "/PATH=LIBRARY (not /, /healthz or /metrics)";
         Mount mount;
         if (!ParseMount(value, &mount)) return false;
         // Paths are compared after ParseMount's normalizing, so "/a" and "/a/" count as the same
         // mount. This check overwrites *expected with the duplicate's name.
         for (const Mount& other : options->mounts) {
           if (other.path == mount.path) {
             *expected = "each PATH once: " + mount.path + " is given twice";
             return false;
           }
         }
         options->mounts.push_back(mount);
         return true;
       }},
      {"--url-keys", "FILE",
       "accept only URLs signed with a key of FILE (lines of ID SECRET,\nmode 600; reloaded on "
       "SIGHUP); others get 403",
       [](const std::string& value, Options* options, std::string* expected) {
         *expected = "a key file";
         options->url_keys_file = value;
         return !value.empty();
       }},
      Number("--url-signature-bytes", "bytes of the signature kept in a signed URL (default 32)", 8,
             32, &Options::url_signature_bytes),
      {"--allow-boxes", "WxH,...", "serve only these boxes (e.g. 120x90,400x300); others get 403",
       [](const std::string& value, Options* options, std::string* expected) {
         *expected = "boxes like 120x90,400x300 (plain numbers from 1 to 65535)";
         // The list is parsed only to validate it; the parsed boxes are dropped, and Options keeps
         // the raw text.
         std::vector<Box> boxes;
         options->allow_boxes = value;
         return ParseAllowedBoxes(value, &boxes);
       }},
      {"--index-page", "on|off",
       "the playground page on / (default on; it lists the images\nfolder: off for a public host)",
       [](const std::string& value, Options* options, std::string* expected) {
         *expected = "on or off";
         if (value != "on" && value != "off") return false;
         options->index_page = value == "on";
         return true;
       }},
      {"--page-with-keys", "",
       "with --url-keys, serve the page on / all the same, to loopback\nclients only (it "
       "hands out signed URLs; by default it is off)",
       [](const std::string&, Options* options, std::string*) {
         // Switches return the assignment itself, which is true, so they never refuse.
         return options->page_with_keys = true;
       }},
      {"--trust-forwarded-for", "",
       "with --page-with-keys behind a proxy on this machine, take the\nlast X-Forwarded-For "
       "address as the client's (by default a request\nthat a proxy forwarded never gets the "
       "page)",
       [](const std::string&, Options* options, std::string*) {
         return options->trust_forwarded_for = true;
       }},
      {"--quiet", "", "no access log",
       [](const std::string&, Options* options, std::string*) { return options->quiet = true; }},
  };
  return flags;
}

// The help text, from the table.
std::string Usage() {
  // Left parts shorter than this are padded to it. "  --listen ADDR:PORT" (20 characters) is
  // padded to 25. "  --url-signature-bytes N" is already 25, so two spaces are appended instead.
  constexpr size_t kColumn = 25;
  std::string usage = "usage: parvix-host [flags]\n";
  auto row = [&](std::string left, const std::string& help) {
    left = "  " + left;
    size_t line_start = 0;
    // `<=` lets an empty help text still print one row. After the last line, line_start becomes
    // size() + 1 and the loop ends.
    while (line_start <= help.size()) {
      size_t line_end = help.find('\n', line_start);
      if (line_end == std::string::npos) line_end = help.size();
      if (left.size() >= kColumn) {
        left += "  ";
      } else {
        left.resize(kColumn, ' ');
      }
      usage += left + help.substr(line_start, line_end - line_start) + "\n";
      // Continuation lines start with an empty left part that is padded to kColumn, which indents
      // them under the first line.
      left.clear();
      line_start = line_end + 1;
    }
  };
  for (const Flag& flag : Flags()) {
    row(*flag.value ? std::string(flag.name) + " " + flag.value : flag.name, flag.help);
  }
  row("--version", "the version");
  row("--help", "this text");
  return usage;
}

}  // namespace

bool ParseOptions(int argc, char** argv, const std::string& default_library, Options* options,
                  int* exit_code) {
  // Every parse error ends here, with exit code 2 and the hint printed on stderr.
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "parvix-host: %s\n(run parvix-host --help for the flags)\n",
                 message.c_str());
    *exit_code = 2;
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    bool has_value = false;
    // Only arguments starting with "--" are split at their first '=', so "--listen=a:1" carries
    // its own value.
    if (size_t equals = flag.find('='); flag.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = flag.substr(equals + 1);
      flag = flag.substr(0, equals);
      has_value = true;
    }
    // Help and version stop parsing at once with exit code 0. Any arguments after them are never
    // examined.
    if (flag == "--help" || flag == "-h") {
      std::fputs(Usage().c_str(), stdout);
      *exit_code = 0;
      return false;
    }
    if (flag == "--version") {
      std::printf("parvix-host %s\n", HostVersion());
      *exit_code = 0;
      return false;
    }
    const auto& flags = Flags();
    auto row =
        std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return flag == f.name; });
    if (row == flags.end()) return fail("unknown flag '" + std::string(argv[i]) + "'");
    // A flag that takes a value but has no "=" consumes the next argument, even one that starts
    // with "--". With no next argument, parsing fails.
    if (*row->value != '\0' && !has_value) {
      if (i + 1 >= argc) return fail(flag + " needs " + row->value);
      value = argv[++i];
    }
    std::string expected;
    if (!row->apply(value, options, &expected)) {
      return fail("bad " + flag + " '" + value + "': expected " + expected);
    }
  }
  // Alone it would look like a choice made and do nothing: the page is signed only under
  // --url-keys.
  if (options->page_with_keys && options->url_keys_file.empty()) {
    return fail(
        "--page-with-keys needs --url-keys: it serves the page at / under signed URLs, "
        "and without keys there is nothing to sign");
  }
  // Zero means --threads was not given, since its minimum is 1. hardware_concurrency may return 0,
  // so at least 1 is used.
  if (options->threads == 0) {
    options->threads = std::max(1u, std::thread::hardware_concurrency());
  }
  // These derived defaults run after all flags are read, so the order of --queue-timeout and
  // --ready-max-wait on the line does not matter. With a queue timeout of 10, the ready wait
  // becomes 5.
  if (options->max_queue == 0) options->max_queue = options->max_connections;
  if (options->ready_max_wait_seconds < 0) {
    options->ready_max_wait_seconds = options->queue_timeout_seconds / 2;
  }
  // The default mount is added only when no --mount was given. An empty default_library means none
  // was found, and that is an error.
  if (options->mounts.empty()) {
    if (default_library.empty()) {
      return fail(
          "no libparvix.so (neither in ../lib/parvix/ from parvix-host nor beside it); give "
          "--mount PATH=LIB");
    }
    options->mounts.push_back({"/parvix", default_library});
  }
  return true;
}

}  // namespace parvix_host
