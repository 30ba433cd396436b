// Owning pointers to what a codec's C library makes and releases with a function of its own.
#pragma once

#include <memory>

namespace rasterkit {

// A deleter that hands the pointer to `Release`, the library's own release function.
template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* p) const noexcept {
    Release(p);
  }
};

// Owns a T that a C library made; `Release` frees it once (never with null). Copying is
// deleted, moving hands the object over.
template <typename T, auto Release>
using COwned = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace rasterkit
