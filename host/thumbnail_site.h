// parvix's site: thumbnail requests' boxes, the playground page at / and the image formats'
// magic bytes.
#pragma once

#include "site.h"

namespace parvix_host {

// The site of libparvix.so. Holds nothing: one object serves every thread.
class ThumbnailSite final : public Site {
 public:
  // Reads the query as the extension's frame does (trimming, the command field, the parameter
  // split, "+" and %XX decoding), with the extension's command table (Default, one text
  // parameter, '&' between parameters), then cuts the box out of the parameter as the service
  // does.
  bool ReadBox(std::string_view query, Box* box) const override;
  std::optional<std::string> Page(const std::string& images_dir, const std::string& mount_path,
                                  size_t number, const GuardSettings& guard) const override;
  // True when the format field, read as ReadBox reads the box, holds the word AUTO in any case:
  // the service then picks the format from Accept.
  bool VariesByAccept(std::string_view query) const override;
  // JPEG, GIF or PNG, else application/octet-stream.
  const char* ContentTypeOf(std::string_view bytes) const override;
};

}  // namespace parvix_host
