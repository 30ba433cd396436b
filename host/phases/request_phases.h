// The phases of one request, as libmicrohttpd's callbacks drive it:
//
//   Begin    the request line is in: a transaction starts
//   Route    the headers are in: the request is for a mount, or for a host page (answered once
//            the request is read; the page at /, which lists the images folder, is built on a
//            worker as Admit and Run do for an extension's call)
//   Receive  the body arrives and is held (1 MiB at most)
//   Admit    the request waits in the queue for a worker, its connection suspended
//   Run      on a worker: the extension's call (or, past the queue's deadline, a refusal)
//   Reply    back on the event loop: the answer is queued, with its caching headers
//   Complete the answer is sent: the request is counted and logged
//
// One class, its phases in the files of their concern: request_phases.cc (the callbacks and the
// dispatch), route.cc (Route, Receive), run.cc (Admit, Run, Expire), answer.cc (Reply and the
// queueing of every answer), host_pages.cc (the probes and the page at /).
#pragma once

#include <microhttpd.h>

#include <functional>
#include <string>

#include "net/deadlines.h"
#include "observe/metrics.h"
#include "phases/transaction.h"
#include "policy/caching.h"

namespace parvix_host {

struct PhaseContext;

// libmicrohttpd's callbacks, each carrying a request one phase on through the PhaseContext the
// server hands them (the `cls` of each callback).
class RequestPhases {
 public:
  // libmicrohttpd's URI log callback: starts the transaction of a request on `cls`, a Door. The
  // transaction is owned by the connection until Complete.
  static void* Begin(void* cls, const char* uri, MHD_Connection* connection);

  // libmicrohttpd's access handler: carries the transaction in *con_cls one phase on.
  static MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char* version, const char* upload_data,
                           size_t* upload_data_size, void** con_cls);

  // libmicrohttpd's completion callback: counts and logs the request, then frees it. `cls` is
  // its Door.
  static void Complete(void* cls, MHD_Connection* connection, void** con_cls,
                       MHD_RequestTerminationCode code);

  // libmicrohttpd's connection callback: a closed connection gives its places back to the
  // server's front door. `cls` is the PhaseContext.
  static void ConnectionEvent(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code);

 private:
  // Queues `response` for `t`, recording what the log and the metrics say of it.
  static MHD_Result Send(Transaction* t, MHD_Connection* connection, unsigned status,
                         MHD_Response* response, size_t body_bytes);
  // Builds, queues and releases a response over `body` (copied unless `persistent`: then it
  // must live until the request completes).
  static MHD_Result Queue(Transaction* t, MHD_Connection* connection, unsigned status,
                          const std::string& body, const HeaderList& headers, bool close,
                          bool persistent = false);
  // One of the host's own small pages: never cached.
  static MHD_Result QueuePage(Transaction* t, MHD_Connection* connection, const std::string& type,
                              const std::string& body);
  // A host error answer from the table: prebuilt once, so that refusing costs next to nothing.
  static MHD_Result QueueError(Transaction* t, MHD_Connection* connection, unsigned status,
                               bool close);
  // 503 without a worker, counted by `why`.
  static MHD_Result Refuse(Transaction* t, MHD_Connection* connection, Refusal why);

  static MHD_Result Route(Transaction* t, MHD_Connection* connection, const char* url,
                          const char* method, const char* version);
  // The status refusing a request whose framing is not plain (400, 501 or 505), or 0.
  static unsigned JudgeHead(MHD_Connection* connection, const char* version);
  // Whether the page at / may count the client as on this machine (--page-with-keys).
  static bool PageClientIsLocal(Transaction* t, MHD_Connection* connection);
  // Moves the deadline of `t`'s connection to `phase`.
  // Entering kSend, the answer holds `answer_bytes` (see Deadlines::Enter).
  static void EnterPhase(Transaction* t, MHD_Connection* connection, ConnectionPhase phase,
                         size_t answer_bytes = 0);
  // The socket of `t`'s connection, noted in its request block.
  static int SocketOf(Transaction* t, MHD_Connection* connection);
  static MHD_Result Receive(Transaction* t, MHD_Connection* connection, const char* upload_data,
                            size_t* upload_data_size);
  static MHD_Result Admit(Transaction* t, MHD_Connection* connection);
  // Queues `run` for a worker with `t`'s queue deadline, the connection suspended meanwhile and
  // its deadline held while the work is in hand; a full queue is answered 503 at once.
  static MHD_Result Enqueue(Transaction* t, MHD_Connection* connection,
                            std::function<void(Clock::duration waited)> run);
  static void Run(Transaction* t, MHD_Connection* connection, Clock::duration waited);
  static void Expire(Transaction* t, MHD_Connection* connection, Clock::duration waited);
  static MHD_Result Reply(Transaction* t, MHD_Connection* connection);

  static MHD_Result AnswerHostPage(Transaction* t, MHD_Connection* connection,
                                   const std::string& path);
  // Queues the building of page `number` of the page at / for a worker, the connection
  // suspended meanwhile; a full queue is answered 503 at once.
  static MHD_Result AdmitIndexPage(Transaction* t, MHD_Connection* connection, size_t number);
  // On a worker: the page's reply, its HTML with status 200, or status 404 alone.
  static ExtensionReply BuildIndexPage(const PhaseContext& context, size_t number);
  static void FillRequest(Transaction* t, MHD_Connection* connection);
};

}  // namespace parvix_host
