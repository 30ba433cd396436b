// The phases of one request, from libmicrohttpd's callbacks to the workers and back.
#include "request_phases.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access_log.h"
#include "caching.h"
#include "framing.h"
#include "http_util.h"
#include "pages.h"
#include "phase_context.h"
#include "work_bound.h"

namespace parvix_host {
namespace {

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// What the access log and the metrics say of `t`.
AccessRecord RecordOf(const Transaction& t) {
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
  record.work_stopped = t.work_stopped;
  record.worker = t.worker_fate;
  record.reason = t.reason;
  if (t.forbidden != GuardVerdict::kPass) record.refused = GuardVerdictName(t.forbidden);
  return record;
}

}  // namespace

// Queues `response` for `t`, recording what the log and the metrics say of it.
MHD_Result RequestPhases::Send(Transaction* t, MHD_Connection* connection, unsigned status,
                               MHD_Response* response, size_t body_bytes) {
  MHD_Result result = MHD_queue_response(connection, status, response);
  t->status = status;
  t->bytes = (t->method == "HEAD" || status == 304) ? 0 : body_bytes;
  EnterPhase(t, connection, ConnectionPhase::kSend, t->bytes);
  t->phase.store(RequestPhase::kDone, std::memory_order_relaxed);
  return result;
}

// Builds, queues and releases a response over `body` (copied unless `persistent`: then it must
// live until the request completes).
MHD_Result RequestPhases::Queue(Transaction* t, MHD_Connection* connection, unsigned status,
                                const std::string& body, const HeaderList& headers, bool close,
                                bool persistent) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                      persistent ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_SERVER, kServerName);
  if (close || t->context->server.Closing()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  MHD_Result result = Send(t, connection, status, response, body.size());
  MHD_destroy_response(response);
  return result;
}

// The host's own small pages: never cached.
MHD_Result RequestPhases::QueuePage(Transaction* t, MHD_Connection* connection,
                                    const std::string& type, const std::string& body) {
  return Queue(t, connection, 200, body, {{"Content-Type", type}, {"Cache-Control", "no-store"}},
               false);
}

// A host error answer from the table: prebuilt once, so that refusing costs next to nothing.
MHD_Result RequestPhases::QueueError(Transaction* t, MHD_Connection* connection, unsigned status,
                                     bool close) {
  PhaseServer& server = t->context->server;
  close = close || server.Closing();
  const PrebuiltAnswer& answer = server.HostAnswer(status);
  size_t variant = (close ? 0 : 1) + (t->varies_by_accept ? 2 : 0);
  return Send(t, connection, answer.status, answer.responses[variant], answer.page.size());
}

MHD_Result RequestPhases::Refuse(Transaction* t, MHD_Connection* connection, Refusal why) {
  t->context->metrics->CountRefusal(why);
  return QueueError(t, connection, 503, t->body == BodyState::kUnheld);
}

void* RequestPhases::Begin(void* cls, const char* uri, MHD_Connection* /*connection*/) {
  auto* door = static_cast<Door*>(cls);
  PhaseContext* context = door->context;
  context->server.RequestBegun();
  auto* t = new Transaction;
  t->context = context;
  t->metrics_only = door->metrics_only;
  t->route = context->mounts.size();
  t->raw_uri = uri != nullptr ? uri : "";
  return t;
}

MHD_Result RequestPhases::Handle(void* /*cls*/, MHD_Connection* connection, const char* url,
                                 const char* method, const char* version, const char* upload_data,
                                 size_t* upload_data_size, void** con_cls) {
  auto* t = static_cast<Transaction*>(*con_cls);
  if (t == nullptr) return MHD_NO;
  switch (t->phase.load(std::memory_order_acquire)) {
    case RequestPhase::kArrived:
      return Route(t, connection, url, method, version);
    case RequestPhase::kReceiving:
      return Receive(t, connection, upload_data, upload_data_size);
    case RequestPhase::kHostPage:
      if (*upload_data_size != 0) {
        *upload_data_size = 0;  // a host page takes no body
        return MHD_YES;
      }
      return AnswerHostPage(t, connection, url);
    case RequestPhase::kReplying:
      return Reply(t, connection);
    case RequestPhase::kQueued:
    case RequestPhase::kRunning:
    case RequestPhase::kDone:
      // Answered, or not ready yet: whatever body still arrives is dropped.
      *upload_data_size = 0;
      return MHD_YES;
  }
  return MHD_NO;
}

