#pragma once
// Internal state of a TemplateSet, shared by the parser front end, the escaper and
// the executor.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tmpl/ast.hpp"
#include "tmpl/context.hpp"
#include "tmpl/template.hpp"

namespace zarvo::tmpl {

// Template calls nest at most this deep, while escaping and while executing.
inline constexpr int kMaxCallDepth = 100;

struct EscapeEntry {
  enum class Status { Running, Done, Failed };
  ast::Tree* source = nullptr;
  Context in;
  ast::Tree* result = nullptr;  // the tree annotated for `in`
  Context out;
  Status status = Status::Running;
  bool recursed = false;
  std::string error;
};

struct TemplateSet::Impl {
  std::string name;
  std::vector<Function> functions;
  std::map<std::string, int, std::less<>> functionIndex;
  std::map<std::string, std::unique_ptr<ast::Tree>, std::less<>> trees;
  std::vector<std::unique_ptr<ast::Tree>> replaced;  // kept until the set goes

  // Escaping, reset whenever the set changes.
  std::deque<EscapeEntry> memo;
  std::unordered_map<const ast::Tree*, std::vector<EscapeEntry*>> memoByTree;
  std::unordered_set<const ast::Tree*> claimed;  // trees annotated in place
  std::vector<std::unique_ptr<ast::Tree>> derived;
  std::deque<std::string> texts;  // rewritten template texts
  struct Entry {
    const ast::Tree* tree = nullptr;
    std::string error;
  };
  std::map<std::string, Entry, std::less<>> entries;

  std::uint64_t stepLimit = 0;

  void resetEscaping() {
    memo.clear();
    memoByTree.clear();
    claimed.clear();
    entries.clear();
    // Derived trees may still be named by stale annotations of unreachable nodes; they
    // are dropped with the set.
    for (auto& d : derived) replaced.push_back(std::move(d));
    derived.clear();
  }
};

// Runs the escaper for the template `name` unless done; the annotated tree to execute
// or the error.
base::Result<const ast::Tree*> escapeEntry(TemplateSet::Impl& set, std::string_view name);

// Executes an escaped tree.
base::Result<void> executeTree(TemplateSet::Impl& set, const ast::Tree& tree, const Sink& out, const Value& data);

}  // namespace zarvo::tmpl
