// Holds the other copies of the output formats' facts against the one table (output_formats.h):
// the nginx include's map of Accept to a format class, and the imaging library's own saver rows.
#include "output_formats.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "accept_cases.h"
#include "accept_format.h"
#include "formats/format.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The entries of the nginx include's `map SOURCE TARGET { ... }`, in order: each entry's pattern
// and value as nginx reads them (tokens split by white space, quoted ones with nginx's escapes,
// which may span lines; '#' comments outside quotes; ';' ends an entry).
std::vector<std::pair<std::string, std::string>> ReadMap(const std::string& head) {
  std::ifstream in(PARVIX_NGINX_CONF);
  std::stringstream text;
  text << in.rdbuf();
  const std::string conf = text.str();
  std::vector<std::pair<std::string, std::string>> entries;
  size_t at = conf.find(head);
  if (at == std::string::npos) return entries;
  std::vector<std::string> tokens;
  for (at += head.size(); at < conf.size();) {
    const char c = conf[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (c == '#') {
      at = conf.find('\n', at);
    } else if (c == '}') {
      break;
    } else if (c == ';') {
      if (tokens.size() == 2) entries.emplace_back(tokens[0], tokens[1]);
      tokens.clear();
      ++at;
    } else if (c == '"' || c == '\'') {
      std::string token;
      for (++at; at < conf.size() && conf[at] != c; ++at) {
        // nginx's escapes in a quoted token; any other backslash stays as it is.
        if (conf[at] == '\\' && at + 1 < conf.size()) {
          const char next = conf[at + 1];
          const char unescaped = next == 't'   ? '\t'
                                 : next == 'r' ? '\r'
                                 : next == 'n' ? '\n'
                                               : next;
          if (next != '\0' && std::strchr("\"'\\trn", next) != nullptr) {
            token += unescaped;
            ++at;
            continue;
          }
        }
        token += conf[at];
      }
      ++at;  // the closing quote
      tokens.push_back(token);
    } else {
      const size_t token_end = conf.find_first_of(" \t\r\n;", at);
      tokens.push_back(conf.substr(at, token_end - at));
      at = token_end;
    }
  }
  return entries;
}

// The class nginx gives `accept` as the map `entries` reads: the value of the first regex that
// matches (PCRE2, as Debian's nginx links; "~*" without regard to case), else the default.
std::string ClassOf(const std::vector<std::pair<std::string, std::string>>& entries,
                    const std::string& accept) {
  std::string fallback;
  for (const auto& [pattern, value] : entries) {
    if (pattern == "default") {
      fallback = value;
      continue;
    }
    if (pattern.empty() || pattern[0] != '~') {
      ADD_FAILURE() << "not a regex: " << pattern;
      continue;
    }
    const bool caseless = pattern.compare(0, 2, "~*") == 0;
    const std::string source = pattern.substr(caseless ? 2 : 1);
    int error = 0;
    PCRE2_SIZE error_at = 0;
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> re(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                      caseless ? PCRE2_CASELESS : 0, &error, &error_at, nullptr),
        &pcre2_code_free);
    if (!re) {
      ADD_FAILURE() << "the regex does not compile at " << error_at << ": " << source;
      continue;
    }
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(re.get(), nullptr), &pcre2_match_data_free);
    const int rc = pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(accept.data()), accept.size(),
                               0, 0, match.get(), nullptr);
    if (rc >= 0) return value;
    // nginx would log the failure and leave the class empty.
    if (rc != PCRE2_ERROR_NOMATCH) return "error " + std::to_string(rc);
  }
  return fallback;
}

// The formats AUTO needs an Accept header for, in AUTO's order.
std::vector<const OUTPUT_FORMAT*> AcceptFormats() {
  std::vector<const OUTPUT_FORMAT*> formats;
  for (int rank = 1; AutoFormat(rank) != nullptr; ++rank) {
    if (AutoFormat(rank)->bAutoNeedsAccept) formats.push_back(AutoFormat(rank));
  }
  return formats;
}

// The class of a client whose Accept admits the formats `admitted` (one flag per AcceptFormats
// entry): their words in lower case joined by '-', or "other" where it admits none.
std::string ClassName(const std::vector<bool>& admitted) {
  std::string name;
  const auto formats = AcceptFormats();
  for (size_t i = 0; i < formats.size(); ++i) {
    if (!admitted[i]) continue;
    if (!name.empty()) name += '-';
    name += Lower(formats[i]->pszWord);
  }
  return name.empty() ? "other" : name;
}

