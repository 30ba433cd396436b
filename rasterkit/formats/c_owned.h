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

// Owns a T that a C library fills in place (handed its address) and frees with
// `Release(&value)`, called once when the holder goes; the value starts zeroed, which every such
// release takes as empty. Neither copied nor moved: the library may keep the value's address.
template <typename T, auto Release>
class CHeld {
 public:
  CHeld() = default;
  CHeld(const CHeld&) = delete;
  CHeld& operator=(const CHeld&) = delete;
  ~CHeld() { Release(&value_); }
  T* get() { return &value_; }

 private:
  T value_ = {};
};

}  // namespace rasterkit
