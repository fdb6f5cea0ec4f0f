#pragma once
// The parsed form of a template, shared by the parser (template_parse.cpp)
// and the executor (template_exec.cpp). Nodes print themselves back in the
// template syntax: execution errors quote them ("executing ... at <.X.Y>").

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrow::prompt::tree {

enum class NodeType {
  kText, kAction, kBool, kChain, kCommand, kDot, kElse, kEnd, kField, kIdentifier, kIf, kList, kNil,
  kNumber, kPipe, kRange, kString, kTemplate, kVariable, kWith, kComment, kBreak, kContinue,
};

struct Tree;

struct Node {
  Node(NodeType t, int p) : type(t), pos(p) {}
  virtual ~Node() = default;
  virtual void WriteTo(std::string& out) const = 0;
  std::string String() const {
    std::string s;
    WriteTo(s);
    return s;
  }
  NodeType type;
  int pos;  // byte offset in the template text
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(int p) : Node(NodeType::kList, p) {}
  void WriteTo(std::string& out) const override {
    for (const auto& n : nodes) n->WriteTo(out);
  }
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(int p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  void WriteTo(std::string& out) const override { out += text; }
  std::string text;
};

struct CommentNode : Node {
  CommentNode(int p, std::string t) : Node(NodeType::kComment, p), text(std::move(t)) {}
  void WriteTo(std::string& out) const override { out += "{{" + text + "}}"; }
  std::string text;
};

struct VariableNode : Node {
  VariableNode(int p, std::vector<std::string> id) : Node(NodeType::kVariable, p), ident(std::move(id)) {}
  void WriteTo(std::string& out) const override {
    for (size_t i = 0; i < ident.size(); ++i) {
      if (i) out += '.';
      out += ident[i];
    }
  }
  std::vector<std::string> ident;  // the variable's name, then the fields
};

struct CommandNode;

struct PipeNode : Node {
  PipeNode(int p, int l) : Node(NodeType::kPipe, p), line(l) {}
  void WriteTo(std::string& out) const override;
  int line;
  bool is_assign = false;  // "$x = ..." rather than "$x := ..."
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct CommandNode : Node {
  explicit CommandNode(int p) : Node(NodeType::kCommand, p) {}
  void WriteTo(std::string& out) const override {
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) out += ' ';
      if (args[i]->type == NodeType::kPipe) {
        out += '(';
        args[i]->WriteTo(out);
        out += ')';
        continue;
      }
      args[i]->WriteTo(out);
    }
  }
  std::vector<NodePtr> args;
};

inline void PipeNode::WriteTo(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i) out += ", ";
      decl[i]->WriteTo(out);
    }
    out += " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i) out += " | ";
    cmds[i]->WriteTo(out);
  }
}

struct ActionNode : Node {
  ActionNode(int p, int l, std::unique_ptr<PipeNode> pp) : Node(NodeType::kAction, p), line(l), pipe(std::move(pp)) {}
  void WriteTo(std::string& out) const override {
    out += "{{";
    pipe->WriteTo(out);
    out += "}}";
  }
  int line;
  std::unique_ptr<PipeNode> pipe;
};

struct IdentifierNode : Node {
  IdentifierNode(int p, std::string id) : Node(NodeType::kIdentifier, p), ident(std::move(id)) {}
  void WriteTo(std::string& out) const override { out += ident; }
  std::string ident;
};

struct DotNode : Node {
  explicit DotNode(int p) : Node(NodeType::kDot, p) {}
  void WriteTo(std::string& out) const override { out += '.'; }
};

struct NilNode : Node {
  explicit NilNode(int p) : Node(NodeType::kNil, p) {}
  void WriteTo(std::string& out) const override { out += "nil"; }
};

struct FieldNode : Node {
  FieldNode(int p, std::vector<std::string> id) : Node(NodeType::kField, p), ident(std::move(id)) {}
  void WriteTo(std::string& out) const override {
    for (const auto& id : ident) out += "." + id;
  }
  std::vector<std::string> ident;
};