void RequestPhases::Complete(void* cls, MHD_Connection* connection, void** con_cls,
                             MHD_RequestTerminationCode /*code*/) {
  PhaseContext* context = static_cast<Door*>(cls)->context;
  auto* t = static_cast<Transaction*>(*con_cls);
  if (t == nullptr) return;
  *con_cls = nullptr;
  AccessRecord record = RecordOf(*t);
  if (context->deadlines && !t->metrics_only) {
    record.ended = context->deadlines->EndedBy(SocketOf(t, connection));
  }
  context->server.Account(t->route, record);
  EnterPhase(t, connection, ConnectionPhase::kIdle);
  delete t;
  context->server.RequestEnded();
}

void RequestPhases::ConnectionEvent(void* cls, MHD_Connection* connection,
                                    void** /*socket_context*/,
                                    MHD_ConnectionNotificationCode code) {
  auto* context = static_cast<PhaseContext*>(cls);
  if (code != MHD_CONNECTION_NOTIFY_CLOSED || !context->front_door) return;
  // Told before the socket is closed, so that no deadline reaches a later one of its number.
  int socket = -1;
  if (const MHD_ConnectionInfo* fd =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    socket = fd->connect_fd;
    context->deadlines->Forget(socket);
  }
  // The places go back at once, before libmicrohttpd's own count of the connection goes down,
  // so the front door alone judges both limits.
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  sockaddr unknown{};
  context->front_door->Closed(info != nullptr ? info->client_addr : &unknown, socket);
}

// Reads the client's address and finds the mount the path falls under; answers the host's own
// pages at once.
MHD_Result RequestPhases::Route(Transaction* t, MHD_Connection* connection, const char* url,
                                const char* method, const char* version) {
  t->method = method;
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
    t->client = AddressText(info->client_addr);
    t->client_loopback = IsLoopback(info->client_addr);
  }
  EnterPhase(t, connection, ConnectionPhase::kBody);
  // A request line that got past the front door on a kept-alive connection.
  if (!IsToken(method)) return QueueError(t, connection, 400, true);
  if (unsigned refusal = JudgeHead(connection, version)) {
    return QueueError(t, connection, refusal, true);
  }
  if (!t->metrics_only) {
    std::string path = url;
    const auto& mounts = t->context->mounts;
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
  if (t->mount == nullptr) {
    // Answered once the request is read: an answer queued before that would close the
    // connection.
    t->phase.store(RequestPhase::kHostPage, std::memory_order_relaxed);
    return MHD_YES;
  }
  size_t question = t->raw_uri.find('?');
  t->varies_by_accept =
      question != std::string::npos &&
      t->context->site.VariesByAccept(std::string_view(t->raw_uri).substr(question + 1));
  if (const GuardSettings& guard = t->context->guard; guard.active()) {
    t->forbidden = JudgeRequest(guard, t->mount->path, t->method, t->raw_uri);
    if (t->forbidden != GuardVerdict::kPass) {
      t->context->metrics->CountForbidden(t->forbidden);
      // A POST's body is not worth reading: refused at once, on a closing connection.
      if (t->forbidden == GuardVerdict::kMethod) return QueueError(t, connection, 403, true);
      // Answered at the end of the (empty) body: an answer queued in this first call would
      // close a kept-alive connection.
      t->body = BodyState::kTooLarge;
      t->phase.store(RequestPhase::kReceiving, std::memory_order_relaxed);
      return MHD_YES;
    }
    // The signature segment is the host's: the extension sees the request as unsigned.
    if (guard.keys != nullptr) t->request.path_info.clear();
  }
  FillRequest(t, connection);
  if (t->request.declared_bytes > UINT32_MAX) return QueueError(t, connection, 413, true);
  if (t->request.declared_bytes > kMaxBodyBytes) {
    // Not held: the extension sees the declared size and refuses the body itself.
    t->body = BodyState::kUnheld;
    return Admit(t, connection);
  }
  t->phase.store(RequestPhase::kReceiving, std::memory_order_relaxed);
  return MHD_YES;
}

