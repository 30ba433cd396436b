// The bound a program may put on its threads' imaging work (rasterkit_work.h).
#pragma once

#include "core/status.h"

namespace rasterkit {

// True when the program's rasterkit_work_cancelled says the calling thread's work must stop;
// false when it says go on, or defines no such function. Never throws.
bool WorkCancelled() noexcept;

// What a step returns when WorkCancelled stopped it.
inline Status WorkStopped() { return Status::Cancelled("the work's bound passed"); }

}  // namespace rasterkit
