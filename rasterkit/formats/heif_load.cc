// The HEIF loader (libheif): HEIC and AVIF, the primary image with its rotation, mirroring and
// crop applied by libheif, alpha, its ICC profile; decoded once, at its own size, or, for a small
// target, a thumbnail item of the primary (as phones write them) in its place.
#include "formats/heif_load.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "resample/resample.h"
#include "resample/scale_policy.h"

namespace rasterkit {
namespace {

// The stream libheif reads through: a source with a position.
struct HeifStream {
  Source* source;
  int64_t position;
};

extern "C" int64_t HeifPosition(void* user) { return static_cast<HeifStream*>(user)->position; }

extern "C" int HeifRead(void* data, size_t size, void* user) {
  auto* stream = static_cast<HeifStream*>(user);
  if (size == 0) return 0;
  if (stream->source->Read(static_cast<uint64_t>(stream->position), data, size) != size) return 1;
  stream->position += static_cast<int64_t>(size);
  return 0;
}

extern "C" int HeifSeek(int64_t position, void* user) {
  auto* stream = static_cast<HeifStream*>(user);
  if (position < 0 || static_cast<uint64_t>(position) > stream->source->Size()) return 1;
  stream->position = position;
  return 0;
}

extern "C" heif_reader_grow_status HeifWaitForSize(int64_t target, void* user) {
  const auto* stream = static_cast<HeifStream*>(user);
  return target < 0 || static_cast<uint64_t>(target) > stream->source->Size()
             ? heif_reader_grow_status_size_beyond_eof
             : heif_reader_grow_status_size_reached;
}

constexpr heif_reader kReader = {1, HeifPosition, HeifRead, HeifSeek, HeifWaitForSize};

// libheif's own guard is a limit on each side, checked for every item and a grid's canvas before
// anything is allocated: twice the side of a square at the pixel limit, so that panoramas up to
// 4:1 at the full limit pass and our own check (on the area) decides; a forged size that is not
// the item's stated one stays within four times the limit.
int MaximumSide(const Limits& limits) {
  const double side = 2 * std::ceil(std::sqrt(static_cast<double>(limits.max_pixels)));
  return side >= static_cast<double>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(side);
}

// Owns a libheif context over a source and its primary image's handle.
class HeifFile {
 public:
  // Reads the file's boxes; libheif itself refuses an image with a side over MaximumSide.
  HeifFile(Source& source, const Limits& limits) : stream_{&source, 0} {
    context_ = heif_context_alloc();
    if (context_ == nullptr) return;
    heif_context_set_maximum_image_size_limit(context_, MaximumSide(limits));
    if (heif_context_read_from_reader(context_, &kReader, &stream_, nullptr).code !=
        heif_error_Ok) {
      return;
    }
    if (heif_context_get_primary_image_handle(context_, &handle_).code != heif_error_Ok) {
      handle_ = nullptr;
    }
  }
  HeifFile(const HeifFile&) = delete;
  HeifFile& operator=(const HeifFile&) = delete;
  ~HeifFile() {
    if (handle_ != nullptr) heif_image_handle_release(handle_);
    if (context_ != nullptr) heif_context_free(context_);
  }
  // The primary image, or null when the file has none or is unreadable.
  heif_image_handle* primary() { return handle_; }

  // Whether the primary image, both as stored and as shown, is within `limits`.
  bool Allows(const Limits& limits) const {
    return limits.AllowsSize(heif_image_handle_get_width(handle_),
                             heif_image_handle_get_height(handle_)) &&
           limits.AllowsSize(heif_image_handle_get_ispe_width(handle_),
                             heif_image_handle_get_ispe_height(handle_));
  }