// Holds the body's bytes as they arrive; at its end, admits the request.
MHD_Result RequestPhases::Receive(Transaction* t, MHD_Connection* connection,
                                  const char* upload_data, size_t* upload_data_size) {
  if (*upload_data_size != 0) {
    if (t->request.body.size() + *upload_data_size > kMaxBodyBytes) {
      t->body = BodyState::kTooLarge;
      t->request.body.clear();
      t->request.body.shrink_to_fit();
    } else if (t->body == BodyState::kHeld) {
      t->request.body.append(upload_data, *upload_data_size);
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  // A connection that came with a body to read holds one of the front door's places for such
  // bodies until it has been read; kept alive, it is a connection like any other.
  if (t->context->front_door && !t->metrics_only) {
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      t->context->front_door->BodyRead(SocketOf(t, connection), info->client_addr);
    }
  }
  if (t->forbidden != GuardVerdict::kPass) return QueueError(t, connection, 403, false);
  if (t->body == BodyState::kTooLarge) return QueueError(t, connection, 413, true);
  t->request.declared_bytes = t->request.body.size();
  return Admit(t, connection);
}

// Hands the request to a worker and suspends the connection until the answer is ready. A full
// queue is answered 503 at once; a request that waits past its deadline gets 503 then.
MHD_Result RequestPhases::Admit(Transaction* t, MHD_Connection* connection) {
  return Enqueue(t, connection,
                 [t, connection](Clock::duration waited) { Run(t, connection, waited); });
}

MHD_Result RequestPhases::Enqueue(Transaction* t, MHD_Connection* connection,
                                  std::function<void(Clock::duration waited)> run) {
  t->phase.store(RequestPhase::kQueued, std::memory_order_relaxed);
  EnterPhase(t, connection, ConnectionPhase::kBusy);
  WorkerPool::Job job;
  job.run = std::move(run);
  job.expire = [t, connection](Clock::duration waited) { Expire(t, connection, waited); };
  WorkerPool::Admission admission = t->context->pool->Submit(
      std::move(job), [connection] { MHD_suspend_connection(connection); });
  if (admission == WorkerPool::Admission::kFull) {
    return Refuse(t, connection, Refusal::kQueueFull);
  }
  return MHD_YES;
}

// On a worker: calls the extension, unless the client left while the request waited.
void RequestPhases::Run(Transaction* t, MHD_Connection* connection, Clock::duration waited) {
  t->queue_wait = waited;
  t->context->metrics->ObserveQueueWait(std::chrono::duration<double>(waited).count());
  if (PeerHungUp(t->request.socket_fd)) {
    // No worker time for an answer nobody reads.
    t->outcome = QueueOutcome::kClientGone;
  } else {
    t->phase.store(RequestPhase::kRunning, std::memory_order_relaxed);
    auto started = Clock::now();
    const PhaseContext& context = *t->context;
    bool stopped = false;
    if (context.workers != nullptr) {
      WorkerProcesses::Outcome outcome =
          context.workers->Call(t->mount->index, t->request, context.options.max_reply_bytes,
                                context.max_work, t->request.socket_fd);
      t->reply = std::move(outcome.reply);
      stopped = outcome.work_stopped || outcome.fate == WorkerFate::kDeadline;
      if (outcome.fate != WorkerFate::kServed) {
        t->worker_fate = WorkerFateName(outcome.fate);
        context.metrics->CountWorkerFate(static_cast<size_t>(outcome.fate));
      }
    } else {
      WorkBound bound(context.max_work);
      t->reply = t->mount->library->Call(t->request, context.options.max_reply_bytes);
      stopped = bound.fired();
    }
    t->worker_time = Clock::now() - started;
    // An answer that came after the bound, from work the bound could not reach, is not served
    // as good: the bound is what a client and the operator were promised.
    bool late = context.max_work > Clock::duration::zero() && t->worker_time > context.max_work;
    if (late && t->reply.status < 400) {
      t->reply = HostFailureReply();
      stopped = true;
    }
    if (t->reply.untyped) {
      t->reply.headers.emplace_back("Content-Type", context.site.ContentTypeOf(t->reply.body));
    }
    if (stopped) {
      t->work_stopped = true;
      context.metrics->CountWorkStopped();
    }
    if (t->reply.status >= 400) {
      t->reason = t->worker_fate != nullptr ? std::string("worker_") + t->worker_fate
                                            : FailureReasonWord(t->reply.log_parameter, stopped);
      context.metrics->CountExtensionFailure(t->reason);
    }
  }
  t->phase.store(RequestPhase::kReplying, std::memory_order_release);
  MHD_resume_connection(connection);
}

// On the pool's timer: the request waited past its deadline.
void RequestPhases::Expire(Transaction* t, MHD_Connection* connection, Clock::duration waited) {
  t->queue_wait = waited;
  // The queue's histogram is of extension requests; the page at / waits in the queue too.
  if (t->mount != nullptr) {
    t->context->metrics->ObserveQueueWait(std::chrono::duration<double>(waited).count());
  }
  t->outcome = QueueOutcome::kRefused;
  t->phase.store(RequestPhase::kReplying, std::memory_order_release);
  MHD_resume_connection(connection);
}

// Back on the event loop: sends what became of the request in the queue.
MHD_Result RequestPhases::Reply(Transaction* t, MHD_Connection* connection) {
  switch (t->outcome) {
    case QueueOutcome::kRefused:
      return Refuse(t, connection, Refusal::kDeadline);
    case QueueOutcome::kClientGone:
      return MHD_NO;  // closes the connection
    case QueueOutcome::kHostPage:
      if (t->reply.status != 200) return QueueError(t, connection, t->reply.status, false);
      return Queue(t, connection, 200, t->reply.body,
                   {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                   false, true);
    case QueueOutcome::kReply:
      break;
  }
  ExtensionReply& reply = t->reply;
  // A body left unread on the connection cannot be followed by another request.
  bool close = reply.close || t->body == BodyState::kUnheld;
  CachingRequest caching{t->method == "GET" || t->method == "HEAD",
                         MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "If-None-Match"),
                         t->context->options.cache_control};
  // An answer the extension did not finish (the host's 500 past the reply limit) names no Vary
  // of its own; a cache must still keep it apart from the other formats' answers.
  if (t->varies_by_accept &&
      std::none_of(reply.headers.begin(), reply.headers.end(), [](const auto& field) {
        return strcasecmp(field.first.c_str(), "Vary") == 0;
      })) {
    reply.headers.emplace_back("Vary", "Accept");
  }
  CachedAnswer answer = DecideCaching(reply.status, std::move(reply.headers), reply.body, caching);
  // Every answer the extension made says what it cost, the 304s too: browsers' developer tools
  // show it, and so does the page at /.
  answer.headers.emplace_back(
      "Server-Timing", ServerTiming(Milliseconds(t->queue_wait), Milliseconds(t->worker_time)));
  // The body stays in the transaction until the request completes, after its last byte.
  return Queue(t, connection, answer.status, reply.body, answer.headers, close, true);
}

// The host's own pages: /healthz, /metrics, and / on the main address (queued for a worker).
MHD_Result RequestPhases::AnswerHostPage(Transaction* t, MHD_Connection* connection,
                                         const std::string& path) {
  const PhaseContext& context = *t->context;
  if (std::optional<HostPage> page =
          context.server.Probe(path, t->metrics_only, t->client_loopback)) {
    return Queue(t, connection, page->status, page->body,
                 {{"Content-Type", page->content_type}, {"Cache-Control", "no-store"}}, false);
  }
  if (path == "/" && !t->metrics_only && (t->method == "GET" || t->method == "HEAD")) {
    const Options& options = context.options;
    unsigned access = IndexPageAccess(options.index_page, context.guard.keys != nullptr,
                                      options.page_with_keys, PageClientIsLocal(t, connection));
    if (access != 200) return QueueError(t, connection, access, false);
    size_t question = t->raw_uri.find('?');
    size_t number = PageNumberOf(question == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(t->raw_uri).substr(question + 1));
    if (number == 0) return QueueError(t, connection, 404, false);
    return AdmitIndexPage(t, connection, number);
  }
  return QueueError(t, connection, 404, false);
}

// The page at / lists the images folder and, with signed URLs, signs every request it offers:
// built on a worker, never on the event loop, waiting its turn in the queue as an extension's
// call does.
MHD_Result RequestPhases::AdmitIndexPage(Transaction* t, MHD_Connection* connection,
                                         size_t number) {
  return Enqueue(t, connection, [t, connection, number](Clock::duration) {
    t->reply = BuildIndexPage(*t->context, number);
    t->outcome = QueueOutcome::kHostPage;
    t->phase.store(RequestPhase::kReplying, std::memory_order_release);
    MHD_resume_connection(connection);
  });
}

// Page `number` of the page at /, or a 404 when the folder's images do not reach it.
ExtensionReply RequestPhases::BuildIndexPage(const PhaseContext& context, size_t number) {
  ExtensionReply reply;
  const std::string& mount = context.mounts.empty() ? "" : context.mounts.front().path;
  if (std::optional<std::string> page =
          context.site.Page(context.images_dir, mount, number, context.guard)) {
    reply.body = std::move(*page);
  } else {
    reply.status = 404;
  }
  return reply;
}

unsigned RequestPhases::JudgeHead(MHD_Connection* connection, const char* version) {
  std::vector<HeaderField> headers;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<std::vector<HeaderField>*>(cls)->push_back(
            {key, value != nullptr ? value : ""});
        return MHD_YES;
      },
      &headers);
  return FramingStatus(JudgeFraming(version != nullptr ? version : "", headers));
}

