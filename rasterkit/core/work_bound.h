// The bound a program may put on its threads' imaging work (rasterkit_work.h).
#pragma once

namespace rasterkit {

// True when the program's rasterkit_work_cancelled says the calling thread's work must stop;
// false when it says go on, or defines no such function. Never throws.
bool WorkCancelled() noexcept;

}  // namespace rasterkit