 private:
  HeifStream stream_;
  heif_context* context_ = nullptr;
  heif_image_handle* handle_ = nullptr;
};

// Owns one of libheif's objects (an image handle, a decoded image), released by `Release`.
template <typename T, void (*Release)(const T*)>
class HeifOwned {
 public:
  HeifOwned() = default;
  HeifOwned(HeifOwned&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  HeifOwned& operator=(HeifOwned&&) = delete;
  HeifOwned(const HeifOwned&) = delete;
  HeifOwned& operator=(const HeifOwned&) = delete;
  ~HeifOwned() {
    if (object_ != nullptr) Release(object_);
  }
  T** out() { return &object_; }
  T* get() { return object_; }

 private:
  T* object_ = nullptr;
};
using HeifHandle = HeifOwned<heif_image_handle, heif_image_handle_release>;
using HeifImage = HeifOwned<heif_image, heif_image_release>;

// An image's embedded ICC profile, empty when it has none (or only colour facts, nclx).
std::vector<uint8_t> IccProfile(heif_image_handle* handle) {
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  std::vector<uint8_t> profile;
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    profile.resize(heif_image_handle_get_raw_color_profile_size(handle));
    if (profile.empty() ||
        heif_image_handle_get_raw_color_profile(handle, profile.data()).code != heif_error_Ok) {
      profile.clear();
    }
  }
  return profile;
}

// How libheif shows an image against how it is stored: its size after its own rotation,
// mirroring and crop, and whether those turn it a quarter (swap its sides) or cut it.
struct Geometry {
  int width = 0, height = 0;
  bool turned = false;
  bool cut = false;
};

Geometry GeometryOf(heif_image_handle* handle) {
  Geometry g;
  g.width = heif_image_handle_get_width(handle);
  g.height = heif_image_handle_get_height(handle);
  const int stored_width = heif_image_handle_get_ispe_width(handle);
  const int stored_height = heif_image_handle_get_ispe_height(handle);
  g.turned = stored_width != stored_height && g.width == stored_height && g.height == stored_width;
  g.cut = !g.turned && (g.width != stored_width || g.height != stored_height);
  return g;
}

// Whether the thumbnail item `item`, decoded by libheif with its own rotation and mirroring,
// comes out as a smaller copy of the primary as libheif shows that, and takes what the pipeline
// does to the primary's pixels: neither is cut, both or neither are turned a quarter, alpha
// alike, no ICC profile of its own but the primary's (the pipeline converts from the primary's).
// libheif (1.15) tells an item's size as stored and as shown, not its rotation: writers give a
// thumbnail the primary's rotation and mirroring (libheif's encoder does), and one turned a
// quarter otherwise is refused here or by its proportions (ChooseReducedCopy).
bool ShowsLikePrimary(heif_image_handle* primary, const Geometry& shown, heif_image_handle* item) {
  const Geometry g = GeometryOf(item);
  if (shown.cut || g.cut || g.turned != shown.turned) return false;
  if (heif_image_handle_has_alpha_channel(item) != heif_image_handle_has_alpha_channel(primary)) {
    return false;
  }
  const std::vector<uint8_t> own = IccProfile(item);
  return own.empty() || own == IccProfile(primary);
}

// Thumbnail items looked at, at most: phones write one.
constexpr int kMaxThumbnails = 8;

// The primary's thumbnail item that serves a target of target_width x target_height in its
// place (ChooseReducedCopy), or an empty handle when none does.
HeifHandle ThumbnailFor(heif_image_handle* primary, int target_width, int target_height) {
  const int count = std::min(heif_image_handle_get_number_of_thumbnails(primary), kMaxThumbnails);
  if (target_width < 1 || target_height < 1 || count <= 0) return {};
  heif_item_id ids[kMaxThumbnails];
  const int listed = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids, count);
  const Geometry shown = GeometryOf(primary);
  std::vector<HeifHandle> items;
  std::vector<CopySize> sizes;
  for (int i = 0; i < listed; ++i) {
    HeifHandle item;
    if (heif_image_handle_get_thumbnail(primary, ids[i], item.out()).code != heif_error_Ok ||
        item.get() == nullptr || !ShowsLikePrimary(primary, shown, item.get())) {
      continue;
    }
    sizes.push_back(
        {heif_image_handle_get_width(item.get()), heif_image_handle_get_height(item.get())});
    items.push_back(std::move(item));
  }
  const int chosen = ChooseReducedCopy(ScaleRuleFor(ShrinkKind::kReducedCopies), shown.width,
                                       shown.height, sizes, target_width, target_height);
  return chosen < 0 ? HeifHandle() : std::move(items[chosen]);
}

// Owns decoding options.
class DecodingOptions {
 public:
  DecodingOptions() : options_(heif_decoding_options_alloc()) {}
  DecodingOptions(const DecodingOptions&) = delete;
  DecodingOptions& operator=(const DecodingOptions&) = delete;
  ~DecodingOptions() {
    if (options_ != nullptr) heif_decoding_options_free(options_);
  }
  heif_decoding_options* get() { return options_; }