void RequestPhases::EnterPhase(Transaction* t, MHD_Connection* connection, ConnectionPhase phase,
                               size_t answer_bytes) {
  Deadlines* deadlines = t->context->deadlines.get();
  if (deadlines == nullptr || t->metrics_only) return;
  deadlines->Enter(SocketOf(t, connection), phase, answer_bytes);
}

int RequestPhases::SocketOf(Transaction* t, MHD_Connection* connection) {
  if (t->request.socket_fd < 0) {
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      t->request.socket_fd = info->connect_fd;
    }
  }
  return t->request.socket_fd;
}

// Whether the client of the page at / is on this machine: a loopback peer that forwards nobody
// else's request, or, with --trust-forwarded-for, whose proxy says the client it forwards is.
// A proxy on this machine is a loopback peer for every client it serves.
bool RequestPhases::PageClientIsLocal(Transaction* t, MHD_Connection* connection) {
  if (!t->client_loopback) return false;
  auto header = [connection](const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  };
  const char* forwarded_for = header("X-Forwarded-For");
  if (forwarded_for == nullptr && header("Forwarded") == nullptr &&
      header("X-Real-IP") == nullptr) {
    return true;
  }
  if (!t->context->options.trust_forwarded_for || forwarded_for == nullptr) return false;
  // The last address is the one the proxy itself saw; those before it are the client's word.
  std::string_view list = forwarded_for;
  return IsLoopbackText(list.substr(list.rfind(',') + 1));
}

// Fills in the parts of the request block known from the request line and headers.
void RequestPhases::FillRequest(Transaction* t, MHD_Connection* connection) {
  ExtensionRequest& r = t->request;
  r.method = t->method == "HEAD" ? "GET" : t->method;  // HEAD is GET without the body
  size_t question = t->raw_uri.find('?');
  r.query = question == std::string::npos ? "" : t->raw_uri.substr(question + 1);
  if (const char* type =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE)) {
    r.content_type = type;
  }
  if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    r.declared_bytes = std::strtoull(length, nullptr, 10);
  }
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<HeaderFields*>(cls)->emplace_back(key, value != nullptr ? value : "");
        return MHD_YES;
      },
      &r.headers);
  r.client = t->client;
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    r.socket_fd = info->connect_fd;
  }
}

}  // namespace parvix_host
