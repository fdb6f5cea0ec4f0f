#pragma once
// Addresses as they may appear in the log: without user-info and without the
// `token` query parameter.

#include <string>
#include <string_view>

namespace ferrow::net {

std::string RedactURL(std::string_view url);

}  // namespace ferrow::net
