// The wire between the host and a parvix-worker process: one request block's contents one way,
// the extension's answer the other, as length-prefixed frames on a stream socket pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "isapi/extension.h"

namespace parvix_host {

// The first byte of each frame.
enum class FrameKind : uint8_t {
  kReady = 1,    // worker to host, once: the libraries are loaded and the sandbox is set
  kRequest = 2,  // host to worker: one call to make
  kGone = 3,     // host to worker, during a call: the client has gone
  kReply = 4,    // worker to host: what the call made, but its body
  kBody = 5,     // worker to host, after kReply: the answer's body bytes, as they are
};

// What the host asks of one call beyond the request itself.
struct CallTerms {
  uint32_t mount = 0;                    // which of the worker's libraries, in --library order
  uint64_t max_reply_bytes = 0;          // as ExtensionLibrary::Call's
  std::chrono::nanoseconds max_work{0};  // the call's work bound; zero for none
};

// What a worker says of a call beside its reply.
struct CallReport {
  bool work_stopped = false;   // the work bound told the imaging library to stop
  bool out_of_memory = false;  // an allocation was refused during the call (the memory limit)
};

// Appends one frame of `kind` with `payload` to `*out`.
void AppendFrame(FrameKind kind, const std::string& payload, std::string* out);

// The payloads. Encode* cannot fail; Decode* returns false for a payload it cannot read whole
// (a worker's payload is not trusted: every length is checked against what remains).
std::string EncodeRequest(const ExtensionRequest& request, const CallTerms& terms);
bool DecodeRequest(const std::string& payload, ExtensionRequest* request, CallTerms* terms);
// A reply's payload holds everything but the body, which follows in a kBody frame of its own
// (SendBodyFrame), so that neither side copies it.
std::string EncodeReply(const ExtensionReply& reply, const CallReport& report);
bool DecodeReply(const std::string& payload, ExtensionReply* reply, CallReport* report);

// Writes a kBody frame of `body` to blocking socket `fd`, straight from `body`; false when the
// peer is gone.
bool SendBodyFrame(int fd, const std::string& body);

// Writes all of `bytes` to blocking socket `fd`, retrying short writes and EINTR; false when
// the peer is gone. Never raises SIGPIPE.
bool WriteAll(int fd, const std::string& bytes);

enum class ReadResult { kFrame, kClosed, kFault, kTimeout };

// Reads one whole frame from `fd`, its payload straight into *payload, and its kind into *kind;
// or returns kClosed at the peer's end (or a read error), kFault for a payload over
// `max_payload` or a frame of an unknown kind, kTimeout when `deadline` (steady clock) passes
// first. After any result but kFrame the stream's place is lost: the caller ends the exchange.
// `also_fd`, when not -1, is polled beside: when it reports a hang-up, `on_also` is called once
// and the wait goes on.
ReadResult ReadFrame(int fd, uint64_t max_payload, FrameKind* kind, std::string* payload,
                     std::chrono::steady_clock::time_point deadline, int also_fd = -1,
                     void (*on_also)(void*) = nullptr, void* on_also_arg = nullptr);

}  // namespace parvix_host
