#pragma once
// Parse trees of the template language. Positions are byte offsets into the source the
// tree was parsed from; names and texts are views into that source (kept alive by the
// tree) unless they had to be decoded.
//
// The escaper annotates a tree in place: TextNode::out (the text as written, e.g. with
// HTML comments removed), ActionNode::esc (the escaping stages of its output) and
// TemplateNode::target (the escaped tree the call runs). A tree needed in a second
// HTML context is cloned and the clone annotated for that context.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/value.hpp"

namespace zarvo::tmpl::ast {

enum class Builtin : std::uint8_t {
  None,
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Print,
  Printf,
  Println,
  Html,
  Js,
  Urlquery,
};

struct Pipe;

enum class ArgKind : std::uint8_t {
  Dot,       // .  (with fields: .A.B)
  Nil,       // nil
  Literal,   // true, 12, 1.5, 'c', "text"
  Variable,  // $x (with fields: $x.A.B)
  Function,  // a registered or built-in function name
  Pipe,      // ( pipeline ) (with fields: (p).A)
};

struct Arg {
  ArgKind kind = ArgKind::Dot;
  std::uint32_t pos = 0;
  Value literal;
  std::string_view name;                 // variable name with its "$", or function name
  std::vector<std::string_view> fields;  // field chain applied to the term
  std::unique_ptr<Pipe> pipe;
  Builtin builtin = Builtin::None;
  std::int32_t function = -1;  // index of a registered function
};

struct Command {
  std::uint32_t pos = 0;
  std::uint32_t end = 0;
  std::vector<Arg> args;
};

struct Pipe {
  std::uint32_t pos = 0;
  std::uint32_t end = 0;
  bool isAssign = false;               // $x = p  rather than  $x := p
  std::vector<std::string_view> decl;  // variables declared or assigned
  std::vector<Command> cmds;
};

// Output stages of an action, chosen by the escaper from the action's context. The
// first stage takes the value; later stages take the text of the previous one.
enum class Esc : std::uint8_t {
  Html,           // HTML text; trusted HTML passes
  Rcdata,         // <title>, <textarea>: text, trusted HTML escaped too
  Comment,        // inside a removed comment: nothing
  AttrQuoted,     // quoted attribute value
  AttrUnquoted,   // unquoted attribute value
  AttrQuotedRef,  // the same, right after a '&' of the template's text
  AttrUnquotedRef,
  UrlFilter,     // scheme check of a whole URL
  UrlNormalize,  // percent-encodes what may not stand in a URL
  UrlEscape,     // percent-encodes everything but unreserved characters
  Srcset,        // a srcset list: each URL checked and normalised
  JsValue,       // a JavaScript expression
  JsString,      // inside a '...' or "..." string
  JsTemplate,    // inside a `...` template literal
  JsRegexp,      // inside a /.../ literal
  CssValue,      // a CSS value (filtered)
  CssString,     // inside a CSS string
};

struct Escapers {
  std::array<Esc, 4> stage{};
  std::uint8_t count = 0;
  void add(Esc e) { stage[count++] = e; }
};

enum class NodeKind : std::uint8_t { Text, Action, If, Range, With, Template, Break, Continue };

struct Node {
  explicit Node(NodeKind k, std::uint32_t p) : kind(k), pos(p) {}
  virtual ~Node() = default;
  NodeKind kind;
  std::uint32_t pos;
};

using List = std::vector<std::unique_ptr<Node>>;

struct TextNode : Node {
  TextNode(std::uint32_t p, std::string_view t) : Node(NodeKind::Text, p), text(t), out(t) {}
  std::string_view text;
  std::string_view out;
};

struct ActionNode : Node {
  explicit ActionNode(std::uint32_t p) : Node(NodeKind::Action, p) {}
  Pipe pipe;
  Escapers esc;
};

// if / range / with
struct BranchNode : Node {
  BranchNode(NodeKind k, std::uint32_t p) : Node(k, p) {}
  Pipe pipe;
  List list;
  List elseList;
};

struct Tree;

struct TemplateNode : Node {
  explicit TemplateNode(std::uint32_t p) : Node(NodeKind::Template, p) {}
  std::string name;
  std::unique_ptr<Pipe> pipe;
  const Tree* target = nullptr;
};

struct Tree {
  std::string name;       // the template's name
  std::string parseName;  // the template whose source holds it (for positions)
  std::shared_ptr<const std::string> source;
  List root;
};

std::unique_ptr<Pipe> clonePipe(const Pipe& p);
Pipe copyPipe(const Pipe& p);
List cloneList(const List& l);

// "LINE:COL" of a byte offset, both counted from 1.
std::string position(const std::string& source, std::uint32_t pos);

}  // namespace zarvo::tmpl::ast
