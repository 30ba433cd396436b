// parvix's site: what the host knows of the thumbnail extension, read with the frame's request
// text reading and the service's own field cutting, never with a second extension object.
#include "site/thumbnail_site.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "field_cutter.h"
#include "frame_util.h"
#include "output_formats.h"
#include "request_text.h"
#include "site/thumbnail_page.h"

namespace parvix_host {
namespace {

// The extension's command table, as far as the request text's reading needs it: one command,
// Default, which is also the default command and takes one text parameter.
constexpr char kCommand[] = "Default";
constexpr char kCommandArgs[] = {ARG_STRING, '\0'};
constexpr char kParamSeparator = '&';

bool IsCommand(const char* name, void* /*context*/) {
  return frame_util::EqualsNoCase(name, kCommand);
}

// Reads the query's thumbnail fields as the extension does; false when the request would not
// reach its command.
bool ReadFields(std::string_view query, THUMBNAIL_FIELDS* fields) {
  std::string text(query);  // read in place, as the frame does
  TrimRequestText(text.data());
  REQUEST_TARGET target =
      FindRequestTarget(text.data(), nullptr, kParamSeparator, &IsCommand, nullptr);
  if (target.pszName != nullptr && !IsCommand(target.pszName, nullptr)) return false;
  COMMAND_ARG args[COMMAND_MAX_ARGS] = {};
  if (BindParameters(kCommandArgs, target.pszParams, kParamSeparator, args) != DISPATCH_DONE) {
    return false;
  }
  *fields = CutThumbnailFields(args[0].pszString);
  return true;
}

bool PlainDigits(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool ParseAllowedBoxes(std::string_view text, std::vector<Box>* boxes) {
  boxes->clear();
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    size_t x = item.find('x');
    if (x == std::string_view::npos) return false;
    Box box{std::string(item.substr(0, x)), std::string(item.substr(x + 1))};
    for (const std::string& field : {box.first, box.second}) {
      if (!PlainDigits(field) || field[0] == '0' || std::stoul(field) > 65535) return false;
    }
    boxes->push_back(std::move(box));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool ThumbnailSite::Admits(std::string_view query) const {
  if (allowed_boxes_.empty()) return true;
  Box box;
  // A request that never reaches the command (its 400 page) needs no box.
  if (!ReadBox(query, &box)) return true;
  return PlainDigits(box.first) && PlainDigits(box.second) &&
         std::find(allowed_boxes_.begin(), allowed_boxes_.end(), box) != allowed_boxes_.end();
}

bool ThumbnailSite::ReadBox(std::string_view query, Box* box) const {
  THUMBNAIL_FIELDS fields;
  if (!ReadFields(query, &fields)) return false;
  box->first = std::move(fields.strWidth);
  box->second = std::move(fields.strHeight);
  return true;
}

std::optional<PageDescription> ThumbnailSite::Describe(const std::string& images_dir,
                                                       const std::string& mount_path,
                                                       size_t number) const {
  struct stat folder {};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // A folder that cannot be read now is described afresh each time: nothing is kept of it.
  if (images_dir.empty() || stat(images_dir.c_str(), &folder) != 0) {
    return DescribeImages(images_dir, mount_path, number);
  }
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  std::lock_guard<std::mutex> lock(listing_mutex_);
  // A listing begun within a second of the folder's last change may have missed a second change
  // made in the same tick of the file system's clock, which leaves the time as it was.
  const bool settled = listing_.listed.tv_sec > listing_.modified.tv_sec + 1;
  if (listing_.images_dir != images_dir || listing_.mount_path != mount_path ||
      !same(listing_.modified, folder.st_mtim) || !settled) {
    listing_ = Listing{images_dir, mount_path, folder.st_mtim, now, {}};
  }
  if (auto kept = listing_.pages.find(number); kept != listing_.pages.end()) return kept->second;
  std::optional<PageDescription> page = DescribeImages(images_dir, mount_path, number);
  // Only the pages there are: a visitor's page numbers past them must not fill the memory.
  if (page) listing_.pages.emplace(number, *page);
  return page;
}

std::optional<std::string> ThumbnailSite::Page(const std::string& images_dir,
                                               const std::string& mount_path, size_t number,
                                               const SignedUrl& signed_url) const {
  std::optional<PageDescription> page = Describe(images_dir, mount_path, number);
  if (!page) return std::nullopt;
  // Where the host limits what it makes, the page offers only that; where it signs requests,
  // the page never signs one a visitor chose: it offers only requests the host prepares and
  // signs itself (the gallery's and each allowed box in each format).
  for (const Box& allowed : allowed_boxes_) {
    page->allowed_boxes.push_back({static_cast<unsigned>(std::stoul(allowed.first)),
                                   static_cast<unsigned>(std::stoul(allowed.second))});
  }
  if (signed_url) {
    page->request_url = signed_url;
    page->visitor_requests = false;
  }
  return IndexPage(*page);
}

bool ThumbnailSite::VariesByAccept(std::string_view query) const {
  THUMBNAIL_FIELDS fields;
  if (!ReadFields(query, &fields)) return false;
  std::string format = std::move(fields.strFormat);
  std::transform(format.begin(), format.end(), format.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return format.find("AUTO") != std::string::npos;
}

const char* ThumbnailSite::ContentTypeOf(std::string_view bytes) const {
  const OUTPUT_FORMAT* format = FindOutputFormatOfFile(bytes);
  return format != nullptr ? format->pszContentType : "application/octet-stream";
}

}  // namespace parvix_host
