// The access log: one line per request on stderr, as text or as a JSON object.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "options.h"

namespace parvix_host {

// What the log says of one request.
struct AccessRecord {
  std::chrono::system_clock::time_point when;  // the answer's end
  std::string client;                          // address, or "-"
  std::string method = "-";                    // "-" before a method was read
  std::string uri;                             // path and query as received
  unsigned status = 0;                         // 0: no answer was sent
  size_t bytes = 0;                            // body bytes sent
  double total_ms = 0;                         // request line to the answer's end
  double queue_ms = -1;                        // waited for a worker; -1: never queued
  double worker_ms = -1;                       // the extension's call; -1: no call
  bool work_stopped = false;                   // the work bound stopped the call
  const char* worker = nullptr;                // how the call's worker process died, or null
  std::string reason;                          // why the extension failed, as it said, or empty
  const char* refused = nullptr;               // why the host refused it itself, or null
  const char* ended = nullptr;                 // why the host ended its connection, or null
};

// The log line for `record`, ending in '\n'. Text: "TIME CLIENT METHOD URI STATUS BYTES Nms",
// then " refused=REASON" when the host refused it itself, " ended=REASON" when it ended the
// connection (a deadline) " work-bound" when the work bound stopped the call and " worker=FATE"
// when the call's worker process died (crash, memory, deadline), " reason=WORD" when the
// extension said why its answer failed; JSON: an object with those fields
// plus queue_ms and worker_ms (null when not queued or not run), "refused" and "ended" when the
// host gave the reason, "work_bound": true when the work bound stopped the call, "worker" when
// its worker process died, and "reason". Method and URI are cut at 200 bytes; text lines show
// control bytes as
// '?'.
std::string FormatAccessLine(const AccessRecord& record, LogFormat format);

}  // namespace parvix_host
