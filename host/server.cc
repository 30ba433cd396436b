// libmicrohttpd integration: routing, request mapping, admission of extension calls to the
// workers with suspend and resume, caching headers, the host's pages and the access log.
#include "server.h"

#include <microhttpd.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "access_log.h"
#include "caching.h"
#include "http_util.h"
#include "pages.h"

namespace parvix_host {

namespace {

using Clock = std::chrono::steady_clock;

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsImageName(const std::string& name) {
  static const char* const kEndings[] = {".jpg", ".jpeg", ".png", ".gif", ".webp"};
  for (const char* ending : kEndings) {
    size_t n = std::strlen(ending);
    if (name.size() > n && strcasecmp(name.c_str() + name.size() - n, ending) == 0) return true;
  }
  return false;
}

bool HasHeader(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name) == 0; });
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void LogMhdError(void* /*cls*/, const char* format, va_list args) {
  std::fputs("parvix-host: libmicrohttpd: ", stderr);
  std::vfprintf(stderr, format, args);
}

}  // namespace

// One HTTP request, from its request line to the end of its answer. Its progress is one phase;
// the event loop owns it except while a worker or the pool's timer holds it (kQueued to
// kReplying), and the phase's release and acquire carry the reply between the threads.
struct HttpServer::Transaction {
  enum class Phase {
    kArrived,    // the request line is in; the headers are next
    kReceiving,  // routed to an extension; its body is arriving
    kQueued,     // waiting for a worker, connection suspended
    kRunning,    // a worker is calling the extension
    kReplying,   // the answer is ready (the extension's, or a refusal): the loop sends it
    kDone,       // the answer is queued on the connection
  };
  // What became of the request's body.
  enum class Body {
    kHeld,      // every byte is held for the extension
    kUnheld,    // declared over kMaxBodyBytes: passed on without its bytes, left unread
    kTooLarge,  // a chunked body grew over kMaxBodyBytes: refused with 413
  };

  HttpServer* server;
  bool metrics_only;
  std::string raw_uri;  // as received: path and query, undecoded
  Clock::time_point start = Clock::now();
  std::string method = "-";
  std::string client = "-";
  bool client_loopback = false;
  size_t route = 0;  // metrics route: a mount's index, or the host's own pages after them
  const MountedExtension* mount = nullptr;
  ExtensionRequest request;
  Body body = Body::kHeld;
  std::atomic<Phase> phase{Phase::kArrived};
  // Written by the worker or the timer before the phase becomes kReplying.
  ExtensionReply reply;
  enum class Outcome {
    kReply,       // the extension's reply
    kRefused,     // the deadline passed in the queue: 503
    kClientGone,  // the client had left when a worker came to it: close, answer nothing
  };
  Outcome outcome = Outcome::kReply;
  Clock::duration queue_wait{-1};
  Clock::duration worker_time{-1};
  // Set by the loop when the answer is queued.
  unsigned status = 0;
  size_t bytes = 0;
};

// libmicrohttpd's callbacks, with access to the server's insides.
struct Handlers {
  using Transaction = HttpServer::Transaction;
  using Phase = Transaction::Phase;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  static void* BeginRequest(void* cls, const char* uri, MHD_Connection* /*connection*/) {
    auto* door = static_cast<HttpServer::Door*>(cls);
    HttpServer* server = door->server;
    {
      std::lock_guard<std::mutex> lock(server->live_mutex_);
      ++server->live_;
    }
    auto* t = new Transaction;
    t->server = server;
    t->metrics_only = door->metrics_only;
    t->route = server->mounts_.size();
    t->raw_uri = uri != nullptr ? uri : "";
    return t;
  }

