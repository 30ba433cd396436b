// parvix's site: what the host knows of the thumbnail extension, read with the frame's request
// text reading and the service's own field cutting, never with a second extension object.
#include "thumbnail_site.h"

#include <cstring>
#include <string>
#include <utility>

#include "field_cutter.h"
#include "frame_util.h"
#include "request_text.h"
#include "thumbnail_page.h"
#include "url_guard.h"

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

}  // namespace

bool ThumbnailSite::ReadBox(std::string_view query, Box* box) const {
  std::string text(query);  // read in place, as the frame does
  TrimRequestText(text.data());
  REQUEST_TARGET target =
      FindRequestTarget(text.data(), nullptr, kParamSeparator, &IsCommand, nullptr);
  if (target.pszName != nullptr && !IsCommand(target.pszName, nullptr)) return false;
  COMMAND_ARG args[COMMAND_MAX_ARGS] = {};
  if (BindParameters(kCommandArgs, target.pszParams, kParamSeparator, args) != DISPATCH_DONE) {
    return false;
  }
  THUMBNAIL_FIELDS fields = CutThumbnailFields(args[0].pszString);
  box->first = std::move(fields.strWidth);
  box->second = std::move(fields.strHeight);
  return true;
}

std::optional<std::string> ThumbnailSite::Page(const std::string& images_dir,
                                               const std::string& mount_path, size_t number,
                                               const GuardSettings& guard) const {
  std::optional<PageDescription> page = DescribeImages(images_dir, mount_path, number);
  if (!page) return std::nullopt;
  // Where the host limits what it makes, the page offers only that; where it signs requests,
  // the page never signs one a visitor chose: it offers only requests the host prepares and
  // signs itself (the gallery's and each allowed box in each format).
  for (const Box& allowed : guard.boxes) {
    page->allowed_boxes.push_back({static_cast<unsigned>(std::stoul(allowed.first)),
                                   static_cast<unsigned>(std::stoul(allowed.second))});
  }
  if (const UrlKeyRing* keys = guard.keys) {
    page->request_url = [keys, mount_path](const std::string& query) {
      return mount_path + "/" + keys->Sign(mount_path, query) + "?" + query;
    };
    page->visitor_requests = false;
  }
  return IndexPage(*page);
}

const char* ThumbnailSite::ContentTypeOf(std::string_view bytes) const {
  auto starts = [&](const char* magic, size_t n) {
    return bytes.size() >= n && std::memcmp(bytes.data(), magic, n) == 0;
  };
  if (starts("\xFF\xD8\xFF", 3)) return "image/jpeg";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "image/gif";
  if (starts("\x89PNG\r\n\x1A\n", 8)) return "image/png";
  return "application/octet-stream";
}

}  // namespace parvix_host
