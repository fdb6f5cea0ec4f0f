#include "prompt/template.h"

#include <gtest/gtest.h>

namespace ferrow::prompt {
namespace {

Value Data() {
  List servers;
  servers.push_back(Value::Record("S", Map{{"Name", "a"}, {"N", 1}}));
  servers.push_back(Value::Record("S", Map{{"Name", "b"}, {"N", 2}}));
  return Value(Map{{"X", "x"},
                   {"Empty", ""},
                   {"T", true},
                   {"F", false},
                   {"Num", 42},
                   {"L", std::move(servers)},
                   {"None", List{}},
                   {"Sub", Map{{"Y", "y"}}}});
}

TEST(Template, Renders) {
  struct Case {
    std::string tmpl;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain text, no actions", "plain text, no actions"},
      {"a{{.X}}b{{ .Num }}c{{.T}}{{.F}}", "axb42ctruefalse"},
      {"{{.Sub.Y}} {{.Missing}} {{.Missing.Deeper}}", "y <no value> <no value>"},
      {"a \n\t {{- .X -}} \n b", "axb"},
      {"a {{-3}} b", "a -3 b"},  // a dash without a blank is a number
      {"{{if .T}}yes{{else}}no{{end}}|{{if .F}}yes{{else}}no{{end}}|{{if .Empty}}e{{end}}", "yes|no|"},
      {"{{if .F}}1{{else if .Empty}}2{{else if .X}}3{{else}}4{{end}}", "3"},
      {"{{if .None}}full{{else}}empty{{end}} {{if .L}}full{{end}}", "empty full"},
      {"{{range .L}}[{{.Name}}={{.N}}]{{end}}", "[a=1][b=2]"},
      {"{{ range .None }}x{{ else }}none{{ end }}", "none"},
      {"{{range .L -}}\n- {{ .Name }}\n{{ end -}}\nend", "- a\n- b\nend"},
      {"{{with .Sub}}{{.Y}}{{end}}{{with .Empty}}no{{else}}else{{end}}", "yelse"},
      {"a{{/* a comment */}}b{{- /* trimmed */ -}} c", "abc"},
      {"{{\"q}}\\\"\"}} {{`raw`}} {{.}}", "q}}\" raw map[Empty: F:false L:[{1 a} {2 b}] None:[] Num:42 Sub:map[Y:y] T:true X:x]"},
      {"{{\n.X\n}}", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto t = Template::Parse("t", c.tmpl);
    ASSERT_TRUE(t) << t.error().message();
    auto out = t->Execute(Data());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(Template, ParseErrors) {
  struct Case {
    std::string tmpl;
    std::string error;
  };
  std::vector<Case> cases = {
      {"Hello {{.X", "template: t:1: unclosed action"},
      {"a\nb {{if .X}}", "template: t:2: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"x\n{{else}}", "template: t:2: unexpected {{else}}"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{printf \"%d\" 1}}", "template: t:1: function \"printf\" not defined"},
      {"{{.X | len}}", "template: t:1: unexpected \"|\" in command: pipelines and arguments are not supported"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{/* open", "template: t:1: unclosed comment"},
      {"{{\"open}}", "template: t:1: unterminated quoted string"},
      {"{{if .X}}{{else}}{{else}}{{end}}", "template: t:1: expected end; found {{else}}"},
      {"{{template \"x\"}}", "template: t:1: {{template}} is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto t = Template::Parse("t", c.tmpl);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST(Template, ExecutionErrors) {
  auto t = Template::Parse("t", "ok\n  {{range .L}}{{.Nope}}{{end}}");
  ASSERT_TRUE(t);
  auto out = t->Execute(Data());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "template: t:2:15: executing \"t\" at <.Nope>: can't evaluate field Nope in type S");

  t = Template::Parse("t", "{{range .X}}{{end}}");
  ASSERT_TRUE(t);
  out = t->Execute(Data());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "template: t:1:1: executing \"t\" at <.X>: range can't iterate over x");

  t = Template::Parse("t", "{{.X.Y}}");
  ASSERT_TRUE(t);
  out = t->Execute(Data());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "template: t:1:1: executing \"t\" at <.X.Y>: can't evaluate field Y in type string");
}

}  // namespace
}  // namespace ferrow::prompt
