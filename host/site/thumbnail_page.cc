// The thumbnail site's page at /: the playground and the gallery of the images folder.
#include "site/thumbnail_page.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace parvix_host {

// The page at /, from host/site/page/ (the build writes it into page_template.cc): HTML with its
// style and script inline, and the markers IndexPage fills in.
extern const char kIndexPageTemplate[];

// Escapes the five characters special in HTML, so the result can go into text and into attribute
// values quoted with either kind of quote.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UrlEncode(const std::string& text) {
  // Every byte but letters, digits, "-_.~" and '/' becomes %XX; "my photo.jpg" gives
  // "my%20photo.jpg", and each UTF-8 byte is encoded on its own, so "é" gives "%C3%A9".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A case-insensitive suffix match; the name must be longer than the ending, so a file named just
// like an ending is not taken.
bool IsImageName(const std::string& name) {
  for (std::string_view ending : kInputSuffixes) {
    size_t n = ending.size();
    // Each ending is a whole literal, so its data ends in a null.
    if (name.size() > n && strcasecmp(name.c_str() + name.size() - n, ending.data()) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> ListImages(const std::string& images_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened sets `ec` and yields no names instead of throwing;
  // is_regular_file follows symlinks, so a link to an image counts.
  for (const auto& entry : std::filesystem::directory_iterator(images_dir, ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_regular_file(ec) && IsImageName(name)) names.push_back(name);
  }
  // Byte order, so each page number shows the same names from one listing to the next while the
  // folder is unchanged.
  std::sort(names.begin(), names.end());
  return names;
}

std::string RequestText(PageBox box, const std::string& format, unsigned quality,
                        const std::string& encoded_path) {
  // Box 120x90, "JPG", quality 75 and path "img/a.jpg" give "120:90;JPG:75;img/a.jpg;".
  return std::to_string(box.width) + ":" + std::to_string(box.height) + ";" + format + ":" +
         std::to_string(quality) + ";" + encoded_path + ";";
}

RequestUrl PlainRequestUrl(std::string mount_path) {
  // The mount path is moved into the lambda, so the URL maker holds its own copy after the
  // argument is gone.
  return [mount_path = std::move(mount_path)](const std::string& request_text) {
    return mount_path + "?" + request_text;
  };
}

std::optional<PageDescription> DescribeImages(const std::string& images_dir,
                                              const std::string& mount_path, size_t page_number) {
  PageDescription page;
  page.images_dir = images_dir;
  page.mount_path = mount_path;
  std::vector<std::string> names;
  if (!images_dir.empty()) names = ListImages(images_dir);
  // A request text ends its path at ';' even when escaped: no request can name such a file.
  std::erase_if(names, [](const std::string& name) { return name.find(';') != std::string::npos; });
  // The count rounds up and is at least 1: an empty folder still has page 1, and one image beyond
  // a multiple of kImagesPerPage takes a page of its own.
  page.page_count = std::max<size_t>(1, (names.size() + kImagesPerPage - 1) / kImagesPerPage);
  // Page 0 or past the last gives nullopt; page 1 of an empty folder is valid and lists nothing.
  if (page_number < 1 || page_number > page.page_count) return std::nullopt;
  page.page_number = page_number;
  size_t first = (page_number - 1) * kImagesPerPage;
  size_t end = std::min(names.size(), first + kImagesPerPage);
  page.image_names.assign(std::make_move_iterator(names.begin() + first),
                          std::make_move_iterator(names.begin() + end));
  page.request_url = PlainRequestUrl(mount_path);
  return page;
}

namespace {

// The boxes of the gallery's thumbnails for 1x and 2x screens: 120x90 and 240x180; under allowed
// boxes, the smallest of them, and the smallest at least twice its size, if any.
struct GalleryBoxes {
  PageBox one;
  std::optional<PageBox> two;
};

GalleryBoxes ChooseGalleryBoxes(const std::vector<PageBox>& allowed) {
  // Allowed boxes 100x100, 150x300, 200x200 and 400x400 give 100x100 for 1x and 200x200 for 2x:
  // 150x300 is not twice as wide, and 400x400 is larger.
  if (allowed.empty()) return {{120, 90}, PageBox{240, 180}};
  // Areas in 64 bits, so two large sides cannot overflow the product; on equal areas min_element
  // keeps the first.
  auto area = [](PageBox b) { return static_cast<uint64_t>(b.width) * b.height; };
  auto by_area = [&](PageBox a, PageBox b) { return area(a) < area(b); };
  GalleryBoxes boxes{*std::min_element(allowed.begin(), allowed.end(), by_area), std::nullopt};
  for (PageBox b : allowed) {
    if (b.width >= 2 * boxes.one.width && b.height >= 2 * boxes.one.height &&
        (!boxes.two || by_area(b, *boxes.two))) {
      boxes.two = b;
    }
  }
  return boxes;
}

// JSON for the inside of a <script> element: the characters that could end it or open markup
// there appear only in strings, where \u escapes read the same.
std::string ScriptJson(const nlohmann::json& value) {
  // error_handler_t::replace turns invalid UTF-8 in a file name into the replacement character
  // instead of throwing.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// The links between the pages of a folder's images: none when they fit on one.
std::string PageLinks(const PageDescription& page) {
  if (page.page_count <= 1) return "";
  auto link = [](size_t number) {
    // Page 1 links to "/" itself; others to "/?page=N".
    return number == 1 ? std::string("/") : "/?page=" + std::to_string(number);
  };
  std::string nav = "<nav class=\"pages\" aria-label=\"Pages\">";
  if (page.page_number > 1) {
    nav += "<a href=\"" + link(page.page_number - 1) + "\" rel=\"prev\">&larr; Previous</a>";
  }
  nav += "<span>Page " + std::to_string(page.page_number) + " of " +
         std::to_string(page.page_count) + "</span>";
  if (page.page_number < page.page_count) {
    nav += "<a href=\"" + link(page.page_number + 1) + "\" rel=\"next\">Next &rarr;</a>";
  }
  return nav + "</nav>\n";
}

// The format choices of the playground's form, one radio button each, the first chosen.
std::string FormatChoices(const std::vector<PageFormat>& formats) {
  std::string choices;
  for (size_t i = 0; i < formats.size(); ++i) {
    std::string word = HtmlEscape(formats[i].word);
    choices += "<label><input type=\"radio\" name=\"format\" value=\"" + word + "\"" +
               (i == 0 ? " checked" : "") + "> " + word + "</label>\n";
  }
  return choices;
}

// `page` with each marker, in the order given and each once, replaced by its text; the texts put
// in are never searched for markers.
std::string FillTemplate(std::string_view page,
                         std::initializer_list<std::pair<std::string_view, std::string>> fills) {
  std::string out;
  size_t at = 0;
  for (const auto& [marker, text] : fills) {
    // Each marker is searched only after the previous one; a marker not found there is left as it
    // is in the page and its text dropped.
    size_t found = page.find(marker, at);
    if (found == std::string_view::npos) continue;
    out.append(page, at, found - at);
    out += text;
    at = found + marker.size();
  }
  out.append(page, at);
  return out;
}

}  // namespace

std::string IndexPage(const PageDescription& page) {
  // Without allowed boxes the preset boxes are offered, and the form may also take a box of the
  // visitor's own.
  const std::vector<PageBox> offered =
      page.allowed_boxes.empty()
          ? std::vector<PageBox>(std::begin(kPresetBoxes), std::end(kPresetBoxes))
          : page.allowed_boxes;
  nlohmann::json boxes = nlohmann::json::array();
  for (PageBox b : offered) boxes.push_back({b.width, b.height});
  nlohmann::json formats = nlohmann::json::array();
  for (const PageFormat& f : page.formats) {
    formats.push_back({{"word", f.word},
                       {"type", f.content_type ? nlohmann::json(f.content_type) : nullptr},
                       {"quality", f.takes_quality},
                       {"lossless", f.lossless}});
  }
  nlohmann::json fills = nlohmann::json::array();
  for (const PageFill& f : page.fills) fills.push_back({{"label", f.label}, {"words", f.words}});
  nlohmann::json description = {
      {"mount", page.mount_path},
      {"boxes", boxes},
      {"free_box", page.allowed_boxes.empty() && page.visitor_requests},
      {"visitor_requests", page.visitor_requests},
      {"formats", formats},
      {"fills", fills},
      {"focus", page.visitor_requests},
      {"quality", kPageQuality},
      {"images", nlohmann::json::array()},
      {"requests", nlohmann::json::object()},
  };
  std::string gallery;
  // A gallery needs both a folder and a mount to make its requests through.
  if (page.images_dir.empty() || page.mount_path.empty()) {
    gallery = "<p class=\"note\">No images folder: start parvix-host with --images DIR.</p>";
  } else if (page.image_names.empty()) {
    gallery = "<p class=\"note\">No images in the folder.</p>";
  } else {
    GalleryBoxes gallery_boxes = ChooseGalleryBoxes(page.allowed_boxes);
    gallery = PageLinks(page) + "<ul>\n";
    for (size_t i = 0; i < page.image_names.size(); ++i) {
      const std::string& name = page.image_names[i];
      // The folder and name are joined and encoded, so each request names the file by its full
      // path.
      std::string path = UrlEncode(page.images_dir + "/" + name);
      description["images"].push_back({{"name", name}, {"path", path}});
      std::string one =
          HtmlEscape(page.request_url(RequestText(gallery_boxes.one, "JPG", kPageQuality, path)));
      std::string srcset = one + " 1x";
      if (gallery_boxes.two) {
        srcset += ", " +
                  HtmlEscape(page.request_url(
                      RequestText(*gallery_boxes.two, "JPG", kPageQuality, path))) +
                  " 2x";
      }
      gallery += "<li><button type=\"button\" data-image=\"" + std::to_string(i) +
                 "\"><img src=\"" + one + "\" srcset=\"" + srcset + "\" alt=\"" + HtmlEscape(name) +
                 "\"><span>" + HtmlEscape(name) + "</span></button></li>\n";
      // When visitors may not make requests of their own, the page lists the URL of every offered
      // box, format and fill for each image, so the script uses only URLs the server made; 3
      // boxes, 2 formats and 2 fills give 12 per image.
      if (!page.visitor_requests) {
        for (PageBox b : offered) {
          for (const PageFormat& format : page.formats) {
            for (const PageFill& fill : page.fills) {
              std::string word = format.word;
              // A fill with empty words leaves the format word alone; otherwise the fill's words
              // follow it after a comma.
              if (*fill.words != '\0') word += std::string(",") + fill.words;
              std::string text = RequestText(b, word, kPageQuality, path);
              description["requests"][text] = page.request_url(text);
            }
          }
        }
      }
    }
    gallery += "</ul>\n" + PageLinks(page);
  }
  std::string folder = page.images_dir.empty()
                           ? std::string("No images folder")
                           : "Thumbnails of <code>" + HtmlEscape(page.images_dir) + "</code>";
  // The markers are listed in the order they appear in the template, as FillTemplate requires.
  return FillTemplate(kIndexPageTemplate, {{"<!--@folder-->", folder},
                                           {"<!--@formats-->", FormatChoices(page.formats)},
                                           {"<!--@gallery-->", gallery},
                                           {"<!--@description-->", ScriptJson(description)}});
}

}  // namespace parvix_host
