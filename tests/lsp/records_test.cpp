/*
 * Checks the decoders in lsp/records, which turn raw server JSON into normalized ordered_json
 * records or an error, and ApplyTextEdits, which applies LSP text edits to file content. It also
 * checks Manager's static language detection. The decoders fill absent ranges with zero positions,
 * drop members they do not keep and fix the order of the members they emit, so most checks compare
 * whole dumps rather than single fields.
 */
#include "lsp/records.h"

#include <gtest/gtest.h>

#include "lsp/manager.h"

namespace ferrow::lsp {
namespace {

// Reports a failed decode with its error message and then returns a null value, so the comparison
// that follows fails instead of dereferencing an empty Result.
ordered_json Decoded(Result<ordered_json> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : ordered_json();
}

TEST(Records, LocationAndLinkForms) {
  json loc = json::parse(R"({"uri":"file:///p/a.go","range":{"start":{"line":1,"character":2},"end":{"line":1,"character":5}}})");
  // A plain Location decodes to itself, member for member.
  EXPECT_EQ(Decoded(records::Location(loc)).dump(),
            R"({"uri":"file:///p/a.go","range":{"start":{"line":1,"character":2},"end":{"line":1,"character":5}}})");
  // A location link points at its target's name.
  json link = json::parse(R"({"originSelectionRange":{"start":{"line":9,"character":9},"end":{"line":9,"character":9}},
    "targetUri":"file:///p/b.ts","targetRange":{"start":{"line":0,"character":0},"end":{"line":2,"character":1}},
    "targetSelectionRange":{"start":{"line":0,"character":16},"end":{"line":0,"character":22}}})");
  // The link's targetUri becomes uri and targetSelectionRange becomes range; originSelectionRange
  // and targetRange are not carried over.
  EXPECT_EQ(Decoded(records::Location(link)).dump(),
            R"({"uri":"file:///p/b.ts","range":{"start":{"line":0,"character":16},"end":{"line":0,"character":22}}})");
  // Without a selection range the target range is used.
  link.erase("targetSelectionRange");
  EXPECT_EQ(Decoded(records::Location(link))["range"]["end"]["line"], 2);
  // Null stays an absent list; a negative line or a text position is refused.
  EXPECT_TRUE(Decoded(records::List(json(nullptr), records::Location)).is_null());
  EXPECT_FALSE(records::Location(json::parse(R"({"uri":"x","range":{"start":{"line":-1}}})")));
  EXPECT_FALSE(records::Location(json::parse(R"({"uri":"x","range":{"start":{"line":"1"}}})")));
  // An object where a list is expected fails the whole decode; it is not treated as a one-element
  // list.
  EXPECT_FALSE(records::List(json::parse(R"({"uri":"x"})"), records::Location));
}

TEST(Records, WorkspaceEditFromChangesAndDocumentChanges) {
  json changes = json::parse(R"({"changes":{"file:///b":[{"range":{},"newText":"x"}],"file:///a":[]}})");
  EXPECT_EQ(Decoded(records::WorkspaceEdit(changes)).dump(),
            R"({"changes":{"file:///a":[],"file:///b":[{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"newText":"x"}]}})");
  // Versioned document edits (pyright, gopls) land in `changes`; a file
  // operation in the list carries no edits and is left out.
  json doc = json::parse(R"({"documentChanges":[
    {"textDocument":{"uri":"file:///a","version":3},"edits":[{"range":{"start":{"line":1,"character":0},"end":{"line":1,"character":3}},"newText":"new"}]},
    {"kind":"rename","oldUri":"file:///c","newUri":"file:///d"},
    {"textDocument":{"uri":"file:///a","version":3},"edits":[{"range":{},"newText":"y"}]}]})");
  ordered_json e = Decoded(records::WorkspaceEdit(doc));
  ASSERT_EQ(e["changes"].size(), 1u);
  ASSERT_EQ(e["changes"]["file:///a"].size(), 2u);
  EXPECT_EQ(e["changes"]["file:///a"][0]["newText"], "new");
  // A null edit decodes to an empty object, not to null or an error.
  EXPECT_EQ(Decoded(records::WorkspaceEdit(json(nullptr))).dump(), "{}");
}

TEST(Records, PublishedDiagnosticsOrTheDecodingError) {
  struct Case {
    const char* params;
    // With an error the test compares the message alone; with success it compares the uri, a space
    // and the list's dump. A null uri therefore shows as a leading space.
    std::string want;  // uri, a space and the list, or the error text
  } cases[] = {
      {R"({"uri":"file:///p/a.go","diagnostics":[{"range":{},"message":"m","severity":1}]})",
       R"(file:///p/a.go [{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"severity":1,"message":"m"}])"},
      {R"({"uri":"file:///p/a.go","diagnostics":[]})", "file:///p/a.go []"},
      {R"({"uri":"file:///p/a.go"})", "file:///p/a.go null"},
      {"null", " null"},
      {R"({"uri":null,"diagnostics":null})", " null"},
      {"[1]", "json: cannot unmarshal array into Go value of type publishDiagnosticsParams"},
      {R"({"uri":7})", "json: cannot unmarshal into Go struct field .uri of type string"},
      {R"({"uri":"u","diagnostics":{}})", "json: cannot unmarshal object into Go value of type []T"},
      {R"({"uri":"u","diagnostics":[{"message":3}]})", "json: cannot unmarshal number into Go value of type string"},
  };
  for (const Case& c : cases) {
    auto p = records::PublishDiagnosticsParams(json::parse(c.params));
    // A missing diagnostics member decodes to null, while an empty array stays []. The error texts
    // follow the "json: cannot unmarshal" wording, including the case of a wrong element type deep
    // inside the list.
    EXPECT_EQ(p ? p->uri + " " + p->diagnostics.dump() : p.error().message(), c.want) << c.params;
  }
}

TEST(Records, OptionalMembersAndDropping) {
  json d = json::parse(R"({"range":{},"message":"m","severity":0,"source":"","tags":[],"relatedInformation":[1]})");
  // A severity of 0, an empty source and empty tags are left out as absent. relatedInformation is
  // dropped although its element is not a valid record. The kept members come out in the order
  // range, severity, message, whatever the input order.
  EXPECT_EQ(Decoded(records::Diagnostic(d)).dump(),
            R"({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"message":"m"})");
  d["code"] = "E1";
  d["severity"] = 1;
  // code is placed between severity and message.
  EXPECT_EQ(Decoded(records::Diagnostic(d)).dump(),
            R"({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"severity":1,"code":"E1","message":"m"})");
  // An item keeps its six members; tags and data are dropped.
  json item = json::parse(R"({"data":{"x":1},"tags":[1],"uri":"file:///a","name":"f","kind":12,"range":{},"selectionRange":{}})");
  ordered_json i = Decoded(records::CallHierarchyItem(item));
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this compares the order of the members as well as
  // their names.
  for (auto it = i.begin(); it != i.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "uri", "range", "selectionRange"}));
  // A bare command where a code action is expected does not decode.
  EXPECT_FALSE(records::List(json::parse(R"([{"title":"t","command":"do.it"}])"), records::CodeAction));
  // The same title decodes once command holds a Command object instead of a string.
  EXPECT_TRUE(records::List(json::parse(R"([{"title":"t","command":{"title":"t","command":"do.it"}}])"), records::CodeAction));
}

// Edits applied to file content (positions in UTF-16 code units).
TEST(ApplyTextEdits, Cases) {
  // Builds one edit as range plus newText; an ordered_json keeps the member order that a server
  // would send.
  auto edit = [](int sl, int sc, int el, int ec, const char* text) {
    ordered_json e;
    e["range"]["start"]["line"] = sl;
    e["range"]["start"]["character"] = sc;
    e["range"]["end"]["line"] = el;
    e["range"]["end"]["character"] = ec;
    e["newText"] = text;
    return e;
  };
  struct Case {
    const char* name;
    std::string content;
    std::vector<ordered_json> edits;
    std::string want;
  };
  // The edits in one case are applied against the original positions. In "across lines", for
  // example, (0,3) to (2,1) keeps "abc", inserts "-" and keeps "23" from the last line. A start
  // after the end inserts at the start and removes nothing. The "UTF-16 units" case deletes j at
  // unit 10, while counting bytes would have deleted i.
  const std::vector<Case> cases = {
      {"replace in a line", "a\nb\n", {edit(1, 0, 1, 1, "B")}, "a\nB\n"},
      {"two edits on one line, right first", "0123456789", {edit(0, 2, 0, 3, "X"), edit(0, 6, 0, 7, "YY")},
       "01X345YY789"},
      {"across lines", "abcdef\nxyz\n123", {edit(0, 3, 2, 1, "-")}, "abc-23"},
      {"end line past the end is skipped", "a\nb", {edit(0, 0, 2, 0, "z")}, "a\nb"},
      {"end character clamped", "abc\n", {edit(0, 1, 0, 99, "Z")}, "aZ\n"},
      {"UTF-16 units, not bytes", "\u00e9abcdefghijK", {edit(0, 10, 0, 11, "")}, "\u00e9abcdefghiK"},
      {"astral characters count two units", "\U0001F600xy", {edit(0, 2, 0, 3, "")}, "\U0001F600y"},
      {"inserted newlines split later", "ab", {edit(0, 1, 0, 1, "\n")}, "a\nb"},
      {"reversed range cuts nothing", "abcd", {edit(0, 3, 0, 1, "X")}, "abcXd"},
      {"growing edit", "a\nb", {edit(0, 1, 1, 0, "1\n2\n3\n")}, "a1\n2\n3\nb"},
      // A line ends before its terminator, whichever it is.
      {"insertion past the end of a CRLF line", "ab\r\ncd\r\n", {edit(0, 99, 0, 99, "X")}, "abX\r\ncd\r\n"},
      {"replacement to past the end of a CRLF line", "ab\r\ncd\r\n", {edit(0, 1, 0, 99, "")}, "a\r\ncd\r\n"},
      {"CRLF is one terminator", "ab\r\ncd", {edit(1, 0, 1, 1, "C")}, "ab\r\nCd"},
      {"a lone CR ends a line", "ab\rcd\ne", {edit(0, 99, 0, 99, "X"), edit(1, 0, 1, 1, "C"), edit(2, 0, 2, 1, "E")},
       "abX\rCd\nE"},
      {"across a CRLF", "ab\r\ncd", {edit(0, 1, 1, 1, "-")}, "a-d"},
  };
  for (const Case& c : cases) {
    ordered_json list = ordered_json::array();
    for (const auto& e : c.edits) list.push_back(e);
    // A failed application shows as the text ERROR, so it fails against every expected content
    // here.
    EXPECT_EQ(ApplyTextEdits(c.content, list, log::Logger()).value_or("ERROR"), c.want) << c.name;
  }
}

TEST(Pool, DetectLanguageAndProjectRoot) {
  // The extension match ignores case.
  EXPECT_EQ(Manager::DetectLanguage("/p/A.PY").value_or(""), "python");
  EXPECT_EQ(Manager::DetectLanguage("/p/x.h").value_or(""), "c");
  // A name without an extension gives an empty extension in the message.
  EXPECT_EQ(Manager::DetectLanguage("/p/Makefile").error().message(), "unsupported file extension: ");
  EXPECT_EQ(Manager::DetectLanguage("/p/a.mjs").error().message(), "unsupported file extension: .mjs");
  // The dot in the directory name /p.d is not taken as the file's extension.
  EXPECT_EQ(Manager::DetectLanguage("/p.d/notes.txt").error().message(), "unsupported file extension: .txt");
}

}  // namespace
}  // namespace ferrow::lsp
