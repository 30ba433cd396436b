// The choice of the pixels' way through the pipeline.
#include "pipeline/route.h"

#include "convert/colour.h"

namespace rasterkit {

Route ChooseRoute(const ImageInfo& info, const Saver& saver, const DecodeTarget& target) {
  if (saver.feed != SaverFeed::kRows || info.orientation != 1 || info.cmyk) return Route::kCollect;
  // Planes need a codec and a saver that have them, and colours that are sRGB as they are. A
  // scaled decode brings the chroma planes up to the luma's size in its inverse DCT, and then
  // taking the planes apart costs more than the colour conversions it saves (measured). Images
  // made larger keep to the rows, whose chroma the decoder has already brought up smoothly.
  // A window's planes would need their chroma cut on half pixels: a window takes the rows.
  SrgbRows to_srgb;
  if (target.width > 0 && !target.cropped() && target.width < info.width &&
      target.height < info.height && info.halved_chroma && info.codec != nullptr &&
      info.codec->decode_planes != nullptr && saver.plane_encoder != nullptr &&
      !target.scale.Shrinks(info.width, info.height) && !to_srgb.Start(info, 3)) {
    return Route::kEncodePlanes;
  }
  return Route::kEncodeRows;
}

}  // namespace rasterkit
