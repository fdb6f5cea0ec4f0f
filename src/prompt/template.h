#pragma once
// A small text-template engine in the syntax of the original system's
// templates: "{{.Field}}", "{{if}}/{{else if}}/{{else}}/{{end}}",
// "{{range}}/{{else}}/{{end}}", "{{with}}", "{{/* comments */}}", literals, and
// "{{-" / "-}}" trimming of the white space beside an action.
//
// Not supported (refused at parse time with a clear error): variables,
// pipelines, functions, define/template/block.
//
// --- Interface ---
//   Template::Parse(name, text)   the parsed template or "template: <name>:<line>: <why>"
//   t.Execute(data)               the rendered text or "template: <name>:<line>:<col>: executing ..."

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ferrow::prompt {

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// A template datum. A map is either a free map (a missing key gives no value)
// or a record named `type_name` (a missing field is an execution error).
struct Value {
  std::variant<std::monostate, std::string, int64_t, bool, List, Map> v;
  std::string type_name;  // set for records

  Value() = default;
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(bool b) : v(b) {}
  Value(List l) : v(std::move(l)) {}
  Value(Map m) : v(std::move(m)) {}
  static Value Record(std::string type, Map fields) {
    Value r(std::move(fields));
    r.type_name = std::move(type);
    return r;
  }
};

class Template {
 public:
  struct Node;
  static Result<Template> Parse(std::string_view name, std::string_view text);
  Result<std::string> Execute(const Value& data) const;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<std::shared_ptr<Node>>> root_;
};

}  // namespace ferrow::prompt
