// Where a request meets libmicrohttpd: its callbacks (Begin, the dispatch on the request's phase,
// Complete, the connection's close) and the connection's deadline as the phases move it.
#include "phases/request_phases.h"

#include <chrono>
#include <string>

#include "observe/access_log.h"
#include "phases/phase_context.h"

namespace parvix_host {
namespace {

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
  if (t.forbidden != GuardVerdict::kPass)
    record.refused = GuardVerdictName(t.forbidden, t.context->site);
  return record;
}

}  // namespace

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

}  // namespace parvix_host
