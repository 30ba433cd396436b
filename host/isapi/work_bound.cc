// The calling thread's deadline, and the hook the imaging library asks it through.
#include "isapi/work_bound.h"

#include "rasterkit_work.h"

namespace parvix_host {
namespace {

using Clock = std::chrono::steady_clock;

struct ThreadBound {
  bool active = false;
  bool fired = false;
  Clock::time_point deadline;
};

thread_local ThreadBound bound;

}  // namespace

WorkBound::WorkBound(Clock::duration limit) {
  bound.active = limit > Clock::duration::zero();
  bound.fired = false;
  if (bound.active) bound.deadline = Clock::now() + limit;
}

WorkBound::~WorkBound() { bound = ThreadBound{}; }

bool WorkBound::fired() const { return bound.fired; }

}  // namespace parvix_host

// Exported from parvix-host (host/exports.list) so that the imaging library finds it.
extern "C" __attribute__((visibility("default"))) int rasterkit_work_cancelled(void) {
  using parvix_host::bound;
  if (!bound.active) return 0;
  if (!bound.fired && parvix_host::Clock::now() >= bound.deadline) bound.fired = true;
  return bound.fired ? 1 : 0;
}
