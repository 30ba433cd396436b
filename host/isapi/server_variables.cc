// The server variables an extension reads through GetServerVariable: the request's own, the
// host's, and the request's header fields as HTTP_<NAME> and ALL_HTTP.
#include "isapi/server_variables.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "net/pages.h"

namespace parvix_host {
namespace {

// Server variables named after a request header field carry this before the field's name.
constexpr char kHttpPrefix[] = "HTTP_";
constexpr size_t kHttpPrefixLength = sizeof kHttpPrefix - 1;

// A header field's name as its server variable spells it: upper case, '-' as '_'.
std::string VariableName(const std::string& field) {
  std::string name = field;
  for (char& c : name)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The value of the fields whose variable name (without "HTTP_") is `name`, several joined with
// ", " in arrival order as HTTP allows for a list; false when the request has none of them.
bool HeaderVariable(const HeaderFields& headers, const char* name, std::string* value) {
  std::string wanted = name;  // any case, but '_' only: "HTTP_X-A" names no field
  for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bool found = false;
  for (const auto& [field, field_value] : headers) {
    if (VariableName(field) != wanted) continue;
    if (found) *value += ", ";
    *value += field_value;
    found = true;
  }
  return found;
}

// ALL_HTTP: "HTTP_<NAME>:value" and a line end for each field name, in order of first arrival,
// with the value HeaderVariable gives.
std::string AllHttp(const HeaderFields& headers) {
  std::string all;
  std::vector<std::string> seen;
  for (const auto& field : headers) {
    std::string name = VariableName(field.first);
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    std::string value;
    HeaderVariable(headers, name.c_str(), &value);
    all += kHttpPrefix + name + ":" + value + "\n";
    seen.push_back(std::move(name));
  }
  return all;
}

}  // namespace

bool ServerVariable(const ExtensionRequest& r, const char* name, std::string* value) {
  if (std::strcmp(name, "REQUEST_METHOD") == 0) {
    *value = r.method;
  } else if (std::strcmp(name, "QUERY_STRING") == 0) {
    *value = r.query;
  } else if (std::strcmp(name, "PATH_INFO") == 0) {
    *value = r.path_info;
  } else if (std::strcmp(name, "CONTENT_TYPE") == 0) {
    *value = r.content_type;
  } else if (std::strcmp(name, "CONTENT_LENGTH") == 0) {
    *value = std::to_string(r.declared_bytes);
  } else if (std::strcmp(name, "REMOTE_ADDR") == 0 || std::strcmp(name, "REMOTE_HOST") == 0) {
    *value = r.client;
  } else if (std::strcmp(name, "SERVER_PROTOCOL") == 0) {
    *value = "HTTP/1.1";
  } else if (std::strcmp(name, "SERVER_SOFTWARE") == 0) {
    *value = kServerName;
  } else if (std::strcmp(name, "ALL_HTTP") == 0) {
    *value = AllHttp(r.headers);
  } else {
    return std::strncmp(name, kHttpPrefix, kHttpPrefixLength) == 0 &&
           HeaderVariable(r.headers, name + kHttpPrefixLength, value);
  }
  return true;
}

}  // namespace parvix_host