 private:
  heif_decoding_options* options_;
};

bool RecogniseHeif(const uint8_t* head, size_t size) {
  return size >= 12 &&
         heif_check_filetype(head, static_cast<int>(size)) == heif_filetype_yes_supported;
}

Status ReadHeifHeader(Source& source, const Limits& limits, ImageInfo* info) {
  HeifFile file(source, limits);
  heif_image_handle* primary = file.primary();
  if (primary == nullptr) return Status::Corrupt("the HEIF's primary image");
  if (!file.Allows(limits)) return TooLarge();
  info->width = heif_image_handle_get_width(primary);
  info->height = heif_image_handle_get_height(primary);
  info->orientation = 1;  // libheif applies the file's rotation and mirroring.
  info->grey = false;
  info->has_alpha = heif_image_handle_has_alpha_channel(primary) != 0;
  info->bits = info->has_alpha ? 32 : 24;
  info->icc_profile = IccProfile(primary);
  return Status::Ok();
}

Status DecodeHeif(Source& source, const ImageInfo& info, const DecodeTarget& target, DecodeBuffers*,
                  PixelSink* sink) {
  HeifFile file(source, target.limits);
  heif_image_handle* primary = file.primary();
  DecodingOptions options;
  if (options.get() == nullptr) return NoMemory();
  if (primary == nullptr || heif_image_handle_get_width(primary) != info.width ||
      heif_image_handle_get_height(primary) != info.height) {
    return Status::Corrupt("the HEIF's primary image");
  }
  if (!file.Allows(target.limits)) return TooLarge();
  // A thumbnail item that serves the target is decoded in the primary's place, at its own size:
  // the pipeline resamples whatever size comes, and converts from the primary's profile.
  HeifHandle thumbnail = ThumbnailFor(primary, target.width, target.height);
  heif_image_handle* chosen = thumbnail.get() != nullptr ? thumbnail.get() : primary;
  const int width = heif_image_handle_get_width(chosen);
  const int height = heif_image_handle_get_height(chosen);
  options.get()->convert_hdr_to_8bit = 1;
  const int channels = info.has_alpha ? 4 : 3;
  // libheif decodes the whole image (a grid's every tile) into its planes, up to three bytes a
  // pixel, and converts them into one interleaved image.
  const auto pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  RASTERKIT_RETURN_IF_FAILED(target.limits.AdmitMemory(
      MemoryNeed().Buffer({pixels, 3}).Buffer({pixels, static_cast<uint64_t>(channels)}),
      "the HEIF's decoded image, held whole"));
  HeifImage image;
  const heif_error error = heif_decode_image(
      chosen, image.out(), heif_colorspace_RGB,
      channels == 4 ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
  // libheif reports its limits as an allocation error with a subcode of their own.
  if (error.subcode == heif_suberror_Security_limit_exceeded) {
    return Status::OverLimits("libheif's limits on the image's memory");
  }
  if (error.code == heif_error_Memory_allocation_error) {
    return Status::OutOfMemory("libheif's decoding memory");
  }
  if (error.code != heif_error_Ok) return Status::Corrupt("the HEIF's image data");
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr || stride <= 0 ||
      heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != height) {
    return Status::Corrupt("the HEIF's decoded plane");
  }
  Pixmap decoded{width, height, channels, static_cast<size_t>(stride), plane};
  if (channels == 4 && heif_image_handle_is_premultiplied_alpha(chosen)) Unpremultiply(&decoded);
  return DeliverWhole(decoded, sink);
}

}  // namespace

const Codec kHeifCodec = {"HEIF", RecogniseHeif, ReadHeifHeader, DecodeHeif,
                          ShrinkKind::kReducedCopies};

}  // namespace rasterkit
