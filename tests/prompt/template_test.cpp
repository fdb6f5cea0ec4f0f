// The template engine against the original engine itself: every case of the
// table is rendered by Go's text/template (tests/prompt/gorender, built here
// with the installed Go toolchain) and by ours, on the same data, and the
// texts (or the error texts) must agree.
#include "prompt/template.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "base/fs.h"
#include "prompt/mission.h"
#include "prompt/template_tree.h"
#include "support/interop.h"
#include "support/temp_dir.h"

namespace ferrow::prompt {
namespace {

using nlohmann::json;

// The data of every case, as the prompt data is built: integral numbers are
// ints, "MCPServers" a list of main.McpServerStatus records.
const char* kData = R"({
  "X": "x", "Empty": "", "T": true, "F": false, "N": 42, "Neg": -7, "Zero": 0, "Fl": 1.5, "Big": 1000000.0,
  "Tiny": 0.000012, "L": [1, "a", null, true], "S": ["b", "a", "c"], "Nums": [3, 1, 2], "None": [],
  "M": {"b": 2, "a": 1, "c": {"d": "deep"}}, "EmptyM": {}, "Null": null,
  "Html": "<a href=\"x\">'&'</a>", "U": "héllo wörld", "Sub": {"Y": "y", "Z": [1, 2]},
  "Hostname": "box", "WorkingDir": "/w", "OS": "linux", "Arch": "amd64", "User": "u", "MissionID": "m-1",
  "EnableWorktree": true, "TunnelURL": "https://t.example",
  "MCPServers": [{"Name": "fs", "Command": "npx fs", "Status": "connected", "ToolCount": 3},
                 {"Name": "gh", "Command": "gh-mcp", "Status": "failed: boom", "ToolCount": 0}]
})";

// Builds the engine's Value from parsed JSON so both engines see the same data. Every integer
// becomes int64 and objects become Maps. Only at the top level (top is true there and false in
// every recursive call) is "MCPServers" turned into typed records, so %T and %v print struct forms
// like Go's main.McpServerStatus.
Value FromJSON(const json& j, bool top = false) {
  switch (j.type()) {
    case json::value_t::null: return Value();
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return Value(j.get<int64_t>());
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array: {
      List l;
      for (const auto& e : j) l.push_back(FromJSON(e));
      return Value(std::move(l));
    }
    default: {
      Map m;
      for (const auto& [k, v] : j.items()) {
        if (top && k == "MCPServers") {
          List servers;
          for (const auto& s : v) {
            // Field order here is the order the records print in, for example with %v or %+v.
            servers.push_back(Value::Record("main.McpServerStatus",
                                            Fields{{"Name", s["Name"].get<std::string>()},
                                                   {"Command", s["Command"].get<std::string>()},
                                                   {"Status", s["Status"].get<std::string>()},
                                                   {"ToolCount", s["ToolCount"].get<int64_t>()}}));
          }
          // The list carries its Go type name so that printf "%T" prints []main.McpServerStatus.
          m.emplace(k, Value::TypedList("[]main.McpServerStatus", std::move(servers)));
          continue;
        }
        m.emplace(k, FromJSON(v));
      }
      return Value(std::move(m));
    }
  }
}

// What one engine made of one template.
struct Outcome {
  // At most one of the two error fields is set; out is left empty when either is.
  std::string out;
  std::string parse_error;
  std::string exec_error;
};

