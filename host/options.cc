// Command-line parsing for parvix-host.
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifndef PARVIX_VERSION
#error "the build defines PARVIX_VERSION"
#endif

namespace parvix_host {

const char* HostVersion() { return PARVIX_VERSION; }

namespace {

constexpr char kUsage[] =
    "usage: parvix-host [flags]\n"
    "  --listen ADDR:PORT     address to serve on (default 127.0.0.1:8080; port 0 picks one)\n"
    "  --images DIR           folder shown on / ; reads are confined to it where Landlock works\n"
    "  --threads N            extension workers (default: the core count)\n"
    "  --max-connections N    open connections at most (default 256)\n"
    "  --max-per-client N     open connections per client address at most (default 64)\n"
    "  --timeout SECONDS      idle connection timeout (default 30)\n"
    "  --queue-timeout SECONDS  longest wait for a worker; later, 503 (default 10)\n"
    "  --max-queue N          requests waiting for a worker at most; more get 503\n"
    "                         (default: --max-connections)\n"
    "  --cache-control TEXT   Cache-Control of extension 200 answers\n"
    "                         (default 'public, max-age=3600'; 'none' leaves it out)\n"
    "  --metrics-listen ADDR:PORT  serve /metrics there only (default: on the main address,\n"
    "                         to loopback clients only)\n"
    "  --log-format text|json access log lines as text (default) or JSON objects\n"
    "  --mount PATH=LIB       serve extension library LIB under URL path PATH (repeatable;\n"
    "                         default /parvix=../lib/parvix/libparvix.so from parvix-host,\n"
    "                         else libparvix.so beside it)\n"
    "  --quiet                no access log\n"
    "  --version              the version\n"
    "  --help                 this text\n";

bool ParseUnsigned(const char* text, unsigned min, unsigned max, unsigned* out) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = static_cast<unsigned>(value);
  return true;
}

bool ParseSeconds(const char* text, double min, double max, double* out) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text, &end);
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
  if (address.empty() || !ParseUnsigned(text.c_str() + colon + 1, 0, 65535, &port)) return false;
  *out_address = address;
  *out_port = static_cast<int>(port);
  return true;
}

bool ParseMount(const std::string& text, Mount* mount) {
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return false;
  std::string path = text.substr(0, equals);
  if (path.front() != '/') return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/" || path == "/healthz" || path == "/metrics") return false;  // the host's own
  mount->path = path;
  mount->library = text.substr(equals + 1);
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, const std::string& default_library, Options* options,
                  int* exit_code) {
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
    if (size_t equals = flag.find('=');
        flag.rfind("--", 0) == 0 && equals != std::string::npos && flag.rfind("--mount", 0) != 0) {
      value = flag.substr(equals + 1);
      flag = flag.substr(0, equals);
      has_value = true;
    } else if (flag.rfind("--mount=", 0) == 0) {
      value = flag.substr(8);
      flag = "--mount";
      has_value = true;
    }
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      *exit_code = 0;
      return false;
    } else if (flag == "--version") {
      std::printf("parvix-host %s\n", HostVersion());
      *exit_code = 0;
      return false;
    } else if (flag == "--quiet") {
      options->quiet = true;
    } else if (flag == "--listen") {
      if (!take()) return fail("--listen needs ADDR:PORT");
      if (!ParseListen(value, &options->listen_address, &options->listen_port)) {
        return fail("bad --listen '" + value + "': expected ADDR:PORT, e.g. 127.0.0.1:8080");
      }
    } else if (flag == "--metrics-listen") {
      if (!take() || !ParseListen(value, &options->metrics_address, &options->metrics_port)) {
        return fail("bad --metrics-listen '" + value +
                    "': expected ADDR:PORT, e.g. 127.0.0.1:9100");
      }
    } else if (flag == "--queue-timeout") {
      if (!take() || !ParseSeconds(value.c_str(), 0.001, 86400, &options->queue_timeout_seconds)) {
        return fail("bad --queue-timeout '" + value + "': expected seconds from 0.001 to 86400");
      }
    } else if (flag == "--max-queue") {
      if (!take() || !ParseUnsigned(value.c_str(), 1, 1 << 20, &options->max_queue)) {
        return fail("bad --max-queue '" + value + "': expected a number from 1 to 1048576");
      }
    } else if (flag == "--cache-control") {
      if (!take() || value.empty() || value.find_first_of("\r\n") != std::string::npos) {
        return fail("bad --cache-control '" + value + "': expected a header value, or none");
      }
      options->cache_control = value == "none" ? "" : value;
    } else if (flag == "--log-format") {
      if (!take() || (value != "text" && value != "json")) {
        return fail("bad --log-format '" + value + "': expected text or json");
      }
      options->log_format = value == "json" ? LogFormat::kJson : LogFormat::kText;
    } else if (flag == "--images") {
      if (!take() || value.empty()) return fail("--images needs a folder");
      options->images_dir = value;
    } else if (flag == "--threads") {
      if (!take() || !ParseUnsigned(value.c_str(), 1, 1024, &options->threads)) {
        return fail("bad --threads '" + value + "': expected a number from 1 to 1024");
      }
    } else if (flag == "--max-connections") {
      if (!take() || !ParseUnsigned(value.c_str(), 1, 65536, &options->max_connections)) {
        return fail("bad --max-connections '" + value + "': expected a number from 1 to 65536");
      }
    } else if (flag == "--max-per-client") {
      if (!take() || !ParseUnsigned(value.c_str(), 1, 65536, &options->max_per_client)) {
        return fail("bad --max-per-client '" + value + "': expected a number from 1 to 65536");
      }
    } else if (flag == "--timeout") {
      if (!take() || !ParseUnsigned(value.c_str(), 1, 86400, &options->timeout_seconds)) {
        return fail("bad --timeout '" + value + "': expected seconds from 1 to 86400");
      }
    } else if (flag == "--mount") {
      Mount mount;
      if (!take() || !ParseMount(value, &mount)) {
        return fail("bad --mount '" + value +
                    "': expected /PATH=LIBRARY (not /, /healthz or /metrics)");
      }
      for (const Mount& other : options->mounts) {
        if (other.path == mount.path) return fail("--mount " + mount.path + " given twice");
      }
      options->mounts.push_back(mount);
    } else {
      return fail("unknown flag '" + std::string(argv[i]) + "'");
    }
  }
  if (options->threads == 0) {
    options->threads = std::max(1u, std::thread::hardware_concurrency());
  }
  if (options->max_queue == 0) options->max_queue = options->max_connections;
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
