// parvix's site: thumbnail requests' boxes, the playground page at / and the image formats'
// magic bytes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "site/site.h"

namespace parvix_host {

// A box of --allow-boxes, or the one a request asks for, as the decimal texts of its width and
// height.
using Box = std::pair<std::string, std::string>;

// Parses "120x90,400x300": plain decimal numbers from 1 to 65535 without leading zeros.
// False for anything else.
bool ParseAllowedBoxes(std::string_view text, std::vector<Box>* boxes);

// The site of libparvix.so. Holds only what it is made with: one object serves every thread.
class ThumbnailSite final : public Site {
 public:
  // A site that serves every box, or only `allowed_boxes` (--allow-boxes) when not empty.
  explicit ThumbnailSite(std::vector<Box> allowed_boxes = {})
      : allowed_boxes_(std::move(allowed_boxes)) {}

  // With allowed boxes.
  bool Restricts() const override { return !allowed_boxes_.empty(); }
  // True unless there are allowed boxes and the box the request asks for (ReadBox), spelled as
  // plain digits, is not one of them; a request that never reaches the command (its 400 page)
  // needs no box.
  bool Admits(std::string_view query) const override;
  // "box_not_allowed".
  const char* RefusalName() const override { return "box_not_allowed"; }

  // The box that a GET with the query text `query` (undecoded, without '?') asks the extension
  // for, read exactly as the extension will read it. False when the request would not reach the
  // extension's command at all (its error page needs no box). Thread-safe.
  // Reads the query as the extension's frame does (trimming, the command field, the parameter
  // split, "+" and %XX decoding), with the extension's command table (Default, one text
  // parameter, '&' between parameters), then cuts the box out of the parameter as the service
  // does.
  bool ReadBox(std::string_view query, Box* box) const;
  // Offers the allowed boxes only, when there are any.
  std::optional<std::string> Page(const std::string& images_dir, const std::string& mount_path,
                                  size_t number, const UrlKeyRing* keys) const override;
  // True when the format field, read as ReadBox reads the box, holds the word AUTO in any case:
  // the service then picks the format from Accept.
  bool VariesByAccept(std::string_view query) const override;
  // JPEG, GIF or PNG, else application/octet-stream.
  const char* ContentTypeOf(std::string_view bytes) const override;

 private:
  const std::vector<Box> allowed_boxes_;  // empty: every box
};

}  // namespace parvix_host