// Runs the original engine on `cases`; nullopt (with `why`) when the Go
// toolchain is not there.
std::optional<std::vector<Outcome>> RenderWithGo(const std::vector<std::string>& cases, const std::string& dir,
                                                 std::string* why) {
  // `command -v go` exits non-zero when go is not on PATH; the caller then skips instead of
  // failing.
  auto which = testing::RunProgram({"sh", "-c", "command -v go"}, dir);
  if (which.exit_code != 0) {
    *why = "the Go toolchain (golang-go) is not installed";
    return std::nullopt;
  }
  std::string src = testing::InteropDir() + "/../prompt/gorender/main.go";
  // Runs go through env with a cache and GOPATH inside the test directory. GOPROXY=off and
  // GOTOOLCHAIN=local keep the build from fetching modules or toolchains over the network.
  std::vector<std::string> env = {"env", "GOCACHE=" + dir + "/gocache", "GOPATH=" + dir + "/gopath",
                                  "GOFLAGS=-mod=mod", "GOPROXY=off", "GO111MODULE=auto", "GOTOOLCHAIN=local"};
  auto build = env;
  build.insert(build.end(), {"go", "build", "-o", dir + "/gorender", src});
  auto b = testing::RunProgram(build, dir);
  EXPECT_EQ(b.exit_code, 0) << b.err;
  if (b.exit_code != 0) {
    *why = "go build failed";
    return std::nullopt;
  }
  // All cases go to one run of the Go program with the same data. It answers with a JSON array in
  // case order whose entries may leave out empty fields, hence value() with "" below.
  json in = {{"data", json::parse(kData)}, {"cases", cases}};
  EXPECT_TRUE(fs::WriteFile(dir + "/in.json", in.dump(), 0644));
  auto r = testing::RunProgram({dir + "/gorender", dir + "/in.json"}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Outcome> outs;
  for (const auto& o : json::parse(r.out)) {
    outs.push_back({o.value("out", ""), o.value("parse_error", ""), o.value("exec_error", "")});
  }
  return outs;
}

// Mirrors the Go program's split: a parse failure fills parse_error, an execution failure fills
// exec_error, and output is kept only on success.
Outcome RenderWithOurs(const std::string& tmpl, const Value& data) {
  auto t = Template::Parse(kTemplateName, tmpl);
  if (!t) return {"", t.error().message(), ""};
  auto out = t->Execute(data);
  if (!out) return {"", "", out.error().message()};
  return {*out, "", ""};
}

// How closely a case must agree with the original engine.
enum class Agree {
  kExactly,
  // Both fail the same way (parse or execution), with texts that differ for a
  // documented reason (our limits are lower than the original's).
  kErrorKind,
};

// One template of the table and how strictly its outcome must match Go's.
struct Case {
  std::string tmpl;
  Agree agree = Agree::kExactly;
};

// Wraps inner in depth copies of open and close, for example Nested(2, "(", "1", ")") gives
// "((1))".
std::string Nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

std::vector<Case> Cases() {
  // Entries default to kExactly, so the exact error texts must match Go's. The only kErrorKind
  // entry is the self-recursive template, whose error names this engine's depth limit.
  std::vector<Case> c = {
      // Text, fields, printing of every kind of value.
      {"plain text, no actions"},
      {"{{.X}}{{.N}}{{.T}}{{.F}}{{.Fl}}{{.Big}}{{.Tiny}}{{.Neg}}{{.Zero}}"},
      {"{{.Missing}} {{.Missing.Deeper}} {{.M.c.d}} {{.Sub.Y}} {{.Null}}"},
      {"{{.}}"},
      {"{{.L}} {{.M}} {{.None}} {{.EmptyM}} {{.S}} {{.MCPServers}}"},
      {"{{.X.Y}}"},
      {"{{.Null.X}}"},
      {"{{.MCPServers.X}}"},
      {"ok\n  {{range .MCPServers}}{{.Nope}}{{end}}"},
      {"{{range .MCPServers}}{{.Name}}={{.ToolCount}} [{{.Status}}] {{.Command}};{{end}}"},
      {"{{with index .MCPServers 0}}{{.Name.X}}{{end}}"},
      {"{{.X 1}}"},
      {"{{range .MCPServers}}{{.Name 1}}{{end}}"},
      {"{{.U}} {{.Html}}"},
      // Trimming and comments.
      {"a \n\t {{- .X -}} \n b"},
      {"a {{-3}} b {{- 4 -}} c"},
      {"a{{/* a comment */}}b{{- /* trimmed */ -}} c"},
      {"{{/* open"},
      {"{{/* x */ .X}}"},
      {"{{-.X}}"},
      {"{{\n.X\n}}"},
      // Literals.
      {"{{1e3}} {{1.5}} {{'a'}} {{'\\n'}} {{'\\x41'}} {{'é'}} {{0x1F}} {{1_000}} {{0o17}} {{017}} {{0b101}}"},
      {"{{-0}} {{+5}} {{.5}} {{1e-7}} {{0x1p-2}} {{1E6}} {{0X_1F}} {{5.}}"},
      {"{{1i}} {{2+3i}} {{1.5i}} {{printf \"%T %T %T %T\" 1 1.0 'a' 1i}}"},
      {"{{\"q\\t\\\"\\u00e9\\x41\\101\"}} {{`raw\\n`}} {{\"}}\"}}"},
      {"{{08}}"},
      {"{{1e400}}"},
      {"{{0x}}"},
      {"{{1__0}}"},
      {"{{99999999999999999999}}"},
      {"{{18446744073709551615}}"},
      {"{{'ab'}}"},
      {"{{''}}"},
      {"{{'a}}"},
      {"{{\"\\z\"}}"},
      {"{{\"open}}"},
      {"{{`open}}"},
      {"{{true}} {{false}}"},
      {"{{nil}}"},
      {"{{1.X}}"},
      {"{{\x01}}"},
      {"{{.X%}}"},
      {"{{#}}"},
      {"{{.X := 1}}"},
      {"{{.X | 3}}"},
      {"{{.X |}}"},
      {"{{|}}"},
      {"{{(.X}}"},
      {"{{.X)}}"},
      {"{{.X\n\n\"open}}"},
      {"{{.X\n\n"},
      {"{{end \"0123456789abc\"}}"},
      // Control structures.
      {"{{if .T}}yes{{else}}no{{end}}|{{if .F}}yes{{else}}no{{end}}|{{if .Empty}}e{{end}}"},
      {"{{if .None}}a{{else if .Empty}}b{{else if 0}}c{{else if .Fl}}d{{end}}"},
      {"{{if .Null}}n{{else if .EmptyM}}m{{else if .Zero}}z{{else if .M}}M{{end}}"},
      {"{{if .F}}{{else with .X}}{{end}}"},
      {"{{with .Sub}}{{.Y}}{{else}}no{{end}}{{with .Empty}}no{{else}}else{{end}}"},
      {"{{with $x := .Sub.Y}}{{$x}}{{.}}{{end}}"},
      {"{{range $i, $e := .S}}{{$i}}={{$e}} {{end}}"},
      {"{{range $k, $v := .M}}{{$k}}:{{$v}};{{end}}"},
      {"{{range $e := .Nums}}{{$e}}{{end}} {{range .Sub.Z}}{{.}}{{end}}"},
      {"{{range .None}}x{{else}}empty{{end}} {{range .Missing}}x{{else}}nothing{{end}} {{range .EmptyM}}x{{else}}em{{end}}"},
      {"{{range .X}}{{end}}"},
      {"{{range 5}}{{.}}{{end}}"},
      {"{{range .N}}{{end}}"},
      {"{{range .Nums}}{{if eq . 1}}{{continue}}{{end}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}|"
       "{{range .S}}{{range .Nums}}{{break}}{{end}}{{.}}{{end}}"},
      {"{{break}}"},
      {"{{if .T}}{{continue}}{{end}}"},
      {"{{range .S}}{{break 1}}{{end}}"},
      {"{{range $i, $e, $f := .S}}{{end}}"},
      {"{{with $a, $b := .X}}{{end}}"},
      {"{{range $i, 3}}{{end}}"},
      {"{{if}}{{end}}"},
      {"{{end}}"},
      {"x\n{{else}}"},
      {"a\nb {{if .X}}"},
      {"{{if .X}}{{else}}{{else}}{{end}}"},
      {"{{range .S}}{{.}}{{else}}{{end}}"},
      // Variables and their scopes.
      {"{{$x := 1}}{{$x}}{{$x = 2}}{{$x}} {{$.X}} {{$x := \"re\"}}{{$x}}"},
      {"{{$x}}"},
      {"{{$x = 1}}"},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}"},
      {"{{if true}}{{$x := 1}}{{else}}{{$x}}{{end}}"},
      {"{{if false}}{{$x := 1}}{{else}}{{$x}}{{end}}"},
      {"{{range $i, $e := .S}}{{end}}{{$i}}"},
      {"{{range $i, $e := .S}}{{$e}}{{else}}{{$i}}{{end}}"},
      {"{{$x := .S}}{{range $x}}{{.}}{{end}} {{range .MCPServers}}{{$.X}}{{end}}"},
      {"{{$x := 1}}{{$x 1}}"},
      {"{{$x := 1}}{{$x.Y}}"},
      {"{{$ := 1}}{{$}}"},
      {"{{$m := .M}}{{$m.c.d}} {{$m.zz}}"},
      // Comparison.
      {"{{eq .N 42}} {{eq .X \"x\" \"y\"}} {{eq .X \"a\" \"b\" \"x\"}} {{eq .T true}} {{eq .Fl 1.5}} {{eq 2i 2i}}"},
      {"{{eq 1 1.0}}"},
      {"{{eq .Fl 1}}"},
      {"{{eq .Missing 1}} {{eq .Missing .Missing}} {{eq .Null .Missing}} {{eq nil nil}} {{eq .X .Missing}}"},
      {"{{eq .L .L}}"},
      {"{{eq .L .M}}"},
      {"{{eq .L .Missing}}"},
      {"{{eq (index .MCPServers 0) (index .MCPServers 0)}} {{eq (index .MCPServers 0) (index .MCPServers 1)}}"},
      {"{{eq .N}}"},
      {"{{ne .N 1}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}} {{lt .Neg .Zero}} {{gt 2 1}} {{le 3 2}}"},
      {"{{lt .T .F}}"},
      {"{{lt 1 \"a\"}}"},
      {"{{lt .Missing 1}}"},
      {"{{lt 1i 2i}}"},
      {"{{ne 1}}"},
      {"{{lt 1 2 3}}"},
      {"{{ne .L .L}}"},
      {"{{index \"abc\" 1}} {{printf \"%T %v\" (index \"abc\" 1) (index \"abc\" 1)}} {{eq (index \"abc\" 0) 97}} "
       "{{lt (index \"abc\" 0) 98}} {{lt -1 (index \"abc\" 0)}}"},
      // and, or, not: short-circuit and the deciding value.
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" .X}} {{or 0 \"\"}} {{and .X}} {{or .None .M}} {{and .T .Null}}"},
      {"{{and .F (index .L 99)}} {{or .T (index .L 99)}} {{.T | and 1}} {{0 | or 0}}"},
      {"{{and .T (index .L 99)}}"},
      {"{{and}}"},
      {"{{not .F}} {{not .X}} {{not .None}} {{not .Missing}} {{not .Null}} {{not (index .MCPServers 0)}}"},
      {"{{not 1 2}}"},
      // len, index, slice.
      {"{{len .S}} {{len .X}} {{len .M}} {{len .U}} {{len .None}} {{len \"\"}}"},
      {"{{len 3}}"},
      {"{{len .Missing}}"},
      {"{{len .Null}}"},
      {"{{len}}"},
      {"{{len (index .MCPServers 0)}}"},
      {"{{index .L 1}} {{index .M \"b\"}} {{index .M \"zz\"}} {{index .M.c \"d\"}} {{index .Sub \"Z\" 1}} {{index .L}}"},
      {"{{index .L 4}}"},
      {"{{index .L 5}}"},
      {"{{index .L -1}}"},
      {"{{index .L \"a\"}}"},
      {"{{index .M 1}}"},
      {"{{index .M nil}}"},
      {"{{index .X 0 0}}"},
      {"{{index .X 3}}"},
      {"{{index .Missing 1}}"},
      {"{{index .L nil}}"},
      {"{{index .N 1}}"},
      {"{{index (index .L 2) 0}}"},
      {"{{index .L 2 0}}"},
      {"{{index .MCPServers 0 1}}"},
      {"{{slice .S 1}} {{slice .S 1 2}} {{slice .X 0 1}} {{slice .S}} {{slice .U 1 3}} {{slice .S 0 1 2}} {{slice .X 1 1}}"},
      {"{{slice .S 2 1}}"},
      {"{{slice .S 0 9}}"},
      {"{{slice .X 1 2 3}}"},
      {"{{slice .S 0 1 2 3}}"},
      {"{{slice .N 1}}"},
      {"{{slice .Missing 1}}"},
      {"{{slice .S \"a\"}}"},
      {"{{printf \"%T\" (slice .MCPServers 1)}} {{slice .MCPServers 1}}"},
      // print, println, printf.
      {"{{print 1 2 \"a\" \"b\" 3 .Null .L .Missing}} {{print}} {{print \"a\" 1 \"b\"}}"},
      {"{{println 1 \"a\" .Null}}{{println}}"},
      {"{{printf \"%d|%5d|%-5d|%05d|%x|%X|%o|%O|%b|%c|%q|%U|%#U|%+d|% d|%#x|%#o|%.3d|%8.3d\" 42 42 42 42 255 255 8 8 "
       "5 65 65 233 233 5 5 255 8 7 -7}}"},
      {"{{printf \"%s|%10s|%-10s|%.2s|%q|%x|% x|%#x|%X|%#q|%+q|%5.1q\" .X .X .X .U .U .X .Html .X .X .X .U .X}}"},
      {"{{printf \"%v|%+v|%#v|%T\" .MCPServers .MCPServers .MCPServers .MCPServers}}"},
      {"{{printf \"%v|%#v|%T|%v|%#v|%+v\" .M .M .M .L .L .Sub}}"},
      {"{{printf \"%f|%.2f|%e|%E|%g|%G|%8.3f|%-8.2f|%+.1e|%v|%x|%08.3f|% f|%#g|%.0f|%#.0f\" .Fl .Fl .Fl .Fl .Fl .Fl "
       ".Fl .Fl .Fl .Big .Fl .Fl .Fl .Fl .Fl .Fl}}"},
      {"{{printf \"%g %g %g %.3g %.10g %e %v %v\" 100000.0 1e21 0.0001 1234.5678 1e-10 0.0 .Tiny 1e20}}"},
      {"{{printf \"%t|%v|%5t|%d\" .T .F .T .T}}"},
      {"{{printf \"%d %s\" \"x\" 1}}"},
      {"{{printf \"%d\"}}"},
      {"{{printf \"%d\" 1 2 \"x\" nil}}"},
      {"{{printf \"%!\" 1}} {{printf \"%z %ü\" 1 \"s\"}}"},
      {"{{printf \"%\"}} {{printf \"abc%-\"}}"},
      {"{{printf \"%[2]d %[1]d\" 1 2}} {{printf \"%[3]d\" 1}} {{printf \"%[1]d %d\" 1 2}} {{printf \"%[x]d\" 1}}"},
      {"{{printf \"%*d|%-*d|%.*f|%*d\" 5 1 4 2 2 3.14159 -4 7}}"},
      {"{{printf \"%*d\" \"x\" 1}} {{printf \"%.*d\" \"x\" 1}}"},
      {"{{printf \"%v %d %s\" nil nil .Missing}}"},
      {"{{printf \"%d\" .L}} {{printf \"%x\" .S}} {{printf \"%s\" .Nums}} {{printf \"%q\" .M}}"},
      {"{{printf \"%6.2v|%-6v|%06d|%-06d|%+q|%x|%X\" .Fl .N -42 42 \"é\" -255 \"hi\"}}"},
      {"{{printf \"%#v %#v %#v %#v %#v\" 1.0 \"s\" 42 .T .Null}}"},
      {"{{printf \"%v %v %.2f %+v\" 2i 1.5i 3i (index .MCPServers 1)}}"},
      {"{{printf \"%c|%c|%q|%U\" 0x1F600 -1 0x7f 0x1F600}}"},
      {"{{printf 3}}"},
      {"{{printf .N}}"},
      {"{{printf .Null}}"},
      {"{{printf .Missing}}"},
      {"{{printf nil}}"},
      {"{{printf}}"},
      {"{{printf .X}} {{.X | printf \"%s-%s\" \"a\"}} {{\"%d\" | printf}}"},
      {"{{printf \"%s\" true}} {{printf \"%d%%\" 5}}"},
      // html, js, urlquery, call.
      {"{{html .Html}} {{js .Html}} {{urlquery .Html}} {{html 1 2}} {{html nil}} {{html .Missing}} {{html}}"},
      {"{{js \"é\\u2028\\x01=\\\\\"}} {{urlquery \"a b&c=d/é~\"}} {{.Html | html}} {{print .Html | urlquery}} "
       "{{js 1 \"a\"}} {{urlquery .L}}"},
      {"{{call .X}}"},
      {"{{call .Missing}}"},
      {"{{call}}"},
      {"{{nope 1}}"},
      // Pipelines and parentheses.
      {"{{len .S | printf \"%03d\"}} {{.X | printf \"%q\" | len}} {{(len .S)}} {{(.Sub).Y}} {{(index .M \"c\").d}}"},
      {"{{(print 1) 2}}"},
      {"{{(nil).X}}"},
      {"{{(.Missing).X}} {{(.M).zz}}"},
      {"{{(1).X}}"},
      {"{{.X | not | not}} {{\"a\" | eq \"a\"}} {{1 | lt 0}}"},
      {"{{. | len}}"},
      // define, template, block.
      {"{{define \"a\"}}A{{.}}{{end}}{{template \"a\" .X}}|{{template \"a\"}}|{{template `a` .N}}"},
      {"{{block \"b\" .Sub}}[{{.Y}}]{{end}} {{template \"b\" .M}}"},
      {"{{define \"prompt\"}}override{{end}}"},
      {"x{{define \"prompt\"}}override{{end}}"},
      {"{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}{{template \"a\"}}"},
      {"{{define \"a\"}}1{{end}}{{define \"a\"}} {{/* c */}} {{end}}{{template \"a\"}}"},
      {"{{define \"a\"}} {{end}}{{define \"a\"}}2{{end}}{{template \"a\"}}"},
      {"{{template \"nope\"}}"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", Agree::kErrorKind},
      {"{{define \"a\"}}\n{{.Nope.X}}{{end}}{{template \"a\" 1}}"},
      {"{{define \"a\"}}{{$}}{{end}}{{template \"a\" .X}}"},
      {"{{define 1}}{{end}}"},
      {"{{define \"a\" 1}}{{end}}"},
      {"{{define \"a\"}}"},
      {"{{template .X}}"},
      {"{{block \"b\"}}{{end}}"},
      {"{{define \"a\"}}{{else}}{{end}}"},
      {"{{block \"b\" .}}\n{{else}}{{end}}"},
      {"{{if .T}}{{define \"a\"}}{{end}}{{end}}"},
      {"{{range .S}}{{block \"b\" .}}{{break}}{{end}}{{end}}"},
      {"{{define \"x\"}}{{$y := 1}}{{end}}{{$y}}"},
      {"{{$y := 1}}{{define \"x\"}}{{$y}}{{end}}"},
      {"{{define \"\\z\"}}{{end}}"},
      {"{{template \"a\" 1 2}}"},
      // More corners of scoping, trimming, line counting and formatting.
      {"{{range $x = .S}}{{$x}}{{end}}"},
      {"{{$x := 0}}{{range $x = .S}}{{$x}}{{end}}{{$x}}"},
      {"{{range $k, $v := .M}}{{if eq $k \"b\"}}{{break}}{{end}}{{$k}}{{end}} {{range $e := .M}}{{$e}}{{end}}"},
      {"{{.Xé}} {{.É}} {{index .M \"c\" \"d\"}} {{if $x := .X}}{{$x}}{{end}} {{with $x := 0}}a{{else}}{{$x}}{{end}}"},
      {"{{template \"a\"}}{{define \"a\"}}late{{end}}"},
      {"{{block \"a\" .}}1{{end}}{{define \"a\"}}2{{end}}"},
      {"{{ .X }}{{\t.N\t}}{{- /* c */ -}} a {{- /* c */}} b"},
      {"{{/*\nmulti\n*/}}{{.X.Y}}"},
      {"{{`a\nb`}}{{.X.Y}}"},
      {"{{.X}}\r\n{{- .N}}\r\n{{.N -}}\r\n\tz"},
      {"{{printf \"%08.3f|%+08d|%x|%X|% x|% X\" -3.14159 42 -1 \"\" \"ab\" \"ab\"}}"},
      {"{{printf \"%.3s|%.0s|%5.2s|%-5.2s|\" \"héllo\" \"x\" \"héllo\" \"héllo\"}}"},
      {"{{printf \"%e|%g|%G|%.3e|%10.4g|%-10.1e|\" 1e100 1e-100 1e100 123456.0 0.000123456 5e10}}"},
      {"{{print 1.0 2.5 -0.0 1e21 123456789.0}} {{print .Big .Tiny 0.1 100000.0 1e-5}}"},
      {"{{js \"\\x00\\u0085\\u00ad\\U0001F600\"}} {{html \"\\x00\"}} {{urlquery \"\\x00 \\n\"}}"},
      {"{{ne .X .N}}"},
      {"{{eq .Null nil}} {{len .Sub.Z}} {{index .Sub.Z 1 | printf \"%03d\"}} {{and 0 (len 3)}} {{or 1 (len 3)}}"},
      {"{{(.X).Y}}"},
      {"{{$.MCPServers}} {{range .MCPServers}}{{$.Hostname}}:{{.Name}} {{end}}{{println}}{{print \"\"}}x"},
      {"{{printf \"%v %v %#v %#v %+v %#v\" .EmptyM .None .EmptyM .None .Sub .Sub}}"},
      {"{{printf \"%T %T %T %T %T\" .L .M .Null .MCPServers (index .MCPServers 0)}}"},
      {"{{printf \"%q\" 'a'}} {{printf \"%c\" 'é'}} {{printf \"%x\" 'a'}} {{printf \"%5.1f%%\" 99.44}}"},
      {"{{printf \"%[2]*[1]d|%-+5d|%+-5d|%0-5d|\" 12 5 3 3 3}}"},
      {"{{printf \"%.2x|%.1q|%.0d|%5.0d|\" \"abc\" \"héllo\" 0 0}}"},
      {"{{printf \"%U|%#U|%#.6U|%.6U\" 0x41 0x1 0x41 0x41}}"},
      {"{{printf \"%o|%#o|%O|%b|%#b|%#X|%#o\" -8 0 8 -5 5 255 8}}"},
      {"{{printf \"%x|%X|%#x|%.2x|%x\" 1.5 -2.25 3.0 1.0 0.0}}"},
      {"{{printf \"%b|%t|%s|%v|%d\" 1.0 1 2i 2i 2i}}"},
      {"{{printf \"% d|% +d|%+ d|%x|% x\" 5 5 -5 \"é\" -1}}"},
      {"{{printf \"%#g|%#.3g|%#e|%#.0e|%#v\" 1.0 2.0 1.5 3.0 1e6}}"},
      {"{{printf \"%6.2f|%-8.3e|%+g|% g|%010.2f|%-010.2f|\" 3.14159 1234.5 2.5 2.5 -3.5 3.5}}"},
      {"{{printf \"%v|%.1f|%5v|%e\" 1e-320 1e308 1e-7 0.0}}"},
      // Letters and digits outside ASCII in names.
      {"{{.日本}} {{$变量 := 1}}{{$变量}} {{.٣x}} {{.Ωμέγα}}"},
      {"{{.x²}}"},
      {"{{.Ⅳ}}"},
      {"{{.a\u200bb}}"},
      {"{{.😀}}"},
      {"{{.a、b}}"},
      {"{{.aµb}}"},
      // Errors report the line and column of the failing node.
      {"a\nb\n{{if .X}}\n  {{.X.Y}}\n{{end}}"},
      {"one\ntwo {{index .L 9}}"},
      {"{{.X}}\n{{if}}"},
      // Deep nesting that both engines take.
      {Nested(450, "{{if .T}}", "deep", "{{end}}")},
      {"{{" + Nested(450, "(", "1", ")") + "}}"},
      // The built-in mission prompt.
      {std::string(kDefaultPromptTemplate)},
  };
  // The table order is the order of Go's answers, which the test pairs by index.
  return c;
}

