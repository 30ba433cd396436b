// Frames and payloads of the host–worker wire.
#include "workers/worker_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace parvix_host {
namespace {

// Every frame starts with these nine bytes: the kind byte, then the payload length as an Encoder
// number.
constexpr size_t kFrameHeaderBytes = 1 + 8;  // kind, payload length

// Fixed-width little-endian numbers and length-prefixed strings.
class Encoder {
 public:
  // Eight bytes, lowest first: 300 becomes 2C 01 followed by six zero bytes.
  void Number(uint64_t value) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  // The length comes first, so the text may hold any byte, NUL included.
  void Text(const std::string& text) {
    Number(text.size());
    out_ += text;
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads Encoder's layout front to back; `in_` is borrowed and must outlive the decoder. at_ never
// passes in_.size(), so the subtractions below cannot wrap.
class Decoder {
 public:
  explicit Decoder(const std::string& in) : in_(in) {}
  bool Number(uint64_t* value) {
    if (in_.size() - at_ < 8) return false;
    *value = 0;
    for (int i = 0; i < 8; ++i) {
      *value |= uint64_t{static_cast<unsigned char>(in_[at_ + i])} << (8 * i);
    }
    at_ += 8;
    return true;
  }
  bool Text(std::string* text) {
    uint64_t size = 0;
    // Checked against the bytes left, so a bad length fails instead of reading past the payload.
    if (!Number(&size) || size > in_.size() - at_) return false;
    text->assign(in_, at_, size);
    at_ += size;
    return true;
  }
  bool Flag(bool* flag) {
    uint64_t value = 0;
    if (!Number(&value) || value > 1) return false;
    *flag = value == 1;
    return true;
  }
  // The Decode functions require this, so trailing bytes make a payload fail.
  bool Done() const { return at_ == in_.size(); }

 private:
  const std::string& in_;
  size_t at_ = 0;
};

void EncodeFields(const HeaderFields& fields, Encoder* e) {
  e->Number(fields.size());
  for (const auto& [name, value] : fields) {
    e->Text(name);
    e->Text(value);
  }
}

// The count alone is unbounded, but each pair takes at least 16 bytes, so a bad count fails once
// the payload runs out. In that case *fields keeps the pairs read so far.
bool DecodeFields(Decoder* d, HeaderFields* fields) {
  uint64_t count = 0;
  if (!d->Number(&count)) return false;
  fields->clear();
  for (uint64_t i = 0; i < count; ++i) {
    std::string name, value;
    if (!d->Text(&name) || !d->Text(&value)) return false;
    fields->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

bool KnownKind(uint8_t kind) {
  return kind >= static_cast<uint8_t>(FrameKind::kReady) &&
         kind <= static_cast<uint8_t>(FrameKind::kBody);
}

}  // namespace

// Example: a kGone frame with an empty payload is nine bytes, 03 followed by eight zeros.
void AppendFrame(FrameKind kind, const std::string& payload, std::string* out) {
  out->push_back(static_cast<char>(kind));
  Encoder e;
  e.Number(payload.size());
  *out += e.Take();
  *out += payload;
}

// This field order is the wire format, and DecodeRequest must read it back one field for one.
std::string EncodeRequest(const ExtensionRequest& request, const CallTerms& terms) {
  Encoder e;
  e.Number(terms.mount);
  e.Number(terms.max_reply_bytes);
  e.Number(static_cast<uint64_t>(terms.max_work.count()));
  e.Text(request.method);
  e.Text(request.query);
  e.Text(request.path_info);
  e.Text(request.content_type);
  e.Text(request.client);
  e.Number(request.declared_bytes);
  e.Text(request.body);
  EncodeFields(request.headers, &e);
  return e.Take();
}

bool DecodeRequest(const std::string& payload, ExtensionRequest* request, CallTerms* terms) {
  Decoder d(payload);
  uint64_t mount = 0, max_work = 0;
  // The mount must fit uint32_t and the work bound int64_t, so the casts below keep their values.
  if (!d.Number(&mount) || mount > std::numeric_limits<uint32_t>::max() ||
      !d.Number(&terms->max_reply_bytes) || !d.Number(&max_work) ||
      max_work > uint64_t{std::numeric_limits<int64_t>::max()}) {
    return false;
  }
  terms->mount = static_cast<uint32_t>(mount);
  terms->max_work = std::chrono::nanoseconds(static_cast<int64_t>(max_work));
  return d.Text(&request->method) && d.Text(&request->query) && d.Text(&request->path_info) &&
         d.Text(&request->content_type) && d.Text(&request->client) &&
         d.Number(&request->declared_bytes) && d.Text(&request->body) &&
         DecodeFields(&d, &request->headers) && d.Done();
}

std::string EncodeReply(const ExtensionReply& reply, const CallReport& report) {
  Encoder e;
  e.Number(reply.status);
  EncodeFields(reply.headers, &e);
  e.Number(reply.untyped ? 1 : 0);
  e.Number(reply.close ? 1 : 0);
  e.Number(report.work_stopped ? 1 : 0);
  e.Number(report.out_of_memory ? 1 : 0);
  e.Text(reply.log_parameter);
  return e.Take();
}

// Status must lie in 100 to 599 and the log parameter within kLogParameterBytes; the body comes in
// the kBody frame that follows.
bool DecodeReply(const std::string& payload, ExtensionReply* reply, CallReport* report) {
  Decoder d(payload);
  uint64_t status = 0;
  if (!d.Number(&status) || status < 100 || status > 599) return false;
  reply->status = static_cast<unsigned>(status);
  return DecodeFields(&d, &reply->headers) && d.Flag(&reply->untyped) && d.Flag(&reply->close) &&
         d.Flag(&report->work_stopped) && d.Flag(&report->out_of_memory) &&
         d.Text(&reply->log_parameter) && reply->log_parameter.size() <= kLogParameterBytes &&
         d.Done();
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes sent counts as failure, so the loop cannot spin on a peer that takes nothing.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// `have` counts header bytes until all nine arrive; the length is then checked, the payload sized
// and `have` restarted. A zero-length payload returns kFrame without another poll.
ReadResult ReadFrame(int fd, uint64_t max_payload, FrameKind* kind, std::string* payload,
                     std::chrono::steady_clock::time_point deadline, int also_fd,
                     void (*on_also)(void*), void* on_also_arg) {
  using Clock = std::chrono::steady_clock;
  char header[kFrameHeaderBytes];
  size_t have = 0;  // bytes of the current part (the header, then the payload) in
  bool in_payload = false;
  uint64_t size = 0;
  while (true) {
    if (!in_payload && have == kFrameHeaderBytes) {
      auto first = static_cast<uint8_t>(header[0]);
      for (int i = 0; i < 8; ++i) {
        size |= uint64_t{static_cast<unsigned char>(header[1 + i])} << (8 * i);
      }
      // Checked before the resize, so a bad length cannot make this side allocate more than
      // max_payload.
      if (!KnownKind(first) || size > max_payload) return ReadResult::kFault;
      *kind = static_cast<FrameKind>(first);
      payload->resize(size);
      in_payload = true;
      have = 0;
    }
    if (in_payload && have == size) return ReadResult::kFrame;
    pollfd fds[2] = {{fd, POLLIN, 0}, {also_fd, POLLRDHUP, 0}};
    nfds_t count = also_fd >= 0 ? 2 : 1;
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so a sub-millisecond remainder still waits rather than polling with timeout 0
      // in a loop. Longer waits are cut to a minute and then looped.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ReadResult::kTimeout;
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    int ready = poll(fds, count, timeout_ms);
    if (ready < 0 && errno != EINTR) return ReadResult::kClosed;
    // EINTR and a poll timeout both loop back to the deadline check above.
    if (ready <= 0) continue;
    if (count == 2 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      if (on_also != nullptr) on_also(on_also_arg);
      // Dropping also_fd shrinks the next poll to one descriptor, so on_also runs at most once.
      also_fd = -1;  // said once
    }
    if (fds[0].revents == 0) continue;
    // Exactly what the current part still lacks: nothing of the next frame is taken.
    char* into = in_payload ? payload->data() + have : header + have;
    size_t wanted = in_payload ? size - have : kFrameHeaderBytes - have;
    ssize_t n = recv(fd, into, wanted, MSG_DONTWAIT);
    // EAGAIN is retried; zero bytes means the peer closed and returns kClosed like a read error.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return ReadResult::kClosed;
    have += static_cast<size_t>(n);
  }
}

// Sends the same bytes AppendFrame would make, as two writes: the header, then the body's own
// buffer.
bool SendBodyFrame(int fd, const std::string& body) {
  std::string header;
  header.push_back(static_cast<char>(FrameKind::kBody));
  Encoder e;
  e.Number(body.size());
  header += e.Take();
  return WriteAll(fd, header) && WriteAll(fd, body);
}

}  // namespace parvix_host
