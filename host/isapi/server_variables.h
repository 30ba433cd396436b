// The server variables an extension reads through GetServerVariable.
#pragma once

#include <string>

#include "isapi/extension.h"

namespace parvix_host {

// Sets *value to the server variable `name` of `request` (REQUEST_METHOD, QUERY_STRING,
// PATH_INFO, CONTENT_TYPE, CONTENT_LENGTH, REMOTE_ADDR, REMOTE_HOST, SERVER_PROTOCOL,
// SERVER_SOFTWARE, ALL_HTTP, or HTTP_<NAME> for the header fields named so, several joined with
// ", "). False, *value untouched or partly set, for a name the request has no value for.
bool ServerVariable(const ExtensionRequest& request, const char* name, std::string* value);

}  // namespace parvix_host