  static void Completed(void* cls, MHD_Connection* /*connection*/, void** con_cls,
                        MHD_RequestTerminationCode /*code*/) {
    HttpServer* server = static_cast<HttpServer::Door*>(cls)->server;
    auto* t = static_cast<Transaction*>(*con_cls);
    if (t == nullptr) return;
    *con_cls = nullptr;
    server->CountRequest(*t);
    if (!server->options_.quiet) server->LogRequest(*t);
    delete t;
    {
      std::lock_guard<std::mutex> lock(server->live_mutex_);
      --server->live_;
    }
    server->live_changed_.notify_all();
  }

  // A closed connection gives its places back to the front door at once, before
  // libmicrohttpd's own count of it goes down, so the door alone judges both limits.
  static void ConnectionEvent(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                              MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    if (code != MHD_CONNECTION_NOTIFY_CLOSED || !server->front_door_) return;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    sockaddr unknown{};
    server->front_door_->Closed(info != nullptr ? info->client_addr : &unknown);
  }

  // Queues `response` for `t`, recording what the log and the metrics say of it.
  static MHD_Result Send(Transaction* t, MHD_Connection* connection, unsigned status,
                         MHD_Response* response, size_t body_bytes) {
    MHD_Result result = MHD_queue_response(connection, status, response);
    t->status = status;
    t->bytes = (t->method == "HEAD" || status == 304) ? 0 : body_bytes;
    t->phase.store(Phase::kDone, std::memory_order_relaxed);
    return result;
  }

