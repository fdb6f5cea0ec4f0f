#pragma once
// The original language's fmt printer over dynamic values, for the template
// engine of the mission prompt: Sprint, Sprintln and Sprintf with that
// language's verbs, flags and in-line error forms.

#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ferrow::prompt {

// `Value` is a value of the original language's empty interface type: nil, a
// bool, an int, a float64, a complex128, a string, a list, a map with text
// keys or a record (struct). Lists and maps without a type name are
// "[]interface {}" and "map[string]interface {}": their elements sit in
// interface slots, where a nil element is a nil interface. A typed list
// ("[]main.T") holds records of that type; record fields keep their order.

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using Fields = std::vector<std::pair<std::string, Value>>;

struct Value {
  using Complex = std::complex<double>;
  std::variant<std::monostate, bool, int64_t, double, Complex, std::string, List, Map, Fields> v;
  std::string type_name;  // records: "main.T"; typed lists: "[]main.T"; empty: the default type

  Value() = default;
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  Value(Complex c) : v(c) {}
  Value(List l) : v(std::move(l)) {}
  Value(Map m) : v(std::move(m)) {}
  static Value Record(std::string type, Fields fields) {
    Value r;
    r.v = std::move(fields);
    r.type_name = std::move(type);
    return r;
  }
  static Value TypedList(std::string type, List items) {
    Value r(std::move(items));
    r.type_name = std::move(type);
    return r;
  }

  bool IsNil() const { return std::holds_alternative<std::monostate>(v); }
  // The type's name as %T prints it ("int", "[]interface {}", "<nil>").
  std::string TypeName() const;
  // Whether the elements of this list or map sit in interface slots.
  bool BoxesElements() const { return type_name.empty(); }
};

// The formatter takes its operands by pointer; a nil operand is a Value
// holding nothing.
using Args = std::vector<const Value*>;

// fmt.Sprint: operands in their plain form, a blank between two operands when
// neither is a text.
std::string Sprint(const Args& args);
// fmt.Sprintln: operands separated by blanks, then a line end.
std::string Sprintln(const Args& args);
// fmt.Sprintf with the verbs, flags, widths, precisions and argument indexes
// of the original language, and its in-line error forms ("%!d(string=x)",
// "%!d(MISSING)", "%!(EXTRA int=1)").
std::string Sprintf(std::string_view format, const Args& args);

}  // namespace ferrow::prompt
