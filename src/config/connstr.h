#pragma once
// The small part of URL parsing that the connection string needs, with the
// original system's acceptance rules. Error texts never repeat the input: a
// connection string carries a credential.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrow::config {

struct ConnectURL {
  std::string host;       // unescaped host with its ":port", if any
  std::string raw_query;  // the text between '?' and '#', still escaped
};

// Parses "<scheme>://<authority><path>?<query>#<fragment>".
Result<ConnectURL> ParseConnectURL(std::string_view url);

// The first value of `key` in a form-encoded query ("+" is a blank); pairs
// that do not decode are skipped, as is a pair holding a ';'.
std::string QueryGet(std::string_view raw_query, std::string_view key);

}  // namespace ferrow::config
