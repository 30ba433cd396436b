// Holds the other copies of the output formats' facts against the one table (output_formats.h):
// the nginx include's map of Accept to a format class, and the imaging library's own saver rows.
#include "output_formats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "formats/format.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The entries of the nginx include's `map SOURCE TARGET { ... }`, in order: each line's pattern
// (quotes removed) and value.
std::vector<std::pair<std::string, std::string>> ReadMap(const std::string& head) {
  std::ifstream in(PARVIX_NGINX_CONF);
  std::stringstream text;
  text << in.rdbuf();
  const std::string conf = text.str();
  std::vector<std::pair<std::string, std::string>> entries;
  size_t at = conf.find(head);
  if (at == std::string::npos) return entries;
  // The block ends at a line that closes it (a regex may hold braces).
  std::istringstream lines(conf.substr(at, conf.find("\n}", at) - at));
  std::string line;
  std::getline(lines, line);  // the head
  // A pattern (quoted or not), white space, a value (quoted or not), ';'.
  static const std::regex kEntry(R"re(^\s*("[^"]*"|\S+)\s+("[^"]*"|\S+);\s*$)re");
  auto unquote = [](std::string s) { return s.front() == '"' ? s.substr(1, s.size() - 2) : s; };
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kEntry)) entries.emplace_back(unquote(m[1]), unquote(m[2]));
  }
  return entries;
}

// The class nginx gives `accept` as the map `entries` reads: the first regex that matches, else
// the default.
std::string ClassOf(const std::vector<std::pair<std::string, std::string>>& entries,
                    const std::string& accept) {
  for (const auto& [pattern, value] : entries) {
    if (pattern == "default") continue;
    // "~*": a regex matched without regard to case.
    const std::regex re(pattern.substr(2), std::regex::ECMAScript | std::regex::icase);
    if (std::regex_search(accept, re)) return value;
  }
  for (const auto& [pattern, value] : entries) {
    if (pattern == "default") return value;
  }
  return "";
}

// The nginx map names one class per format AUTO needs Accept for, in AUTO's order, by its word in
// lower case; its default ("other") is the format every client takes. Each class's regex admits
// the format's content type, alone or among others, and refuses it with q=0; what nginx tells the
// hosts for a class names that content type first.
TEST(OutputFormats, NginxAcceptClassesFollowTheTable) {
  const auto classes = ReadMap("map $http_accept $parvix_format_class {");
  const auto accepts = ReadMap("map $parvix_format_class $parvix_format_accept {");
  ASSERT_FALSE(classes.empty()) << PARVIX_NGINX_CONF;
  std::vector<std::string> want_order;
  for (int rank = 1; AutoFormat(rank) != nullptr; ++rank) {
    const OUTPUT_FORMAT& format = *AutoFormat(rank);
    want_order.push_back(format.bAutoNeedsAccept ? Lower(format.pszWord) : "other");
  }
  std::vector<std::string> order;
  for (const auto& [pattern, value] : classes) {
    if (pattern != "default") order.push_back(value);
  }
  for (const auto& [pattern, value] : classes) {
    if (pattern == "default") order.push_back(value);
  }
  EXPECT_EQ(order, want_order);

  std::string all_types;
  for (int rank = 1; AutoFormat(rank) != nullptr; ++rank) {
    const OUTPUT_FORMAT& format = *AutoFormat(rank);
    if (!format.bAutoNeedsAccept) continue;
    SCOPED_TRACE(format.pszWord);
    const std::string type = format.pszContentType;
    const std::string klass = Lower(format.pszWord);
    EXPECT_EQ(ClassOf(classes, type), klass);
    EXPECT_EQ(ClassOf(classes, "text/html, " + type + ";q=0.9, */*;q=0.8"), klass);
    EXPECT_NE(ClassOf(classes, type + ";q=0"), klass);
    EXPECT_NE(ClassOf(classes, "image/*"), klass);
    // A format AUTO ranks lower loses to this one where both are named.
    all_types += (all_types.empty() ? "" : ",") + type;
    std::string told;
    for (const auto& [pattern, value] : accepts) {
      if (pattern == klass) told = value;
    }
    EXPECT_EQ(told.substr(0, told.find(',')), type);
  }
  EXPECT_EQ(ClassOf(classes, "*/*"), "other");
  EXPECT_EQ(ClassOf(classes, all_types), Lower(AutoFormat(1)->pszWord));
}

// Every saver of the imaging library has the table's row: the table's suffix chooses that saver,
// and each way the table tells the format's files is one the library's row recognises by.
TEST(OutputFormats, ImagingLibrarySaverRowsFollowTheTable) {
  size_t savers = 0;
  for (const rasterkit::Format& row : rasterkit::Formats()) {
    if (row.saver == nullptr) continue;
    ++savers;
    SCOPED_TRACE(row.name);
    const OUTPUT_FORMAT* format = nullptr;
    for (const OUTPUT_FORMAT& candidate : kOutputFormats) {
      if (rasterkit::OutputFormatForPath((std::string("a") + candidate.pszSuffix).c_str()) ==
          row.saver->format) {
        format = &candidate;
      }
    }
    ASSERT_NE(format, nullptr) << "no table row's suffix chooses the saver";
    bool listed = false;
    for (const char* suffix : row.saver->suffixes) {
      listed = listed || (suffix != nullptr && std::string(suffix) == format->pszSuffix);
    }
    EXPECT_TRUE(listed) << format->pszSuffix;

    // The files the table tells: each magic's parts in place, or an "ftyp" box of each major
    // brand.
    std::vector<std::string> files;
    for (const FORMAT_MAGIC& magic : format->aMagics) {
      if (magic.aParts[0].strBytes.empty()) continue;
      std::string file(16, '\0');
      for (const FORMAT_MAGIC_PART& part : magic.aParts) {
        file.replace(part.nOffset, part.strBytes.size(), part.strBytes);
      }
      files.push_back(file);
    }
    for (std::string_view brand : format->aMajorBrands) {
      if (!brand.empty())
        files.push_back(std::string("\0\0\0\x10"
                                    "ftyp",
                                    8) +
                        std::string(brand) + std::string(4, '\0'));
    }
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
      EXPECT_EQ(FindOutputFormatOfFile(file), format) << file;
      bool recognised = false;
      for (const rasterkit::Magic& magic : row.magics) {
        if (magic.bytes == nullptr) continue;
        const std::string bytes = magic.bytes;
        recognised = recognised || file.compare(magic.offset, bytes.size(), bytes) == 0;
      }
      EXPECT_TRUE(recognised) << "the library's row does not know " << file.substr(0, 12);
    }
  }
  EXPECT_EQ(savers, kOutputFormatCount);
}

// Every format the imaging library reads or writes is among the input suffixes the page lists.
TEST(OutputFormats, InputSuffixesCoverEveryFormatTheLibraryReads) {
  auto listed = [](std::string_view suffix) {
    for (std::string_view input : kInputSuffixes) {
      if (input == suffix) return true;
    }
    return false;
  };
  for (const rasterkit::Format& row : rasterkit::Formats()) {
    SCOPED_TRACE(row.name);
    if (row.codec != nullptr) {
      EXPECT_TRUE(listed(std::string(".") + row.name));
    }
    if (row.saver == nullptr) continue;
    for (const char* suffix : row.saver->suffixes) {
      if (suffix != nullptr) {
        EXPECT_TRUE(listed(suffix)) << suffix;
      }
    }
  }
  for (const OUTPUT_FORMAT& format : kOutputFormats) EXPECT_TRUE(listed(format.pszSuffix));
}

}  // namespace