  // Builds, queues and releases a response over `body` (copied unless `persistent`).
  static MHD_Result Queue(Transaction* t, MHD_Connection* connection, unsigned status,
                          const std::string& body, const Headers& headers, bool close,
                          bool persistent = false) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()),
        persistent ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    for (const auto& [name, value] : headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_SERVER, kServerName);
    if (close || t->server->stopping_) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    MHD_Result result = Send(t, connection, status, response, body.size());
    MHD_destroy_response(response);
    return result;
  }

  // The host's own small pages: never cached.
  static MHD_Result QueuePage(Transaction* t, MHD_Connection* connection, const std::string& type,
                              const std::string& body) {
    return Queue(t, connection, 200, body, {{"Content-Type", type}, {"Cache-Control", "no-store"}},
                 false);
  }

  // A host error answer from the table: prebuilt once, so that refusing costs next to nothing.
  static MHD_Result QueueError(Transaction* t, MHD_Connection* connection, unsigned status,
                               bool close) {
    HttpServer* server = t->server;
    close = close || server->stopping_;
    const HttpServer::PrebuiltAnswer& answer = server->HostAnswer(status);
    return Send(t, connection, answer.status, answer.responses[close ? 0 : 1], answer.page.size());
  }

  static MHD_Result Refuse(Transaction* t, MHD_Connection* connection, Refusal why) {
    t->server->metrics_->CountRefusal(why);
    return QueueError(t, connection, 503, t->body == Transaction::Body::kUnheld);
  }

  // Sends the extension's reply: an ETag and Cache-Control on a 200 (304 when the client's
  // If-None-Match names that ETag), no-store on an error.
  static MHD_Result QueueReply(Transaction* t, MHD_Connection* connection) {
    ExtensionReply& reply = t->reply;
    // A body left unread on the connection cannot be followed by another request.
    bool close = reply.close || t->body == Transaction::Body::kUnheld;
    Headers& headers = reply.headers;
    const std::string& cache_control = t->server->options_.cache_control;
    if (reply.status == 200) {
      if (!HasHeader(headers, "Cache-Control") && !cache_control.empty()) {
        headers.emplace_back("Cache-Control", cache_control);
      }
      if (!HasHeader(headers, "ETag")) {
        std::string etag = StrongEtag(reply.body);
        headers.emplace_back("ETag", etag);
        const char* if_none_match =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "If-None-Match");
        bool safe = t->method == "GET" || t->method == "HEAD";
        if (safe && if_none_match != nullptr && IfNoneMatchHits(if_none_match, etag)) {
          Headers kept;
          for (const auto& h : headers) {
            if (strcasecmp(h.first.c_str(), "ETag") == 0 ||
                strcasecmp(h.first.c_str(), "Cache-Control") == 0) {
              kept.push_back(h);
            }
          }
          return Queue(t, connection, 304, reply.body, kept, close, true);
        }
      }
    } else if (reply.status >= 400 && !HasHeader(headers, "Cache-Control")) {
      headers.emplace_back("Cache-Control", "no-store");
    }
    // The body stays in the transaction until the request completes, after its last byte.
    return Queue(t, connection, reply.status, reply.body, headers, close, true);
  }

  // Hands the request to a worker and suspends the connection until the answer is ready. A
  // full queue is answered 503 at once; a request that waits past its deadline gets 503 then.
  static MHD_Result Dispatch(Transaction* t, MHD_Connection* connection) {
    HttpServer* server = t->server;
    t->phase.store(Phase::kQueued, std::memory_order_relaxed);
    WorkerPool::Job job;
    job.run = [t, connection](Clock::duration waited) {
      t->queue_wait = waited;
      t->server->metrics_->ObserveQueueWait(std::chrono::duration<double>(waited).count());
      if (PeerHungUp(t->request.socket_fd)) {
        // The client left while the request waited: no worker time for an answer nobody reads.
        t->outcome = Transaction::Outcome::kClientGone;
        t->phase.store(Phase::kReplying, std::memory_order_release);
        MHD_resume_connection(connection);
        return;
      }
      t->phase.store(Phase::kRunning, std::memory_order_relaxed);
      auto started = Clock::now();
      t->reply = t->mount->library->Call(t->request);
      t->worker_time = Clock::now() - started;
      t->phase.store(Phase::kReplying, std::memory_order_release);
      MHD_resume_connection(connection);
    };
    job.expire = [t, connection](Clock::duration waited) {
      t->queue_wait = waited;
      t->server->metrics_->ObserveQueueWait(std::chrono::duration<double>(waited).count());
      t->outcome = Transaction::Outcome::kRefused;
      t->phase.store(Phase::kReplying, std::memory_order_release);
      MHD_resume_connection(connection);
    };
    WorkerPool::Admission admission =
        server->pool_->Submit(std::move(job), [connection] { MHD_suspend_connection(connection); });
    if (admission == WorkerPool::Admission::kFull)
      return Refuse(t, connection, Refusal::kQueueFull);
    return MHD_YES;
  }

  // Reads the client's address and finds the mount the path falls under.
  static void Route(Transaction* t, MHD_Connection* connection, const char* url,
                    const char* method) {
    t->method = method;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      t->client = AddressText(info->client_addr);
      t->client_loopback = IsLoopback(info->client_addr);
    }
    if (t->metrics_only) return;
    std::string path = url;
    const auto& mounts = t->server->mounts_;
    for (size_t i = 0; i < mounts.size(); ++i) {
      const MountedExtension& mount = mounts[i];
      if (path == mount.path ||
          (path.size() > mount.path.size() && path.compare(0, mount.path.size(), mount.path) == 0 &&
           path[mount.path.size()] == '/')) {
        t->mount = &mount;
        t->route = i;
        t->request.path_info = path.substr(mount.path.size());
        break;
      }
    }
  }

  // Fills in the parts of the request block known from the request line and headers.
  static void FillRequest(Transaction* t, MHD_Connection* connection) {
    ExtensionRequest& r = t->request;
    r.method = t->method == "HEAD" ? "GET" : t->method;  // HEAD is GET without the body
    size_t question = t->raw_uri.find('?');
    r.query = question == std::string::npos ? "" : t->raw_uri.substr(question + 1);
    if (const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_CONTENT_TYPE)) {
      r.content_type = type;
    }
    if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      r.declared_bytes = std::strtoull(length, nullptr, 10);
    }
    r.client = t->client;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      r.socket_fd = info->connect_fd;
    }
  }

  // The host's own pages: /healthz, /metrics, and / on the main address.
  static MHD_Result HostPage(Transaction* t, MHD_Connection* connection, const std::string& path) {
    HttpServer* server = t->server;
    if (path == "/healthz") return QueuePage(t, connection, "text/plain", "ok\n");
    if (path == "/metrics") {
      bool own_address = !server->options_.metrics_address.empty();
      if (own_address && !t->metrics_only) return QueueError(t, connection, 404, false);
      if (!own_address && !t->client_loopback) return QueueError(t, connection, 403, false);
      return QueuePage(t, connection, "text/plain; version=0.0.4; charset=utf-8",
                       server->MetricsPage());
    }
    if (path == "/" && !t->metrics_only && (t->method == "GET" || t->method == "HEAD")) {
      return QueuePage(t, connection, "text/html; charset=utf-8", server->IndexPage());
    }
    return QueueError(t, connection, 404, false);
  }

  static MHD_Result Handle(void* /*cls*/, MHD_Connection* connection, const char* url,
                           const char* method, const char* /*version*/, const char* upload_data,
                           size_t* upload_data_size, void** con_cls) {
    auto* t = static_cast<Transaction*>(*con_cls);
    if (t == nullptr) return MHD_NO;
    switch (t->phase.load(std::memory_order_acquire)) {
      case Phase::kArrived:
        Route(t, connection, url, method);
        // A request line that got past the front door on a kept-alive connection.
        if (!IsToken(method)) return QueueError(t, connection, 400, true);
        if (t->mount == nullptr) return HostPage(t, connection, url);
        FillRequest(t, connection);
        if (t->request.declared_bytes > UINT32_MAX) return QueueError(t, connection, 413, true);
        if (t->request.declared_bytes > kMaxBodyBytes) {
          // Not held: the extension sees the declared size and refuses the body itself.
          t->body = Transaction::Body::kUnheld;
          return Dispatch(t, connection);
        }
        t->phase.store(Phase::kReceiving, std::memory_order_relaxed);
        return MHD_YES;
      case Phase::kReceiving:
        if (*upload_data_size != 0) {
          if (t->request.body.size() + *upload_data_size > kMaxBodyBytes) {
            t->body = Transaction::Body::kTooLarge;
            t->request.body.clear();
            t->request.body.shrink_to_fit();
          } else if (t->body == Transaction::Body::kHeld) {
            t->request.body.append(upload_data, *upload_data_size);
          }
          *upload_data_size = 0;
          return MHD_YES;
        }
        if (t->body == Transaction::Body::kTooLarge) return QueueError(t, connection, 413, true);
        t->request.declared_bytes = t->request.body.size();
        return Dispatch(t, connection);
      case Phase::kReplying:
        switch (t->outcome) {
          case Transaction::Outcome::kReply:
            return QueueReply(t, connection);
          case Transaction::Outcome::kRefused:
            return Refuse(t, connection, Refusal::kDeadline);
          case Transaction::Outcome::kClientGone:
            return MHD_NO;  // closes the connection
        }
        return MHD_NO;
      case Phase::kQueued:
      case Phase::kRunning:
      case Phase::kDone:
        // Answered, or not ready yet: whatever body still arrives is dropped.
        *upload_data_size = 0;
        return MHD_YES;
    }
    return MHD_NO;
  }
};

