// The luma of an encoded thumbnail, decoded from memory: what the look match scores each trial by.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "look/ssim.h"

namespace rasterkit {

// Decode the file in `data` (`size` bytes, as our own encoders wrote it) to its luma, composed
// over white where it has alpha. Fail with corrupt where the codec refuses the bytes, out of
// memory where the planes cannot be had. Never throw.
Status DecodeJpegLuma(const uint8_t* data, size_t size, LumaPlane* luma);
Status DecodeWebpLuma(const uint8_t* data, size_t size, LumaPlane* luma);
Status DecodeAvifLuma(const uint8_t* data, size_t size, LumaPlane* luma);

}  // namespace rasterkit
