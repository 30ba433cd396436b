// Finding the program's rasterkit_work_cancelled once, and asking it.
#include "core/work_bound.h"

#include <dlfcn.h>

namespace rasterkit {
namespace {

using CancelledFunction = int (*)();

CancelledFunction FindCancelled() {
  return reinterpret_cast<CancelledFunction>(dlsym(RTLD_DEFAULT, "rasterkit_work_cancelled"));
}

}  // namespace

bool WorkCancelled() noexcept {
  static const CancelledFunction cancelled = FindCancelled();
  return cancelled != nullptr && cancelled() != 0;
}

}  // namespace rasterkit
