#pragma once
// Content types of files: by extension (a built-in table of common web
// types, extended by the system's /etc/mime.types) and by content (the
// WHATWG MIME Sniffing rules over the first 512 bytes).

#include <string>
#include <string_view>

namespace ferrow::skills {

// ".png" -> "image/png"; empty when no table knows the extension. Matched as
// given, then in lower case.
std::string TypeByExtension(std::string_view ext);
// Never empty: falls back to "text/plain; charset=utf-8" for text and
// "application/octet-stream" for anything else.
std::string DetectContentType(std::string_view data);
// The extension of a path: from the last "." after the last "/", dot
// included; empty when the last element has none.
std::string PathExt(std::string_view path);
// The type of a file to upload: by extension, else by content, with any
// parameter dropped ("text/html; charset=utf-8" -> "text/html").
std::string ContentTypeFor(std::string_view path, std::string_view data);

}  // namespace ferrow::skills
