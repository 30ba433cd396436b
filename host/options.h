// The host's command line: what it listens on, what it mounts, and its limits.
#pragma once

#include <string>
#include <vector>

namespace parvix_host {

struct Mount {
  std::string path;     // URL path, "/parvix"; never ends in '/' unless it is "/"
  std::string library;  // file of the extension library
};

// How the access log writes a request: one text line, or one JSON object per line.
enum class LogFormat { kText, kJson };

// Where the extension's calls run: in sandboxed worker processes, or in the host's own threads.
enum class Isolation { kProcess, kNone };

struct Options {
  std::string listen_address = "127.0.0.1";
  int listen_port = 8080;  // 0 picks a free port
  // Where /metrics is served on its own; empty: on the main address, to loopback clients only.
  std::string metrics_address;
  int metrics_port = 0;
  std::string images_dir;    // empty: no confinement, no thumbnail page
  unsigned threads = 0;      // extension workers; 0 until parsed (then the core count)
  unsigned worker_nice = 5;  // the workers' niceness above the host's own
  unsigned max_connections = 256;
  unsigned max_per_client = 64;
  unsigned timeout_seconds = 30;
  // Deadlines by phase: a request head whole, a body whole, an answer taken by the client.
  double header_timeout_seconds = 10;
  double body_timeout_seconds = 10;
  double send_timeout_seconds = 10;
  double queue_timeout_seconds = 10;  // longest wait for a worker before 503
  // /readyz says 503 while the oldest queued request has waited longer; < 0 until parsed (then
  // half the queue timeout).
  double ready_max_wait_seconds = -1;
  unsigned drain_seconds = 5;    // after SIGTERM: serving on, /readyz 503, before closing
  double max_work_seconds = 20;  // one extension call's work at most; 0: no bound
  unsigned max_queue = 0;        // requests waiting for a worker at most; 0 until parsed
                                 // (then max_connections)
  std::string cache_control = "public, max-age=3600";  // on extension 200s; empty: none
  // The most bytes of one extension answer the host holds; a larger one is answered 500.
  unsigned max_reply_bytes = 64u << 20;
  std::vector<Mount> mounts;
  // Signed URLs: the key file (empty: no signing) and the signature bytes kept in a URL.
  std::string url_keys_file;
  unsigned url_signature_bytes = 32;
  std::string allow_boxes;  // "120x90,400x300"; empty: every box
  bool index_page = true;   // the playground page on /; it lists the images folder
  // With url_keys_file, the page on / all the same, to loopback clients only: it hands out
  // signatures.
  bool page_with_keys = false;
  // A loopback client that forwards (X-Forwarded-For, Forwarded, X-Real-IP) is a proxy: for the
  // page with keys, take the last X-Forwarded-For address as the client's. Without it, a
  // forwarded request is never a loopback client's.
  bool trust_forwarded_for = false;
  // The most bytes the answers being sent hold together; past it the longest senders are ended.
  unsigned max_answer_bytes = 256u << 20;
  bool quiet = false;
  Isolation isolation = Isolation::kProcess;
  unsigned worker_memory_mib = 448;  // each worker process's data limit
  LogFormat log_format = LogFormat::kText;
};

// The version of the build, "1.0.0.1".
const char* HostVersion();

// Parses argv into *options. Returns true when the host should run; false when it should exit,
// with *exit_code 0 after --help or --version (printed on stdout) or 2 after a bad flag (the reason
// and a hint printed on stderr). `default_library` is mounted at /parvix when no --mount is
// given.
bool ParseOptions(int argc, char** argv, const std::string& default_library, Options* options,
                  int* exit_code);

}  // namespace parvix_host
