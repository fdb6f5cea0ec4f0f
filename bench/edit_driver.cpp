// One edit per process, for bench/edit_compare.sh to time beside its
// reference tools:
//   edit_driver patch <diff-file>                     the patch skill on the diff
//   edit_driver search_replace <file> <search> <rep>  the search_replace skill
//   edit_driver rewrite <file> <search> <rep>         the floor: read, find, replace once, write
//   edit_driver request <skill> <args.json> <text>    one request of patch or search_replace;
//                                                     succeeds when the answer holds <text>
// Exit status 0 only when the edit succeeded.

#include <cstdio>
#include <string>

#include "base/fs.h"
#include "skills/patch.h"
#include "skills/search_replace.h"

using namespace ferrow;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "edit_driver: %s\n", why.c_str());
  return 1;
}

int runSkill(skills::Skill& s, const json& args, std::string_view okMark) {
  auto r = s.Execute(Context(), args);
  if (!r) return fail(r.error().message());
  const std::string& text = (*r)[0].Text;
  if (text.find(okMark) == std::string::npos) return fail(text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: edit_driver patch <diff> | search_replace|rewrite <file> <search> <replace>");
  std::string mode = argv[1];
  if (mode == "patch") {
    auto diff = fs::ReadFile(argv[2]);
    if (!diff) return fail(diff.error().message());
    auto s = skills::NewPatchSkill(log::Logger());
    return runSkill(*s, json{{"patch_content", *diff}}, "✅ Patch applied successfully");
  }
  if (argc < 5) return fail("missing arguments");
  if (mode == "request") {
    auto args = fs::ReadFile(argv[3]);
    if (!args) return fail(args.error().message());
    std::shared_ptr<skills::Skill> s = std::string_view(argv[2]) == "patch"
                                           ? skills::NewPatchSkill(log::Logger())
                                           : skills::NewSearchReplaceSkill(log::Logger());
    return runSkill(*s, json::parse(*args), argv[4]);
  }
  if (mode == "search_replace") {
    auto s = skills::NewSearchReplaceSkill(log::Logger());
    return runSkill(*s, json{{"file", argv[2]}, {"search", argv[3]}, {"replace", argv[4]}},
                    "✅ Operation completed successfully");
  }
  if (mode == "rewrite") {
    auto content = fs::ReadFile(argv[2]);
    if (!content) return fail(content.error().message());
    std::string search = argv[3];
    size_t at = content->find(search);
    if (at == std::string::npos) return fail("not found");
    std::string out;
    out.reserve(content->size() + 64);
    out.append(*content, 0, at).append(argv[4]).append(*content, at + search.size());
    if (auto st = fs::WriteFile(argv[2], out, 0644); !st) return fail(st.error().message());
    return 0;
  }
  return fail("unknown mode " + mode);
}