HttpServer::HttpServer(const Options& options, std::vector<MountedExtension> mounts,
                       std::string images_dir)
    : options_(options), mounts_(std::move(mounts)), images_dir_(std::move(images_dir)) {
  std::vector<std::string> routes;
  for (const MountedExtension& mount : mounts_) routes.push_back(mount.path);
  routes.push_back("(host)");
  metrics_ = std::make_unique<Metrics>(std::move(routes));
}

HttpServer::~HttpServer() {
  Shutdown(0);
  for (PrebuiltAnswer& answer : host_answers_) {
    for (MHD_Response* response : answer.responses) {
      if (response != nullptr) MHD_destroy_response(response);
    }
  }
}

bool HttpServer::BuildHostAnswers() {
  std::string retry_after =
      std::to_string(std::max(1L, static_cast<long>(std::ceil(options_.queue_timeout_seconds))));
  for (unsigned status : {400u, 403u, 404u, 413u, 500u, 503u}) {
    const HostStatus* row = FindHostStatus(status);
    host_answers_.push_back({status, HostErrorPage(*row), {}});
  }
  for (PrebuiltAnswer& answer : host_answers_) {
    for (int keep_alive = 0; keep_alive < 2; ++keep_alive) {
      MHD_Response* response = MHD_create_response_from_buffer(
          answer.page.size(), answer.page.data(), MHD_RESPMEM_PERSISTENT);
      if (response == nullptr) return false;
      answer.responses[keep_alive] = response;
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
      MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
      MHD_add_response_header(response, MHD_HTTP_HEADER_SERVER, kServerName);
      if (answer.status == 503) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, retry_after.c_str());
      }
      if (!keep_alive) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
  }
  return true;
}

