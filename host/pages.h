// The pages the host writes itself: its statuses, each with its reason phrase and small page (one
// table, so that every refusal and error of the host reads the same), and the playground page
// at / with its gallery of the images folder.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parvix_host {

// The Server header of every answer.
inline constexpr char kServerName[] = "parvix-host/1.0";

struct HostStatus {
  unsigned status;     // 400
  const char* reason;  // "Bad Request"
};

// The row for `status`; nullptr when the host never answers it by itself.
const HostStatus* FindHostStatus(unsigned status);

// The HTML page of a host error answer: "<html>...<title>404 Not Found</title>...".
std::string HostErrorPage(const HostStatus& row);

// A complete HTTP/1.1 answer the host writes itself on a raw socket, outside the HTTP server:
// status line (a status of the table, else 500), headers that close the connection and forbid
// caching, and `body` unless `with_body` is false (a HEAD: Content-Length still gives its size).
std::string RawAnswer(unsigned status, const std::string& content_type, const std::string& body,
                      bool with_body);

// RawAnswer for a host error status of the table, with its page: the 400 for a request line that
// cannot be HTTP.
std::string RawErrorAnswer(unsigned status);

// `text` with &, <, >, " and ' as character references, for HTML text and attribute values.
std::string HtmlEscape(const std::string& text);

// `text` with every byte but letters, digits, -_.~ and / percent-encoded, for a URL's query.
std::string UrlEncode(const std::string& text);

// True when `name` ends in a suffix the index page shows (.jpg, .jpeg, .png, .gif, .webp; any
// case).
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
// The quality the page starts with, and the only one it offers when visitors cannot compose
// requests.
inline constexpr unsigned kPageQuality = 75;
// The images one page at / shows at most, in name order; the rest are on /?page=2 and on, so
// that a large folder costs each page the same.
inline constexpr size_t kImagesPerPage = 100;

// Whether a client may have the page at /: 200 when it may, 404 when the page is off (not
// `index_page`, or `signing` URLs without `page_with_keys`), 403 when it is on but the client is
// not on a loopback address (`loopback`) while URLs are signed: such a page hands out valid
// signatures of every image it shows in every box it offers.
unsigned IndexPageAccess(bool index_page, bool signing, bool page_with_keys, bool loopback);

// The page of the page at / that a request's query text asks for: 1 for none, N for "page=N" (N
// plain decimal digits from 1, no leading zero); 0, which no page answers, for anything else.
size_t PageNumberOf(std::string_view query);

// The request text of a thumbnail as the page sends it, the query of its URL:
// "400:300;JPG:75;/srv/images/a%20b.jpg;". `encoded_path` is UrlEncode of the image's path. The
// page's script composes the same text (host/page/page.js, requestText).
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
  // Makes the URL of every request the server prepares: the gallery's, and with
  // visitor_requests false, each one the page offers.
  RequestUrl request_url;
  // True: the page's script makes the URL of any request a visitor composes, by
  // PlainRequestUrl's rule. False: the page offers only requests prepared here, through
  // request_url (each offered box in each format at kPageQuality), and no free box or quality.
  bool visitor_requests = true;
};

// The description of page `page_number` of the images of `images_dir` (kImagesPerPage of them,
// in name order) through `mount_path`, any box, and URLs without signing; nullopt when the
// folder's images do not reach that page (page 1 always exists). Lists the folder: call it off
// the event loop.
std::optional<PageDescription> DescribeImages(const std::string& images_dir,
                                              const std::string& mount_path,
                                              size_t page_number = 1);

// The page at /: the playground (a chosen image made at a box, format and quality the visitor
// sets, with the request's URL, the thumbnail's size in pixels and bytes and the host's time for
// it) over a gallery of the page's images, with links to the other pages where there are more,
// everything in it escaped.
std::string IndexPage(const PageDescription& page);

}  // namespace parvix_host
