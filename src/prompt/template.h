#pragma once
// The template engine of custom prompts: the language of the original
// system's templates in full, rendered as its engine renders it.
//
// Text outside "{{" "}}" is copied; actions hold pipelines of commands
// ("{{.Field}}", "{{printf "%d" .N | html}}", "{{(len .L)}}"), variables
// ("$x := ...", "$x = ...", "$"), control actions ("if"/"else if"/"else",
// "range" with "break"/"continue" and "else", "with"), template definitions
// and calls ("define", "template", "block"), comments, "{{-"/"-}}" trimming,
// and the built-in functions and, or, not, len, index, slice, print, printf,
// println, html, js, urlquery, call, eq, ne, lt, le, gt, ge. A map ranges in
// sorted key order. Numbers follow the original language's literal syntax
// (0x1F, 0o17, 1_000, 1e3, 'a', 2i).
//
// Data are values of the original language's dynamic type (Value, prompt/goprint.h):
// maps with text keys and lists hold their elements in interface slots;
// records (McpServerStatus) and typed lists hold them as they are.
//
// --- Interface ---
//   Template::Parse(name, text)   the parsed template or "template: <name>:<line>: <why>"
//   t.Execute(data)               the rendered text or "template: <name>:<line>:<col>: executing ..."
// A parsed Template is immutable: it may be executed from several threads.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "prompt/goprint.h"

namespace ferrow::prompt {

namespace tree {
struct Tree;
}

class Template {
 public:
  static Result<Template> Parse(std::string_view name, std::string_view text);
  Result<std::string> Execute(const Value& data) const;

 private:
  std::string name_;
  std::shared_ptr<const std::map<std::string, std::shared_ptr<tree::Tree>, std::less<>>> set_;
};

}  // namespace ferrow::prompt