const HttpServer::PrebuiltAnswer& HttpServer::HostAnswer(unsigned status) const {
  for (const PrebuiltAnswer& answer : host_answers_) {
    if (answer.status == status) return answer;
  }
  return HostAnswer(500);
}

bool HttpServer::Start(int listen_fd, int metrics_fd, std::string* error) {
  if (!BuildHostAnswers()) {
    *error = "cannot build the host's answers";
    return false;
  }
  auto queue_timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.queue_timeout_seconds));
  pool_ = std::make_unique<WorkerPool>(options_.threads, options_.max_queue, queue_timeout);
  // Connections come from the front door, which has looked at their first request line and
  // holds both connection limits. libmicrohttpd counts a closed connection until the end of its
  // loop's round, a little after telling us, so its own limit leaves room for one round's
  // closed connections beside the open ones: it never refuses a connection handed to it.
  //
  // The loop polls rather than using epoll: libmicrohttpd's epoll loop reads its events in
  // batches and, while a batch comes back full, waits again with the timeout it computed before
  // the first, so a burst of added connections that fills two batches can leave every request
  // unread until the idle timeout.
  unsigned mhd_connection_limit = 2 * options_.max_connections + 16;
  daemon_ = MHD_start_daemon(
      MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC |
          MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, &Handlers::Handle, &main_door_, MHD_OPTION_EXTERNAL_LOGGER, &LogMhdError,
      nullptr, MHD_OPTION_CONNECTION_LIMIT, mhd_connection_limit, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(options_.timeout_seconds), MHD_OPTION_URI_LOG_CALLBACK,
      &Handlers::BeginRequest, &main_door_, MHD_OPTION_NOTIFY_COMPLETED, &Handlers::Completed,
      &main_door_, MHD_OPTION_NOTIFY_CONNECTION, &Handlers::ConnectionEvent, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "libmicrohttpd would not start";
    pool_.reset();
    return false;
  }
  FrontDoor::Hooks hooks;
  hooks.hand_over = [this](int fd, const sockaddr* address, socklen_t length) {
    return MHD_add_connection(daemon_, fd, address, length) == MHD_YES;
  };
  hooks.refused = [this](const std::string& client, size_t bytes) {
    Transaction t;
    t.server = this;
    t.route = mounts_.size();
    t.client = client;
    t.status = 400;
    t.bytes = bytes;
    CountRequest(t);
    if (!options_.quiet) LogRequest(t);
  };
  front_door_ =
      std::make_unique<FrontDoor>(listen_fd, options_.max_connections, options_.max_per_client,
                                  options_.timeout_seconds, std::move(hooks));
  if (!front_door_->Start(error)) return false;
  if (metrics_fd >= 0) {
    metrics_daemon_ = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        &Handlers::Handle, &metrics_door_, MHD_OPTION_EXTERNAL_LOGGER, &LogMhdError, nullptr,
        MHD_OPTION_LISTEN_SOCKET, metrics_fd, MHD_OPTION_CONNECTION_LIMIT, 16u,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options_.timeout_seconds),
        MHD_OPTION_URI_LOG_CALLBACK, &Handlers::BeginRequest, &metrics_door_,
        MHD_OPTION_NOTIFY_COMPLETED, &Handlers::Completed, &metrics_door_, MHD_OPTION_END);
    if (metrics_daemon_ == nullptr) {
      *error = "libmicrohttpd would not start on the metrics address";
      return false;
    }
  }
  return true;
}

