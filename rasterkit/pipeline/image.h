// The image behind a handle: header facts at open, a recorded target, decoding deferred to Save.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "formats/format.h"
#include "pipeline/route.h"

namespace rasterkit {

struct Scratch;

class Image {
 public:
  // Opens the image file at `path` (format by content) or bytes in memory (kept alive by the
  // caller for the image's lifetime) into *image. Fails, *image untouched, with the reason when
  // it is not a readable image within the limits (traced, see Traced).
  static Status Open(const char* path, std::unique_ptr<Image>* image);
  static Status FromMemory(const uint8_t* data, size_t size, std::unique_ptr<Image>* image);

  // The upright size: the target after Stretch, else the image's own.
  int width() const { return width_; }
  int height() const { return height_; }
  // 1, 4 or 8 for palette and grey images as stored, 24 colour, 32 colour with alpha; after
  // ChangeFormat(n), n.
  int bits() const { return bits_; }

  // 24: colour, alpha composed over white; 8: a palette made at Save from the final pixels.
  // False for any other depth, the image unchanged.
  bool ChangeFormat(int bits);
  // Quality 1..100 on the JPEG scale for a JPEG, WebP or AVIF save; 0 or less is 75, above 100
  // is 100.
  void SetQuality(int quality);
  // Records the exact size to resample to; false (nothing changed) when either is below 1 or
  // the size is over the pixel limit.
  bool Stretch(int width, int height);
  // Records a window of the upright image (as it stands: a second crop cuts the first's window)
  // that alone is kept, before any stretch, which then resamples the window; the size becomes
  // the window's. False (nothing changed) after a stretch, or for a window that is empty or not
  // inside the image.
  bool Crop(int left, int top, int width, int height);
  // Places a window of width x height on the subject of the upright image (before any crop or
  // stretch) and gives its top-left pixel: measured on a small copy that one reduced decode gives
  // (see FindSubject in rasterkit.h), which Save then uses instead of decoding again where it
  // would decode at that copy's scale. Fails with the reason (a bad argument: a window not inside
  // the image, or after a crop or stretch; or the decode's), the outputs untouched (traced).
  Status FindSubject(int width, int height, int* left, int* top);

  // Decodes, resamples and encodes into *out. Fails with the reason, *out unspecified, on any
  // failure (traced).
  Status Encode(OutputFormat format, std::vector<uint8_t>* out) const;
  // Encodes by the path's ending and replaces the file at `path` (see WriteFileReplacing); fails
  // with the reason (traced).
  Status Save(const char* path) const;

 private:
  enum class Depth { kStored, kColour, kPalette };
  explicit Image(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  static Status FromSource(std::unique_ptr<Source> source, const Limits& limits,
                           std::unique_ptr<Image>* image);
  // Encode without its trace (Save traces once, for the whole save).
  Status EncodeSteps(OutputFormat format, std::vector<uint8_t>* out) const;
  // The decode request for the recorded target (the full image when there is none).
  DecodeTarget Target() const;
  // The crop window in stored orientation.
  Window StoredWindow() const;
  // Decodes the small copy FindSubject measures into reduced_ (kept for Save where its pixels
  // are the codec's own at a scale) and into *upright, upright RGB in sRGB.
  Status DecodeReduced(PixelBuffer* buffer, Pixmap* upright);
  // The codec's decode for `target`, or the reduced copy where it is that decode.
  Status DecodeInto(const DecodeTarget& target, Scratch* scratch, PixelSink* sink) const;
  bool ReusesReduced(const DecodeTarget& target) const;
  // Encode's steps, for `target` (Target()) by the route the image takes (see ChooseRoute).
  // kEncodePlanes: EncodePlanes
  // decodes the planes, resamples each apart (the chroma planes to half the output's size) and
  // encodes them as they come into `planes`, which it finishes. Else Decode decodes and
  // resamples: for kEncodeRows the rows go straight into `rows`, which it finishes; for kCollect
  // *pixels is the whole image at the output's size in sRGB, as stored (not yet upright), and
  // Feed turns it upright, converts it to what `saver` accepts and encodes it (through `rows`
  // for a saver that takes rows) into *encoded.
  Status EncodePlanes(const DecodeTarget& target, PlaneEncoder* planes, Scratch* scratch) const;
  Status Decode(const DecodeTarget& target, Route route, RowEncoder* rows, Scratch* scratch,
                Pixmap* pixels) const;
  Status Feed(const Saver& saver, Pixmap pixels, RowEncoder* rows, Scratch* scratch,
              ByteSink* encoded) const;

  std::unique_ptr<Source> source_;
  ImageInfo info_;
  Limits limits_;
  int width_ = 0;
  int height_ = 0;
  int bits_ = 24;
  bool stretched_ = false;
  bool cropped_ = false;
  Window window_;  // The crop window, upright, in the image's own pixels.
  // The small copy FindSubject decoded, as the codec delivered it at reduced_scale_ (stored
  // orientation, before colour conversion); empty when it was resampled or not made.
  std::vector<uint8_t> reduced_bytes_;
  Pixmap reduced_;
  DecodeScale reduced_scale_;
  bool alpha_ = false;  // The pixels that Save sees carry alpha.
  Depth depth_ = Depth::kStored;
  int quality_ = 75;
};

}  // namespace rasterkit