class TemplateVsGo : public testing::TempDirTest {};

// Go is built and run once for the whole table, and the test is skipped when it cannot be built.
TEST_F(TemplateVsGo, EveryCaseRendersAsTheOriginalEngineRendersIt) {
  std::vector<Case> cases = Cases();
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.tmpl);
  std::string why;
  auto go = RenderWithGo(texts, dir_, &why);
  if (!go) GTEST_SKIP() << why;
  // Pairing is by index, so a count mismatch would misalign every comparison.
  ASSERT_EQ(go->size(), cases.size());
  // top=true so MCPServers becomes the typed record list, as Go's data has it.
  Value data = FromJSON(json::parse(kData), true);
  for (size_t i = 0; i < cases.size(); ++i) {
    // The nesting cases run to thousands of characters, so the trace keeps only the first 300.
    SCOPED_TRACE(cases[i].tmpl.size() > 300 ? cases[i].tmpl.substr(0, 300) + "..." : cases[i].tmpl);
    const Outcome& want = (*go)[i];
    Outcome got = RenderWithOurs(cases[i].tmpl, data);
    // Only which stage failed is compared, not the text.
    if (cases[i].agree == Agree::kErrorKind) {
      EXPECT_EQ(got.parse_error.empty(), want.parse_error.empty()) << got.parse_error << " vs " << want.parse_error;
      EXPECT_EQ(got.exec_error.empty(), want.exec_error.empty()) << got.exec_error << " vs " << want.exec_error;
      continue;
    }
    EXPECT_EQ(got.parse_error, want.parse_error);
    EXPECT_EQ(got.exec_error, want.exec_error);
    // Go keeps the output written before an execution error; we return none.
    if (want.exec_error.empty()) {
      EXPECT_EQ(got.out, want.out);
    }
  }
}

