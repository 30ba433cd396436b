// The WebP loader: lossy, lossless and alpha, the first frame, EXIF orientation, scaled decoding.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <vector>

#include "convert/orientation.h"
#include "formats/c_owned.h"
#include "formats/codec.h"
#include "formats/webp_load.h"

namespace rasterkit {
namespace {

using WebpDemuxer = COwned<WebPDemuxer, WebPDemuxDelete>;

// A demuxer over `size` bytes at `data`, which the caller keeps while it lives; null when the
// bytes are no WebP container.
WebpDemuxer OpenDemuxer(const uint8_t* data, size_t size) {
  const WebPData whole = {data, size};
  return WebpDemuxer(WebPDemux(&whole));
}

// A frame iterator.
using FrameIterator = CHeld<WebPIterator, WebPDemuxReleaseIterator>;

// The first frame's bitstream and features.
bool FirstFrame(WebPDemuxer* demux, FrameIterator* frame, WebPBitstreamFeatures* features) {
  if (demux == nullptr || !WebPDemuxGetFrame(demux, 1, frame->get())) return false;
  const WebPData& bits = frame->get()->fragment;
  return WebPGetFeatures(bits.bytes, bits.size, features) == VP8_STATUS_OK;
}

// libwebp writes the whole picture into one buffer, so a WebP is held whole as it decodes. Where
// the decode scale policy's size would hold more than this, libwebp scales straight to the size
// the caller resamples to, which the thumbnail needs anyway.
constexpr uint64_t kWholeImageBudget = 32u << 20;

bool RecogniseWebp(const uint8_t* head, size_t size) {
  return size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

Status ReadWebpHeader(Source& source, const Limits& limits, ImageInfo* info) {
  std::vector<uint8_t> bytes;
  RASTERKIT_RETURN_IF_FAILED(ReadAll(source, limits.max_file_bytes, &bytes));
  WebpDemuxer demux = OpenDemuxer(bytes.data(), bytes.size());
  FrameIterator frame;
  WebPBitstreamFeatures features;
  if (!FirstFrame(demux.get(), &frame, &features)) return Status::Corrupt("the WebP's first frame");
  if (!limits.AllowsSize(features.width, features.height)) return TooLarge();
  info->width = features.width;
  info->height = features.height;
  info->has_alpha = features.has_alpha != 0;
  info->grey = false;
  info->bits = info->has_alpha ? 32 : 24;
  info->orientation = 1;
  WebPChunkIterator chunk = {};
  if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
    info->orientation = ExifOrientation(chunk.chunk.bytes, chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  if (WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
    info->icc_profile.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  return Status::Ok();
}

// Decodes the first frame, scaled by libwebp to target.scale's size when that is smaller (to the
// target's own size when that would be held in more than kWholeImageBudget), into buffers->image
// and hands it over as one band.
Status DecodeWebp(Source& source, const ImageInfo& info, const DecodeTarget& target,
                  DecodeBuffers* buffers, PixelSink* sink) {
  std::vector<uint8_t> bytes;
  RASTERKIT_RETURN_IF_FAILED(ReadAll(source, target.limits.max_file_bytes, &bytes));
  WebpDemuxer demux = OpenDemuxer(bytes.data(), bytes.size());
  FrameIterator frame;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config) || !FirstFrame(demux.get(), &frame, &config.input) ||
      config.input.width != info.width || config.input.height != info.height) {
    return Status::Corrupt("the WebP's first frame");
  }
  const int channels = info.has_alpha ? 4 : 3;
  int width = info.width, height = info.height;
  DecodeScale scale = target.scale;
  if (uint64_t{static_cast<uint32_t>(scale.width)} * static_cast<uint32_t>(scale.height) *
              channels >
          kWholeImageBudget &&
      target.width >= 1 && target.height >= 1 && target.width < scale.width &&
      target.height < scale.height) {
    scale.width = target.width;
    scale.height = target.height;
  }
  if (scale.width >= 1 && scale.height >= 1 && scale.width <= width && scale.height <= height &&
      scale.Shrinks(width, height)) {
    width = scale.width;
    height = scale.height;
    config.options.use_scaling = 1;
    config.options.scaled_width = width;
    config.options.scaled_height = height;
  }
  Pixmap out;
  if (!target.limits.AllowsSize(width, height)) return TooLarge();
  RASTERKIT_RETURN_IF_FAILED(target.limits.AdmitMemory(
      MemoryNeed().Buffer({static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                           static_cast<uint64_t>(channels)}),
      "the WebP's image, held whole"));
  if (!out.Allocate(&buffers->image, width, height, channels)) return NoMemory();
  config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.data;
  config.output.u.RGBA.stride = static_cast<int>(out.stride);
  config.output.u.RGBA.size = out.stride * height;
  const WebPData& bits = frame.get()->fragment;
  const bool ok = WebPDecode(bits.bytes, bits.size, &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  if (!ok) return Status::Corrupt("the WebP's image data");
  return DeliverWhole(out, sink);
}

}  // namespace

const Codec kWebpCodec = {"WebP", RecogniseWebp, ReadWebpHeader, DecodeWebp, ShrinkKind::kAnySize};

}  // namespace rasterkit
