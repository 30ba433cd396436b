// The reasons' names and the opt-in failure trace.
#include "core/status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rasterkit {

const char* ReasonName(Reason reason) {
  switch (reason) {
    case Reason::kOk:
      return "ok";
    case Reason::kNotRecognised:
      return "not recognised";
    case Reason::kOverLimits:
      return "over limits";
    case Reason::kCorrupt:
      return "corrupt";
    case Reason::kOutOfMemory:
      return "out of memory";
    case Reason::kInputOutput:
      return "input/output";
    case Reason::kCancelled:
      return "cancelled";
    case Reason::kOverBudget:
      return "over the memory budget";
    case Reason::kEncoderRefused:
      return "encoder refused";
    case Reason::kBadArgument:
      return "bad argument";
  }
  return "unknown";
}

Status Traced(const Status& status, const char* what) {
  if (!status.ok()) {
    // Read at each failure, so that a process may turn the trace on and off; failures are rare.
    const char* trace = std::getenv("RASTERKIT_TRACE");
    if (trace != nullptr && std::strcmp(trace, "1") == 0) {
      std::fprintf(stderr, "rasterkit: %s: %s: %s\n", what, ReasonName(status.reason()),
                   status.detail());
    }
  }
  return status;
}

}  // namespace rasterkit
