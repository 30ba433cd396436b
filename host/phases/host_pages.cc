// The host's own pages on the phases: the probes and /metrics at once, the page at / built on a
// worker through the site, and who counts as on this machine for it.
#include <optional>
#include <string>
#include <string_view>

#include "net/http_util.h"
#include "net/pages.h"
#include "phases/phase_context.h"
#include "phases/request_phases.h"

namespace parvix_host {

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
  SignedUrl signed_url;
  if (const UrlKeyRing* keys = context.guard.keys) {
    signed_url = [keys, mount](const std::string& query) {
      return SignedTarget(*keys, mount, query);
    };
  }
  if (std::optional<std::string> page =
          context.site.Page(context.images_dir, mount, number, signed_url)) {
    reply.body = std::move(*page);
  } else {
    reply.status = 404;
  }
  return reply;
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

}  // namespace parvix_host
