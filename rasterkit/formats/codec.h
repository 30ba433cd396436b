// The reading half of a format's row in the format table: how a file is recognised, its header
// read and its first image decoded, and the words every decoder answers with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/image_info.h"
#include "core/limits.h"
#include "core/pixmap.h"
#include "core/sinks.h"
#include "core/source.h"
#include "core/status.h"

namespace rasterkit {

// One row of the format table: how a format is recognised, how its header is read and how its
// first image is decoded. Every function is reentrant and never throws.
struct Codec {
  const char* name;
  // Whether the file's first bytes (`size` of them, at most kSniffBytes) are this format's.
  bool (*recognise)(const uint8_t* head, size_t size);
  // Parses the header without decoding pixels: fills every fact of *info but `codec`. Fails
  // (corrupt, over limits, out of memory) when the file is not readable or its image is over
  // `limits`.
  Status (*read_header)(Source& source, const Limits& limits, ImageInfo* info);
  // Decodes the first image of the file `info` describes into `sink`, at target.scale where
  // the codec shrinks while decoding (its size then target.scale's), else at the stored size,
  // within target.limits. Fails on any failure, whatever the sink has seen; where the sink fails,
  // with the sink's own status.
  Status (*decode)(Source& source, const ImageInfo& info, const DecodeTarget& target,
                   DecodeBuffers* buffers, PixelSink* sink);
  // How the decode can shrink the image: the kind of scale it takes.
  ShrinkKind shrink = ShrinkKind::kNone;
  // Where info.halved_chroma: decodes as `decode` does, at the same size, but hands the luma
  // and chroma planes over instead of colour pixels (no colour conversion, and no chroma
  // upsampling but what a scaled decode does on its own). Null for codecs without planes.
  Status (*decode_planes)(Source& source, const ImageInfo& info, const DecodeTarget& target,
                          DecodeBuffers* buffers, PlaneSink* sink) = nullptr;
};

// How many of a file's first bytes the codecs recognise it by.
constexpr size_t kSniffBytes = 32;

// The codec whose format the source's first bytes are, or null when none reads it.
const Codec* FindCodec(Source& source);

// Opens a file: finds its codec and reads its header into *info (codec set). Not recognised
// when no codec reads it, else the codec's read_header's status.
Status ReadHeader(Source& source, const Limits& limits, ImageInfo* info);

// What a decoder returns when a buffer could not be had.
inline Status NoMemory() { return Status::OutOfMemory("a decoding buffer"); }
// What a reader returns for an image over the pixel limit.
inline Status TooLarge() { return Status::OverLimits("the image has more pixels than allowed"); }

}  // namespace rasterkit
