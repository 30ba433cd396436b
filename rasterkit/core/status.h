// Why a step failed: a reason code and a detail text, as each internal step of the library
// returns it, and the opt-in trace that prints a failure's reason.
#pragma once

namespace rasterkit {

// The reasons a step fails for.
enum class Reason {
  kOk,
  kNotRecognised,   // No format reads the bytes, or the path is not a regular file.
  kOverLimits,      // Larger than the pixel or file limits (RASTERKIT_MAX_PIXELS, ..._FILE_BYTES).
  kCorrupt,         // The format's reader or decoder refused the bytes.
  kOutOfMemory,     // Memory could not be had.
  kInputOutput,     // A file could not be opened, read, written or renamed.
  kCancelled,       // The caller gave up on the work (a per-request deadline).
  kOverBudget,      // Its decode would hold more memory than allowed (RASTERKIT_MAX_IMAGE_BYTES).
  kEncoderRefused,  // An encoder refused the image (a JPEG or GIF side over the format's most).
  kBadArgument,     // The caller asked for what the image does not allow (a window outside it).
};

// The outcome of a step: ok, or a reason and a detail naming what failed. Cheap to copy; never
// allocates or throws: the detail is a string with static storage.
class Status {
 public:
  // Ok.
  Status() = default;
  Status(Reason reason, const char* detail) : reason_(reason), detail_(detail) {}
  static Status Ok() { return Status(); }
  static Status NotRecognised(const char* detail) { return {Reason::kNotRecognised, detail}; }
  static Status OverLimits(const char* detail) { return {Reason::kOverLimits, detail}; }
  static Status Corrupt(const char* detail) { return {Reason::kCorrupt, detail}; }
  static Status OutOfMemory(const char* detail) { return {Reason::kOutOfMemory, detail}; }
  static Status InputOutput(const char* detail) { return {Reason::kInputOutput, detail}; }
  static Status Cancelled(const char* detail) { return {Reason::kCancelled, detail}; }
  static Status OverBudget(const char* detail) { return {Reason::kOverBudget, detail}; }
  static Status EncoderRefused(const char* detail) { return {Reason::kEncoderRefused, detail}; }
  static Status BadArgument(const char* detail) { return {Reason::kBadArgument, detail}; }

  bool ok() const { return reason_ == Reason::kOk; }
  Reason reason() const { return reason_; }
  // What failed, in a few words; empty when ok.
  const char* detail() const { return detail_; }

 private:
  Reason reason_ = Reason::kOk;
  const char* detail_ = "";
};

// The reason's name: "ok", "not recognised", "over limits", "corrupt", "out of memory",
// "input/output", "cancelled", "over the memory budget", "encoder refused", "bad argument".
const char* ReasonName(Reason reason);

// Returns `status`; when it is a failure and the environment has RASTERKIT_TRACE=1, first prints
// "rasterkit: <what>: <reason>: <detail>" to stderr. The library prints nothing else, ever.
Status Traced(const Status& status, const char* what);

// Evaluates `expr` (a Status) and returns it from the calling function when it is a failure.
#define RASTERKIT_RETURN_IF_FAILED(expr)           \
  do {                                             \
    const ::rasterkit::Status rk_status_ = (expr); \
    if (!rk_status_.ok()) return rk_status_;       \
  } while (false)

}  // namespace rasterkit