// The class the host's Accept reader gives `accept`.
std::string HostClassOf(const std::string& accept) {
  const ACCEPTED_IMAGES accepted = ReadAcceptHeader(accept);
  std::vector<bool> admitted;
  for (const OUTPUT_FORMAT* format : AcceptFormats()) {
    admitted.push_back(Admits(accepted.Of(*format)));
  }
  return ClassName(admitted);
}

// The include's maps: one per format AUTO needs Accept for (1 where the header admits it), and
// the class made of their values in AUTO's order.
struct NGINX_CLASSES {
  std::vector<std::vector<std::pair<std::string, std::string>>> admits;
  std::vector<std::pair<std::string, std::string>> classes;
  std::vector<std::pair<std::string, std::string>> accepts;

  NGINX_CLASSES() {
    std::string source;
    for (const OUTPUT_FORMAT* format : AcceptFormats()) {
      std::string variable = "$parvix_accepts_";
      variable += Lower(format->pszWord);
      admits.push_back(ReadMap("map $http_accept " + variable + " {"));
      source += variable;
    }
    classes = ReadMap("map \"" + source + "\" $parvix_format_class {");
    accepts = ReadMap("map $parvix_format_class $parvix_format_accept {");
  }

  // The class nginx gives `accept`.
  std::string ClassOfHeader(const std::string& accept) const {
    std::string flags;
    for (const auto& entries : admits) flags += ClassOf(entries, accept);
    return LookUp(classes, flags);
  }

  // The value of the plain (not regex) map `entries` for `key`, else its default.
  static std::string LookUp(const std::vector<std::pair<std::string, std::string>>& entries,
                            const std::string& key) {
    std::string fallback;
    for (const auto& [pattern, value] : entries) {
      if (pattern == key) return value;
      if (pattern == "default") fallback = value;
    }
    return fallback;
  }
};

// The include has a map for each format AUTO needs Accept for: its content type alone or among
// others is admitted, and refused with q=0 or named only by image/*. Every set of those formats
// is a class of its own, and what nginx tells the hosts for a class is read by the hosts' Accept
// reader as that same class.
TEST(OutputFormats, NginxAcceptClassesFollowTheTable) {
  const NGINX_CLASSES nginx;
  const auto formats = AcceptFormats();
  ASSERT_EQ(nginx.admits.size(), formats.size());
  for (size_t i = 0; i < formats.size(); ++i) {
    SCOPED_TRACE(formats[i]->pszWord);
    const auto& entries = nginx.admits[i];
    ASSERT_FALSE(entries.empty()) << PARVIX_NGINX_CONF;
    const std::string type = formats[i]->pszContentType;
    EXPECT_EQ(ClassOf(entries, type), "1");
    EXPECT_EQ(ClassOf(entries, "text/html, " + type + ";q=0.9, */*;q=0.8"), "1");
    EXPECT_EQ(ClassOf(entries, type + ";q=0"), "0");
    EXPECT_EQ(ClassOf(entries, "image/*"), "0");
  }
  ASSERT_FALSE(nginx.classes.empty()) << PARVIX_NGINX_CONF;
  for (unsigned set = 0; set < (1u << formats.size()); ++set) {
    std::vector<bool> admitted;
    std::string flags;
    for (size_t i = 0; i < formats.size(); ++i) {
      admitted.push_back((set >> (formats.size() - 1 - i) & 1) != 0);
      flags += admitted.back() ? "1" : "0";
    }
    const std::string klass = ClassName(admitted);
    SCOPED_TRACE(klass);
    EXPECT_EQ(NGINX_CLASSES::LookUp(nginx.classes, flags), klass);
    const std::string told = NGINX_CLASSES::LookUp(nginx.accepts, klass);
    EXPECT_FALSE(told.empty());
    EXPECT_EQ(HostClassOf(told), klass) << told;
  }
}

// nginx caches an AUTO answer under the class its maps give, and tells the hosts that class's
// Accept: where the maps and the host's own reading differ, a client is sent a format it refused,
// or one it does not take. Every header of the Accept reader's table gets the host's class.
TEST(OutputFormats, NginxAcceptClassIsTheHostsChoiceForEveryHeaderOfTheReadersTable) {
  const NGINX_CLASSES nginx;
  for (const accept_cases::AcceptCase& c : accept_cases::AllAcceptCases()) {
    EXPECT_EQ(nginx.ClassOfHeader(c.header), HostClassOf(c.header))
        << c.what << ": " << c.header.substr(0, 80);
  }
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
