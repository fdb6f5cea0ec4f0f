#pragma once
// Standard base64 (RFC 4648 alphabet, with padding).

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrow::base64 {

std::string Encode(std::string_view data);
// Refuses characters outside the alphabet, bad padding and a bad length
// ("illegal base64 data at input byte N").
Result<std::string> Decode(std::string_view text);

}  // namespace ferrow::base64