// The original engine takes any depth; ours refuses a nesting deeper than
// its limit with a parse error instead of running out of stack.
TEST(Template, DeepNestingIsRefusedAtParseTime) {
  // The limit text is built from tree::kMaxNesting, so it follows that constant.
  std::string limit = "nesting too deep: more than " + std::to_string(tree::kMaxNesting) + " nested actions or parentheses";
  // 2000 levels of each construct that opens a nesting level (if, with, range, parentheses, block)
  // must be refused.
  for (const std::string& tmpl : {Nested(2000, "{{if .T}}", "x", "{{end}}"), Nested(2000, "{{with .}}", "x", "{{end}}"),
                                  Nested(2000, "{{range .L}}", "x", "{{end}}"), "{{" + Nested(2000, "(", "1", ")") + "}}",
                                  Nested(2000, "{{block \"b\" .}}", "x", "{{end}}")}) {
    auto t = Template::Parse("t", tmpl);
    ASSERT_FALSE(t);
    // The parse error gives only the line, with no column.
    EXPECT_EQ(t.error().message(), "template: t:1: " + limit);
  }
  // Exactly kMaxNesting levels is still accepted. With T true at every level the output is the
  // inner text alone.
  auto t = Template::Parse("t", Nested(tree::kMaxNesting, "{{if .T}}", "x", "{{end}}"));
  ASSERT_TRUE(t) << t.error().message();
  auto out = t->Execute(Value(Map{{"T", true}}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "x");
}

// Templates that call the next one twice: 2^40 calls without output, or a
// text that doubles at every level.
TEST(Template, WorkAndOutputAreBounded) {
  // t0 holds the leaf and each t i calls t i-1 twice, so t40 runs the leaf 2^40 times. In fmt,
  // "{{{{" and "}}}}" produce literal "{{" and "}}".
  auto chain = [](const std::string& leaf) {
    std::string s = "{{define \"t0\"}}" + leaf + "{{end}}";
    for (int i = 1; i <= 40; ++i) {
      s += fmt::format("{{{{define \"t{}\"}}}}{{{{template \"t{}\"}}}}{{{{template \"t{}\"}}}}{{{{end}}}}", i, i - 1, i - 1);
    }
    return s + "{{template \"t40\"}}";
  };
  // With an empty leaf nothing is written, so only the step limit can stop the run.
  auto t = Template::Parse("t", chain(""));
  ASSERT_TRUE(t) << t.error().message();
  auto out = t->Execute(Value(Map{}));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("template execution exceeds " + std::to_string(tree::kMaxExecSteps) + " steps"),
            std::string::npos)
      << out.error().message();

  // Each leaf writes a 1,000,000-byte padded number and the text doubles per level; the test
  // expects the output limit to be the one reported.
  t = Template::Parse("t", chain("{{printf \"%1000000d\" 1}}"));
  ASSERT_TRUE(t) << t.error().message();
  out = t->Execute(Value(Map{}));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("template output exceeds " + std::to_string(tree::kMaxOutputBytes) + " bytes"),
            std::string::npos)
      << out.error().message();
}

TEST(Template, RecursionEndsWithTheDepthError) {
  // The template calls itself without end, and the test expects the depth limit to stop it.
  auto t = Template::Parse("t", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}");
  ASSERT_TRUE(t) << t.error().message();
  auto out = t->Execute(Value(Map{}));
  ASSERT_FALSE(out);
  // The column is the zero-based byte offset of the inner action, which follows the 14-byte define
  // header. In the same way, "range 3" is reported at 1:8.
  EXPECT_EQ(out.error().message(), "template: t:1:14: executing \"r\" at <{{template \"r\" .}}>: exceeded maximum "
                                   "template depth (" + std::to_string(tree::kMaxExecDepth) + ")");
}

}  // namespace
}  // namespace ferrow::prompt
