// The thumbnail site's page at /: the playground, over a gallery of the images folder, one page of
// it at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output_formats.h"

namespace parvix_host {

// `text` with &, <, >, " and ' as character references, for HTML text and attribute values.
std::string HtmlEscape(const std::string& text);

// `text` with every byte but letters, digits, -_.~ and / percent-encoded, for a URL's query.
std::string UrlEncode(const std::string& text);

// True when `name` ends, in any case, in a suffix of a file the imaging library reads
// (kInputSuffixes in output_formats.h), which the index page shows.
bool IsImageName(const std::string& name);

// The names of the regular files of `images_dir` that IsImageName accepts, sorted; empty when the
// folder cannot be read.
std::vector<std::string> ListImages(const std::string& images_dir);

// A thumbnail's box in pixels.
struct PageBox {
  unsigned width;
  unsigned height;
  bool operator==(const PageBox&) const = default;
};

// The boxes the page offers when any box may be asked for; free entry is offered beside them.
inline constexpr PageBox kPresetBoxes[] = {{120, 90}, {400, 300}, {800, 600}, {1600, 1200}};
// A format the page offers: the word its requests carry, the Content-Type of its answers (null:
// the answer is one of the others', as AUTO's is, chosen by the browser's Accept), whether the
// request's quality changes its answer, and whether its answer is the resized image without
// coding losses. The comparison shows every format with a Content-Type, side by side, each one's
// look measured against the lossless one's answer.
struct PageFormat {
  const char* word;
  const char* content_type;
  bool takes_quality;
  bool lossless = false;
};

// The formats the page offers, in the order it lists them; the first is chosen at the start and
// is the one the comparison measures the others against.
// The page's entry for the output format `word` (output_formats.h), or AUTO's where the table
// has no such format.
constexpr PageFormat PageFormatOf(std::string_view word) {
  const OUTPUT_FORMAT* format = FindOutputFormat(word);
  if (format == nullptr) return {"AUTO", nullptr, true};
  // A format that keeps the pixels as loaded (no palette, no depth change) and on which the
  // quality has no bearing loses nothing.
  return {format->pszWord, format->pszContentType, format->bQualityMatters,
          format->nBits == 0 && !format->bQualityMatters};
}

inline constexpr PageFormat kPageFormats[] = {
    PageFormatOf("JPG"),  PageFormatOf("GIF"), PageFormatOf("WEBP"),
    PageFormatOf("AVIF"), PageFormatOf("PNG"), PageFormatOf("AUTO"),
};

// Whether the page offers every output format.
constexpr bool OffersEveryOutputFormat() {
  for (const OUTPUT_FORMAT& format : kOutputFormats) {
    bool offered = false;
    for (const PageFormat& page_format : kPageFormats) {
      offered = offered || std::string_view(page_format.word) == format.pszWord;
    }
    if (!offered) return false;
  }
  return true;
}
static_assert(OffersEveryOutputFormat());

// A way of filling the box the page offers: the label shown and the fill words added to the
// format word ("WEBP,COVER,SMART"); empty words: the fit. A focal point (FOCUSx,y, set by a click
// on the image) adds to COVER only where visitors compose requests, as no host can prepare every
// point.
struct PageFill {
  const char* label;
  const char* words;
};

// The fills the page offers, in order; the first, the fit, is chosen at the start. A request
// with a fill carries "FORMAT,WORDS" where the format word stands ("400:400;WEBP,COVER:75;...").
inline constexpr PageFill kPageFills[] = {
    {"Fit", ""}, {"Cover", "COVER"}, {"Smart", "COVER,SMART"}};

// The quality the page starts with, and the only one it offers when visitors cannot compose
// requests.
inline constexpr unsigned kPageQuality = 75;
// The images one page at / shows at most, in name order; the rest are on /?page=2 and on, so
// that a large folder costs each page the same.
inline constexpr size_t kImagesPerPage = 100;

// The request text of a thumbnail as the page sends it, the query of its URL:
// "400:300;JPG:75;/srv/images/a%20b.jpg;", or with fill words after the format word,
// "400:400;WEBP,COVER,FOCUS30,60:75;...". `encoded_path` is UrlEncode of the image's path. The
// page's script composes the same text (host/site/page/page.js, requestText).
std::string RequestText(PageBox box, const std::string& format, unsigned quality,
                        const std::string& encoded_path);

// Turns a request text into the URL the page uses for it. Called, on a worker, for every request
// the page is built with.
using RequestUrl = std::function<std::string(const std::string& request_text)>;

// The URL of a request text without signing: `mount_path`, "?", the text. The page's script
// makes the URLs of the requests a visitor composes by the same rule.
RequestUrl PlainRequestUrl(std::string mount_path);

// What the page at / offers; IndexPage builds the page from it and hands it to the page's
// script as JSON.
struct PageDescription {
  std::string images_dir;                // absolute; empty: no images folder
  std::string mount_path;                // the extension's; empty: nothing mounted
  std::vector<std::string> image_names;  // this page's files of images_dir, in the order shown
  size_t page_number = 1;                // which page of the folder's images this is, from 1
  size_t page_count = 1;                 // how many pages they fill (1 when there are none)
  // The only boxes the host makes; empty: any. The page offers these instead of the presets,
  // without free entry, and the gallery's thumbnails are made at the smallest of them.
  std::vector<PageBox> allowed_boxes;
  // The formats offered, in the order listed; the first is the comparison's reference.
  std::vector<PageFormat> formats{std::begin(kPageFormats), std::end(kPageFormats)};
  // The ways of filling the box offered, in order; the first is chosen at the start.
  std::vector<PageFill> fills{std::begin(kPageFills), std::end(kPageFills)};
  // Makes the URL of every request the server prepares: the gallery's, and with
  // visitor_requests false, each one the page offers.
  RequestUrl request_url;
  // True: the page's script makes the URL of any request a visitor composes, by
  // PlainRequestUrl's rule. False: the page offers only requests prepared here, through
  // request_url (each offered box in each offered format and fill at kPageQuality), and no free
  // box, quality or focal point.
  bool visitor_requests = true;
};

// The description of page `page_number` of the images of `images_dir` (kImagesPerPage of them,
// in name order) through `mount_path`, any box, and URLs without signing; nullopt when the
// folder's images do not reach that page (page 1 always exists). Lists the folder: call it off
// the event loop.
std::optional<PageDescription> DescribeImages(const std::string& images_dir,
                                              const std::string& mount_path,
                                              size_t page_number = 1);

// The page at /: the playground (a chosen image made at a box, format, fill (fit, cover, smart
// cover, or cover on a focal point clicked on the image) and quality the visitor sets, with the
// request's URL, the thumbnail's size in pixels and bytes, the format that came back and the host's
// time for it, and on demand the same request in every format side by side with their bytes and
// times) over a gallery of the page's images, with links to the other pages where there are more,
// everything in it escaped.
std::string IndexPage(const PageDescription& page);

}  // namespace parvix_host