struct ChainNode : Node {
  ChainNode(int p, NodePtr n) : Node(NodeType::kChain, p), node(std::move(n)) {}
  void WriteTo(std::string& out) const override {
    if (node->type == NodeType::kPipe) {
      out += '(';
      node->WriteTo(out);
      out += ')';
    } else {
      node->WriteTo(out);
    }
    for (const auto& f : field) out += "." + f;
  }
  NodePtr node;
  std::vector<std::string> field;
};

struct BoolNode : Node {
  BoolNode(int p, bool v) : Node(NodeType::kBool, p), value(v) {}
  void WriteTo(std::string& out) const override { out += value ? "true" : "false"; }
  bool value;
};

struct NumberNode : Node {
  NumberNode(int p, std::string t) : Node(NodeType::kNumber, p), text(std::move(t)) {}
  void WriteTo(std::string& out) const override { out += text; }
  bool is_int = false, is_uint = false, is_float = false, is_complex = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double float64 = 0;
  std::complex<double> complex128;
  std::string text;
};

struct StringNode : Node {
  StringNode(int p, std::string q, std::string t) : Node(NodeType::kString, p), quoted(std::move(q)), text(std::move(t)) {}
  void WriteTo(std::string& out) const override { out += quoted; }
  std::string quoted;
  std::string text;
};

struct EndNode : Node {
  explicit EndNode(int p) : Node(NodeType::kEnd, p) {}
  void WriteTo(std::string& out) const override { out += "{{end}}"; }
};

struct ElseNode : Node {
  ElseNode(int p, int l) : Node(NodeType::kElse, p), line(l) {}
  void WriteTo(std::string& out) const override { out += "{{else}}"; }
  int line;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, int p, int l) : Node(t, p), line(l) {}
  void WriteTo(std::string& out) const override {
    out += type == NodeType::kIf ? "{{if " : type == NodeType::kRange ? "{{range " : "{{with ";
    pipe->WriteTo(out);
    out += "}}";
    list->WriteTo(out);
    if (else_list) {
      out += "{{else}}";
      else_list->WriteTo(out);
    }
    out += "{{end}}";
  }
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be absent
};

struct TemplateNode : Node {
  TemplateNode(int p, int l, std::string n, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::kTemplate, p), line(l), name(std::move(n)), pipe(std::move(pp)) {}
  void WriteTo(std::string& out) const override;
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be absent
};

struct BreakNode : Node {
  BreakNode(int p, int l) : Node(NodeType::kBreak, p), line(l) {}
  void WriteTo(std::string& out) const override { out += "{{break}}"; }
  int line;
};

struct ContinueNode : Node {
  ContinueNode(int p, int l) : Node(NodeType::kContinue, p), line(l) {}
  void WriteTo(std::string& out) const override { out += "{{continue}}"; }
  int line;
};

// One named template: its body and the text it was parsed from.
struct Tree {
  std::string name;
  std::string parse_name;  // the top-level template's name, for error texts
  std::shared_ptr<const std::string> text;
  std::unique_ptr<ListNode> root;
};

// Every template of one parse, by name.
using TreeSet = std::map<std::string, std::shared_ptr<Tree>, std::less<>>;

// The deepest nesting of actions and parentheses a template may have: deeper
// templates are refused at parse time, so neither parsing nor execution can
// run out of stack.
inline constexpr int kMaxNesting = 500;
// The deepest chain of template invocations plus nested bodies at execution.
inline constexpr int kMaxExecDepth = 1500;
// Bounds on one execution: the rendered text, and the number of nodes walked
// (templates that call each other twice per level grow exponentially without
// writing anything).
inline constexpr size_t kMaxOutputBytes = 16u << 20;
inline constexpr int64_t kMaxExecSteps = 1'000'000;

// Parses `text` as template `name` and the templates it defines.
Result<TreeSet> Parse(std::string_view name, std::string_view text);

// Whether a body holds only blanks and comments (such a definition never
// replaces an earlier one).
bool IsEmptyTree(const Node* n);

}  // namespace ferrow::prompt::tree
