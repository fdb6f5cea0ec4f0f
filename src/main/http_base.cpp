#include <string>

#include "compose.h"

namespace ferrow::app {

namespace {
void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}
}  // namespace

std::string deriveHTTPBaseURL(const std::string& server_url) {
  if (server_url.empty()) return "";
  std::string s = server_url;
  ReplaceFirst(s, "wss://", "https://");
  ReplaceFirst(s, "ws://", "http://");
  for (std::string_view cut : {"/ws/runner", "/ws/mission"}) {
    // Only a cut after the first character: an address that is nothing but
    // the path keeps it.
    if (auto at = s.find(cut); at != std::string::npos && at > 0) s.resize(at);
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace ferrow::app
