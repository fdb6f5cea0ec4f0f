#pragma once
// The syntax check of Go source that patch and search_replace report after
// a write: the tree-sitter Go grammar of the symbol extractor module parses
// the text, so the check needs no Go toolchain on the machine.
//
// --- Interface ---
//   GoSyntaxError(ctx, code, shown)
//     nullopt when `code` parses; else "<shown>:<line>:<column>: <what>",
//     followed by " (and N more errors)" when there are several. An error
//     when the check could not run (no extractor module, a module that
//     fails); the caller then says so rather than reporting a pass.
//   DescribeGoToken(code, at)
//     the token that begins at or after byte `at`, as Go's parser names the
//     token it found ('}', 'EOF', newline, an identifier as itself), and
//     where it begins.
//
// Thread-safety: any number of calls at once.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ferrow::skills {

Result<std::optional<std::string>> GoSyntaxError(const Context& ctx, const std::string& code, std::string_view shown);

struct GoToken {
  std::string text;  // as it is named in a message
  size_t offset = 0;  // where it begins
};
GoToken DescribeGoToken(std::string_view code, size_t at);

}  // namespace ferrow::skills
