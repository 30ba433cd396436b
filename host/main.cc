// parvix-host: serves extension libraries over HTTP/1.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "isapi/extension.h"
#include "net/http_util.h"
#include "net/listener.h"
#include "options.h"
#include "policy/url_keys.h"
#include "sandbox.h"
#include "server.h"
#include "sign_command.h"
#include "site/thumbnail_site.h"
#include "workers/worker_processes.h"

namespace parvix_host {
namespace {

// A file of parvix's private folder, found from this executable's own place (never from a path
// compiled in, so that an installed or unpacked copy never reaches a build folder): first
// ../lib/parvix/`name`, where the package installs it and the build tree puts it too, else one
// beside the executable (a copied installation). Returns the path, or "" when neither is there.
// The libparvix.so mounted when no --mount is given, and parvix-worker, are found so.
std::string PrivateFile(const char* name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path bin = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return "";
  for (const fs::path& candidate : {bin.parent_path() / "lib" / "parvix" / name, bin / name}) {
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return "";
}

// Every file this process has mapped: its program and the libraries it loaded, the extension's
// dependencies among them. A worker process needs to read each again when it starts.
std::vector<std::string> MappedFiles() {
  std::vector<std::string> files;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    if (slash == std::string::npos || line.find(" (deleted)") != std::string::npos) continue;
    std::string file = line.substr(slash);
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  return files;
}

// What the host's own confinement must leave open so that it can start worker processes:
// `program`, run with the dynamic loader, reading the libraries it and the extension load.
void AllowWorkers(const std::string& program, std::vector<std::string>* read_dirs,
                  std::vector<std::string>* read_files, std::vector<std::string>* exec_files) {
  std::error_code ec;
  for (const char* dir : {"/usr/lib", "/lib", "/lib64"}) {
    if (std::filesystem::is_directory(dir, ec)) read_dirs->push_back(dir);
  }
  if (std::filesystem::exists("/etc/ld.so.cache", ec)) read_files->push_back("/etc/ld.so.cache");
  exec_files->push_back(program);
  for (std::string& file : MappedFiles()) {
    if (file.find("/ld-linux") != std::string::npos) exec_files->push_back(file);
    read_files->push_back(std::move(file));
  }
}

// Thumbnails allocate the same large buffers request after request (libjpeg's coefficient buffer
// for a progressive photo alone is tens of MiB). By default glibc maps each such block afresh and
// unmaps it when it is freed, so every request faults all its pages in again: a few per cent of a
// large thumbnail's time. Blocks up to 64 MiB are kept in the heap for the next request instead,
// so the process holds about what its workers needed at most.
void KeepLargeBlocksForReuse() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

// SIGHUP: the URL keys are read again; connections and requests in flight carry on.
void ReloadOnHangup(HttpServer& server) {
  std::fprintf(stderr, "parvix-host: SIGHUP: %s\n", server.ReloadUrlKeys().c_str());
  std::fflush(stderr);
}

// Waits for the next of `signals` (blocked in every thread) until `until` at most (null: for
// ever), reloading the URL keys on each SIGHUP on the way. Returns SIGINT or SIGTERM, or 0 when
// `until` came first.
int NextSignal(const sigset_t* signals, HttpServer& server,
               const std::chrono::steady_clock::time_point* until) {
  while (true) {
    int signal_number = 0;
    if (until == nullptr) {
      if (sigwait(signals, &signal_number) != 0) continue;
    } else {
      auto left = *until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return 0;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      signal_number = sigtimedwait(signals, nullptr, &wait);
      if (signal_number < 0) continue;  // the time is up (checked above) or EINTR
    }
    if (signal_number != SIGHUP) return signal_number;
    ReloadOnHangup(server);
  }
}

int Run(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "sign") == 0) return SignCommand(argc - 1, argv + 1);
  Options options;
  int exit_code = 0;
  if (!ParseOptions(argc, argv, PrivateFile("libparvix.so"), &options, &exit_code))
    return exit_code;
  KeepLargeBlocksForReuse();
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "parvix-host: %s\n", message.c_str());
    return 1;
  };

  // Signals are taken by sigwait on this thread; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);  // reloads the URL keys
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  std::string images_dir;
  if (!options.images_dir.empty()) {
    std::error_code ec;
    images_dir = std::filesystem::canonical(options.images_dir, ec).string();
    if (ec || !std::filesystem::is_directory(images_dir, ec)) {
      return fail("--images " + options.images_dir + " is not a folder");
    }
  }
  // The extension's temporary folder is in place before any library code runs.
  PrivateTempDir temp_dir;
  if (!temp_dir.Create(&error)) return fail(error);

  // Libraries are loaded before the confinement, which would keep them from being read.
  std::vector<std::unique_ptr<ExtensionLibrary>> libraries;
  std::vector<MountedExtension> mounts;
  std::vector<std::string> library_files;
  for (const Mount& mount : options.mounts) {
    auto library = std::make_unique<ExtensionLibrary>();
    if (!library->Load(mount.library, &error)) return fail(error);
    std::error_code ec;
    library_files.push_back(std::filesystem::canonical(mount.library, ec).string());
    mounts.push_back({mount.path, library.get(), static_cast<uint32_t>(mounts.size())});
    libraries.push_back(std::move(library));
  }

  Listener listener;
  if (listener.AdoptActivated(&error)) {
    options.listen_address = listener.address();
  } else if (!error.empty()) {
    return fail(error);
  } else if (!listener.Bind(options.listen_address, options.listen_port, &error)) {
    return fail(error);
  }
  Listener metrics_listener;
  bool own_metrics = !options.metrics_address.empty();
  if (own_metrics &&
      !metrics_listener.Bind(options.metrics_address, options.metrics_port, &error)) {
    return fail(error);
  }

  std::string worker_program;
  if (options.isolation == Isolation::kProcess) {
    worker_program = PrivateFile("parvix-worker");
    if (worker_program.empty()) {
      return fail(
          "no parvix-worker (neither in ../lib/parvix/ from parvix-host nor beside it); "
          "--isolation none makes the extension's calls in the host itself");
    }
    // Nothing outside the host may read its memory (its keys) through /proc or ptrace, a
    // worker running as the same user least of all.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }

  tzset();  // read the zone files while they can still be read
  std::string confinement = "off (no --images)";
  if (!images_dir.empty()) {
    std::vector<std::string> read_dirs = {images_dir};
    std::vector<std::string> exec_files;
    // The key file's folder, not the file alone: an editor that saves by renaming makes a new
    // file, which SIGHUP must still be able to read.
    if (!options.url_keys_file.empty()) {
      std::error_code ec;
      auto keys = std::filesystem::canonical(options.url_keys_file, ec);
      if (!ec) read_dirs.push_back(keys.parent_path().string());
    }
    // Sanitizer runtimes read /proc/self/maps; nothing there leads out of the confinement.
    if (std::filesystem::is_directory("/proc")) read_dirs.push_back("/proc");
    std::string status;
    if (!worker_program.empty())
      AllowWorkers(worker_program, &read_dirs, &library_files, &exec_files);
    bool active = ConfineReads(read_dirs, library_files, {temp_dir.path()}, &status, exec_files);
    confinement = active ? "active (" + status + "): reads confined to " + images_dir
                         : "inactive: " + status + "; running unconfined";
  }

  std::unique_ptr<WorkerProcesses> workers;
  std::string isolation = "none: the extension's calls run in the host";
  if (!worker_program.empty()) {
    WorkerSettings settings;
    settings.program = worker_program;
    for (const Mount& mount : options.mounts) {
      std::error_code ec;
      settings.libraries.push_back(std::filesystem::canonical(mount.library, ec).string());
    }
    settings.images_dir = images_dir;
    settings.temp_dir = temp_dir.path();
    settings.memory_bytes = uint64_t{options.worker_memory_mib} << 20;
    settings.max_reply_bytes = options.max_reply_bytes;
    settings.count = options.threads;
    settings.niceness = static_cast<int>(options.worker_nice);
    workers = std::make_unique<WorkerProcesses>(settings);
    std::string sandbox;
    if (!workers->Start(&error, &sandbox)) return fail(error);
    isolation = "process: " + std::to_string(options.threads) + " parvix-worker (" + sandbox + ")";
  }

  std::vector<Box> allowed_boxes;  // the flag's text was checked as it was read
  if (!options.allow_boxes.empty()) ParseAllowedBoxes(options.allow_boxes, &allowed_boxes);
  ThumbnailSite site(std::move(allowed_boxes));
  HttpServer server(options, mounts, images_dir, site, workers.get());
  if (!server.Start(listener.fd(), own_metrics ? metrics_listener.fd() : -1, &error)) {
    return fail(error);
  }

  std::string mounted;
  for (size_t i = 0; i < mounts.size(); ++i) {
    mounted += (i ? ", " : "") + mounts[i].path + "=" + mounts[i].library->path() + " (" +
               mounts[i].library->description() + ")";
  }
  auto url = [](const std::string& address, int port) {
    std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    return "http://" + host + ":" + std::to_string(port) + "/";
  };
  std::string metrics_at = own_metrics
                               ? url(options.metrics_address, metrics_listener.port()) + "metrics"
                               : "/metrics (loopback clients only)";
  std::fprintf(stderr,
               "parvix-host: listening on %s ; version %s ; mounted %s ; %u workers ; queue %u "
               "waiting %gs at most ; metrics %s ; temp %s ; images %s ; landlock %s ; isolation "
               "%s\n",
               url(options.listen_address, listener.port()).c_str(), HostVersion(), mounted.c_str(),
               options.threads, options.max_queue, options.queue_timeout_seconds,
               metrics_at.c_str(), temp_dir.path().c_str(),
               images_dir.empty() ? "-" : images_dir.c_str(), confinement.c_str(),
               isolation.c_str());
  std::fflush(stderr);

  int signal_number = NextSignal(&stop_signals, server, nullptr);
  if (signal_number == SIGTERM && options.drain_seconds > 0) {
    // Balancers that poll /readyz see 503 and move away while everything is still served; a
    // second SIGTERM or a SIGINT cuts the delay short.
    server.BeginDrain();
    std::fprintf(stderr,
                 "parvix-host: SIGTERM: draining: /readyz answers 503; the listener closes in "
                 "%us\n",
                 options.drain_seconds);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(options.drain_seconds);
    NextSignal(&stop_signals, server, &until);
  }
  std::fprintf(stderr, "parvix-host: %s: finishing requests in flight\n",
               signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  server.StopAccepting();
  listener.Close();
  server.Shutdown(options.timeout_seconds);
  std::fprintf(stderr, "parvix-host: stopped\n");
  return 0;
}

}  // namespace
}  // namespace parvix_host

int main(int argc, char** argv) { return parvix_host::Run(argc, argv); }
