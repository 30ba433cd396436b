// The phases before the queue: Route (the head: framing, the mount, the guard, the request block)
// and Receive (the body, held up to 1 MiB).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/framing.h"
#include "net/http_util.h"
#include "phases/phase_context.h"
#include "phases/request_phases.h"

namespace parvix_host {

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
