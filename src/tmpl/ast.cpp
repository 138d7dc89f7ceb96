/*
 * Copies parsed template trees in depth and turns a byte offset in a template's source into a line
 * and column. The copying is recursive along two paths: lists copy their nodes, whose branches
 * hold further lists, and pipes copy their commands, whose arguments may hold further pipes.
 * Nested nodes and pipes are newly allocated, so a copied tree owns its own.
 */
#include "tmpl/ast.hpp"

#include <fmt/format.h>

namespace zarvo::tmpl::ast {

namespace {

// The nested pipe is the one member cloned through a new allocation; an argument without one ends
// the recursion.
Arg cloneArg(const Arg& a) {
  Arg c;
  c.kind = a.kind;
  c.pos = a.pos;
  c.literal = a.literal;
  c.name = a.name;
  c.fields = a.fields;
  if (a.pipe) c.pipe = clonePipe(*a.pipe);
  c.builtin = a.builtin;
  c.function = a.function;
  return c;
}

std::unique_ptr<Node> cloneNode(const Node& n) {
  switch (n.kind) {
    case NodeKind::Text: {
      auto& t = static_cast<const TextNode&>(n);
      return std::make_unique<TextNode>(t);
    }
    case NodeKind::Action: {
      auto& a = static_cast<const ActionNode&>(n);
      auto c = std::make_unique<ActionNode>(a.pos);
      c->pipe = copyPipe(a.pipe);
      c->esc = a.esc;
      return c;
    }
    case NodeKind::If:
    case NodeKind::Range:
    case NodeKind::With: {
      auto& b = static_cast<const BranchNode&>(n);
      auto c = std::make_unique<BranchNode>(b.kind, b.pos);
      c->pipe = copyPipe(b.pipe);
      c->list = cloneList(b.list);
      c->elseList = cloneList(b.elseList);
      return c;
    }
    case NodeKind::Template: {
      auto& t = static_cast<const TemplateNode&>(n);
      auto c = std::make_unique<TemplateNode>(t.pos);
      c->name = t.name;
      // The pipe is optional here, and a null one stays null in the copy.
      if (t.pipe) c->pipe = clonePipe(*t.pipe);
      c->target = t.target;
      return c;
    }
    case NodeKind::Break:
    case NodeKind::Continue: return std::make_unique<Node>(n.kind, n.pos);
  }
  return nullptr;
}

}  // namespace

Pipe copyPipe(const Pipe& p) {
  Pipe c;
  c.pos = p.pos;
  c.end = p.end;
  c.isAssign = p.isAssign;
  c.decl = p.decl;
  c.cmds.reserve(p.cmds.size());
  for (const auto& cmd : p.cmds) {
    Command cc;
    cc.pos = cmd.pos;
    cc.end = cmd.end;
    cc.args.reserve(cmd.args.size());
    for (const auto& a : cmd.args) cc.args.push_back(cloneArg(a));
    c.cmds.push_back(std::move(cc));
  }
  return c;
}

std::unique_ptr<Pipe> clonePipe(const Pipe& p) { return std::make_unique<Pipe>(copyPipe(p)); }

List cloneList(const List& l) {
  List c;
  c.reserve(l.size());
  // Each entry is dereferenced, so a list must hold no null node.
  for (const auto& n : l) c.push_back(cloneNode(*n));
  return c;
}

// Line and column count from 1, the column in bytes, and an offset past the end is taken as the
// end. For "ab\ncd" and offset 4, the newline at 2 sets lineStart to 3, giving "2:2".
std::string position(const std::string& source, std::uint32_t pos) {
  std::size_t line = 1, lineStart = 0;
  std::size_t end = std::min<std::size_t>(pos, source.size());
  for (std::size_t i = 0; i < end; ++i)
    if (source[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  return fmt::format("{}:{}", line, end - lineStart + 1);
}

}  // namespace zarvo::tmpl::ast
