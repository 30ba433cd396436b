// The answer: Reply (what became of the request in the queue, with its caching headers and
// Server-Timing) and the one way every answer, the host's refusals too, is queued and recorded.
#include <strings.h>

#include <algorithm>
#include <string>

#include "net/http_util.h"
#include "net/pages.h"
#include "phases/phase_context.h"
#include "phases/request_phases.h"
#include "policy/caching.h"

namespace parvix_host {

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

}  // namespace parvix_host
