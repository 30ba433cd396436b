// The bound on one extension call's work: a deadline for the calling thread, which the imaging
// library consults through the hook it looks for in the program (rasterkit_work.h).
#pragma once

#include <chrono>

namespace parvix_host {

// Sets the calling thread's deadline `limit` from now for as long as it lives (a zero or
// negative limit: no bound), and tells afterwards whether the work was stopped by it. One per
// call, on the worker's stack.
class WorkBound {
 public:
  explicit WorkBound(std::chrono::steady_clock::duration limit);
  ~WorkBound();
  WorkBound(const WorkBound&) = delete;
  WorkBound& operator=(const WorkBound&) = delete;

  // True once the imaging library has been told to stop.
  bool fired() const;
};

}  // namespace parvix_host
