/*
 * Decides whether a URL or DevTools command from a mission is refused; an empty Status means it is
 * allowed. A URL is first trimmed and stripped as the browser's parser would. Its scheme is then
 * read in lower case. file:, the browser's own schemes, and about: pages other than blank and
 * srcdoc are refused. view-source: and filesystem: are unwrapped and their inner URL is checked
 * again. For a command, the methods that hand files by path are refused, and nested target
 * messages are parsed and checked as commands. Every string in the parameters then goes through
 * the URL check.
 */
#include "browser/url_policy.h"

#include <array>

#include "base/gotext.h"
#include "base/text.h"
#include "browser/cdp.h"

namespace ferrow::browser {

namespace {

// How deep messages inside messages (Target.sendMessageToTarget) are looked
// into; a deeper one is refused.
constexpr int kMaxNestedMessages = 8;
// The longest part of a refused URL an error shows.
constexpr size_t kShownURL = 200;

// The URL as the browser's parser takes it: C0 controls and spaces around it
// and every tab and line break inside it go.
std::string Normalized(std::string_view url) {
  // Every byte up to 0x20 counts as unsigned, so C0 controls and space are trimmed; bytes from
  // 0x80 stay. Example: " \tfile:/x\n" becomes "file:/x".
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!url.empty() && edge(url.front())) url.remove_prefix(1);
  while (!url.empty() && edge(url.back())) url.remove_suffix(1);
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

bool SchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of `url` in lower case, "" when it has none.
std::string Scheme(std::string_view url) {
  size_t colon = url.find(':');
  // A missing colon, a colon at the start, or any non-scheme character before the colon means no
  // scheme. So "a b:c" and "./x:y" are never refused.
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(url[i], i == 0)) return "";
  }
  return text::ToLower(url.substr(0, colon));
}

Status Check(const std::string& url, int depth) {
  std::string scheme = Scheme(url);
  if (scheme.empty()) return {};
  auto refuse = [&](std::string_view why) {
    std::string_view shown = text::CutUTF8(url, kShownURL);
    return Failf("{}{} is refused: {}", gotext::Quote(shown), text::CutMark(url, shown), why);
  };
  if (scheme == "file") return refuse("a mission's page reads no file of the machine");
  static constexpr std::array<std::string_view, 4> kOwnPages = {"chrome", "chrome-untrusted", "devtools",
                                                                "chrome-search"};
  for (auto own : kOwnPages) {
    if (scheme == own) return refuse("the browser's own pages serve every mission");
  }
  if (scheme == "about") {
    // The page name starts at 6, after "about" and its colon, and ends at the first '?' or '#'. So
    // "about:Blank#top" reads as "blank" and passes.
    std::string rest = text::ToLower(url.substr(6));
    std::string page = rest.substr(0, rest.find_first_of("?#"));
    if (page != "blank" && page != "srcdoc") return refuse("the browser's own pages serve every mission");
    return {};
  }
  // These show the URL they wrap.
  if (scheme == "view-source" || scheme == "filesystem") {
    // Each wrapper adds one level: "view-source:view-source:file:/x" recurses twice before file:
    // is refused.
    if (depth >= kMaxNestedMessages) return refuse("it wraps too many URLs");
    return Check(url.substr(scheme.size() + 1), depth + 1);
  }
  return {};
}

Status CheckValue(const json& v);

Status CheckNested(std::string_view method, const json& params, int depth) {
  if (method == "DOM.setFileInputFiles") {
    return Failf("{} is refused: a mission's page is given no file by path", method);
  }
  if (method == "Input.dispatchDragEvent") {
    const json* data = jsonx::Find(params, "data");
    const json* files = data != nullptr && data->is_object() ? jsonx::Find(*data, "files") : nullptr;
    // Any files value other than an empty array is refused, null included.
    if (files != nullptr && !(files->is_array() && files->empty())) {
      return Failf("{} is refused: a mission's page is given no file by path", method);
    }
  }
  if (method == "Target.sendMessageToTarget") {
    if (const std::string* inner = params.is_object() ? jsonx::FindString(params, "message") : nullptr) {
      // Depth is checked before parsing, and the outer command is depth 0. An inner message that
      // does not parse to an object is not checked as a command, but its text still reaches the
      // value check.
      if (depth >= kMaxNestedMessages) return Failf("{} refused: messages inside messages nest too deep", method);
      auto m = ParseMessage(*inner);
      if (m && m->is_object()) {
        const json* p = jsonx::Find(*m, "params");
        // A missing params becomes null, which the value check passes.
        if (auto st = CheckNested(StringField(*m, "method"), p != nullptr ? *p : json(), depth + 1); !st) return st;
      }
    }
  }
  return CheckValue(params);
}

Status CheckValue(const json& v) {
  if (v.is_string()) return Check(Normalized(v.get_ref<const std::string&>()), 0);
  // The parser that made `v` bounds its depth already.
  if (v.is_object() || v.is_array()) {
    // Iterating an object visits only its values, so keys are not checked; numbers, booleans and
    // null pass.
    for (const auto& item : v) {
      if (auto st = CheckValue(item); !st) return st;
    }
  }
  return {};
}

}  // namespace

Status CheckMissionURL(std::string_view url) { return Check(Normalized(url), 0); }

Status CheckMissionCommand(std::string_view method, const json& params) { return CheckNested(method, params, 0); }

}  // namespace ferrow::browser
