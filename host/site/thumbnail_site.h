// parvix's site: thumbnail requests' boxes, the playground page at / and the image formats'
// magic bytes.
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "site/site.h"
#include "site/thumbnail_page.h"

namespace parvix_host {

// A box of --allow-boxes, or the one a request asks for, as the decimal texts of its width and
// height.
using Box = std::pair<std::string, std::string>;

// Parses "120x90,400x300": plain decimal numbers from 1 to 65535 without leading zeros.
// False for anything else.
bool ParseAllowedBoxes(std::string_view text, std::vector<Box>* boxes);

// The site of libparvix.so: one object serves every thread. It holds what it is made with, and the
// pages at / described from the images folder's last listing.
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
  // Offers the allowed boxes only, when there are any. Lists the folder only when its modification
  // time has changed since the listing the page was last described from (or when that listing
  // was made so soon after a change that a later one in the same tick could have gone unseen).
  std::optional<std::string> Page(const std::string& images_dir, const std::string& mount_path,
                                  size_t number, const SignedUrl& signed_url) const override;
  // True when the format field, read as ReadBox reads the box, holds the word AUTO in any case:
  // the service then picks the format from Accept.
  bool VariesByAccept(std::string_view query) const override;
  // The content type of the output format (output_formats.h) whose magic bytes or brands open
  // `bytes`, else application/octet-stream.
  const char* ContentTypeOf(std::string_view bytes) const override;

 private:
  // Page `number` of the images of `images_dir` through `mount_path`, as DescribeImages gives
  // it, from the last listing while the folder is unchanged.
  std::optional<PageDescription> Describe(const std::string& images_dir,
                                          const std::string& mount_path, size_t number) const;

  const std::vector<Box> allowed_boxes_;  // empty: every box

  // The pages described from one listing of one folder, with the folder's modification time and
  // when the listing began; any change to the folder, its time or the mount starts afresh.
  struct Listing {
    std::string images_dir;
    std::string mount_path;
    timespec modified{};
    timespec listed{};
    std::map<size_t, PageDescription> pages;  // only pages that exist
  };
  mutable std::mutex listing_mutex_;
  mutable Listing listing_;  // guarded by listing_mutex_
};

}  // namespace parvix_host