void HttpServer::Shutdown(unsigned grace_seconds) {
  if (daemon_ == nullptr) return;
  stopping_ = true;
  if (front_door_) front_door_->Stop();
  if (metrics_daemon_ != nullptr) MHD_quiesce_daemon(metrics_daemon_);
  {
    std::unique_lock<std::mutex> lock(live_mutex_);
    live_changed_.wait_for(lock, std::chrono::seconds(grace_seconds),
                           [this] { return live_ == 0; });
  }
  // Calls still running (or waiting) finish and resume their connections before the loop stops.
  pool_.reset();
  {
    std::unique_lock<std::mutex> lock(live_mutex_);
    live_changed_.wait_for(lock, std::chrono::seconds(1), [this] { return live_ == 0; });
  }
  if (metrics_daemon_ != nullptr) MHD_stop_daemon(metrics_daemon_);
  metrics_daemon_ = nullptr;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void HttpServer::CountRequest(const Transaction& t) const {
  metrics_->CountRequest(t.route, t.status,
                         std::chrono::duration<double>(Clock::now() - t.start).count(), t.bytes);
}

void HttpServer::LogRequest(const Transaction& t) const {
  AccessRecord record;
  record.when = std::chrono::system_clock::now();
  record.client = t.client;
  record.method = t.method;
  record.uri = t.raw_uri;
  record.status = t.status;
  record.bytes = t.bytes;
  record.total_ms = Milliseconds(Clock::now() - t.start);
  if (t.queue_wait.count() >= 0) record.queue_ms = Milliseconds(t.queue_wait);
  if (t.worker_time.count() >= 0) record.worker_ms = Milliseconds(t.worker_time);
  std::string line = FormatAccessLine(record, options_.log_format);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string HttpServer::MetricsPage() const {
  PoolGauges gauges;
  gauges.queued = pool_->queued();
  gauges.queue_limit = pool_->queue_limit();
  gauges.busy = pool_->busy();
  gauges.workers = pool_->workers();
  return metrics_->Render(gauges);
}

std::string HttpServer::IndexPage() const {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>parvix</title>\n"
      "<style>body{font-family:sans-serif}img{margin:4px;border:1px solid #ccc}</style>"
      "</head><body>\n<h1>parvix thumbnails</h1>\n";
  if (images_dir_.empty() || mounts_.empty()) {
    page += "<p>No images folder: start parvix-host with --images DIR.</p>\n";
  } else {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(images_dir_, ec)) {
      std::string name = entry.path().filename().string();
      if (entry.is_regular_file(ec) && IsImageName(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    page += "<p>" + HtmlEscape(images_dir_) + "</p>\n";
    for (const std::string& name : names) {
      std::string src =
          mounts_.front().path + "?120:90;JPG:75;" + UrlEncode(images_dir_ + "/" + name) + ";";
      page += "<img src=\"" + HtmlEscape(src) + "\" alt=\"" + HtmlEscape(name) + "\" title=\"" +
              HtmlEscape(name) + "\">\n";
    }
  }
  page += "</body></html>\n";
  return page;
}

}  // namespace parvix_host
