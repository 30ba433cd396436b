// Reading the limits from the environment, and holding a decode's memory against them.
#include "core/limits.h"

#include <cerrno>
#include <cstdlib>

namespace rasterkit {
namespace {

// The first-character test rejects a sign or whitespace, which strtoull would accept (it would
// wrap "-5"). For example, "12k" leaves end at 'k', and "0" or an out-of-range value sets errno or
// value to zero; all of these give the fallback.
uint64_t EnvironmentNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0) return fallback;
  return value;
}

}  // namespace

MemoryNeed& MemoryNeed::Buffer(std::initializer_list<uint64_t> factors) noexcept {
  uint64_t product = 1;
  for (const uint64_t factor : factors) {
    // Saturates instead of wrapping: with {1<<32, 1<<32}, the second factor exceeds UINT64_MAX /
    // factor, so the product becomes UINT64_MAX. A zero factor skips the test and makes the
    // product 0.
    if (factor != 0 && product > UINT64_MAX / factor) {
      product = UINT64_MAX;
      break;
    }
    product *= factor;
  }
  // The running total saturates the same way, so AdmitMemory always refuses an overflowed need.
  bytes_ = product > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + product;
  return *this;
}

Limits Limits::FromEnvironment() {
  Limits limits;
  limits.max_pixels = EnvironmentNumber("RASTERKIT_MAX_PIXELS", limits.max_pixels);
  limits.max_file_bytes = EnvironmentNumber("RASTERKIT_MAX_FILE_BYTES", limits.max_file_bytes);
  limits.max_image_bytes = EnvironmentNumber("RASTERKIT_MAX_IMAGE_BYTES", limits.max_image_bytes);
  return limits;
}

Status Limits::AdmitMemory(const MemoryNeed& need, const char* what) const {
  return need.bytes() <= max_image_bytes ? Status::Ok() : Status::OverBudget(what);
}

}  // namespace rasterkit
