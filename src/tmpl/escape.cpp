// The escaper: walks the templates reachable from an entry point with their HTML
// context, rewrites texts (removing HTML comments), chooses the output stages of every
// action and binds every {{template}} call to a tree escaped for the context of the
// call. A template needed in several contexts is cloned once per context.
#include <fmt/format.h>

#include "tmpl/impl.hpp"
#include "tmpl/parser.hpp"

namespace zarvo::tmpl {

using namespace ast;

namespace {

// One walker serves one entry template. Its members hold only what the walk in progress needs: the
// tree being walked, the loops open in it, the call depth and the last error. Finished results go
// into the set's memo, where later walkers find them.
class Escaper {
 public:
  explicit Escaper(TemplateSet::Impl& set) : set_(set) {}

  // Looks up the pair of source tree and starting context, and walks the body only when that pair
  // is new. On success `result` is the tree to execute for that context and `out` is where it
  // ends; on failure the message is in error_.
  bool escape(Tree& tree, Context in, Context& out, Tree*& result) {
    // The early return lowers the depth itself, because the guard that does it on the other exits
    // is constructed only below.
    if (++depth_ > kMaxCallDepth) {
      --depth_;
      return failAt(0, fmt::format("template calls nested too deeply at {:?}", tree.name));
    }
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};

    auto& entries = set_.memoByTree[&tree];
    for (EscapeEntry* e : entries) {
      // All fields of Context count here, so two calls that differ only in `pending`, for example,
      // get separate entries.
      if (!(e->in == in)) continue;
      switch (e->status) {
        case EscapeEntry::Status::Done:
          out = e->out;
          result = e->result;
          return true;
        case EscapeEntry::Status::Running:
          // A recursive call: assume the template ends where it started and check
          // that assumption once its body is done.
          e->recursed = true;
          out = in;
          result = e->result;
          return true;
        case EscapeEntry::Status::Failed: error_ = e->error; return false;
      }
    }
    // The memo must keep its elements in place: this reference is used again after nested calls
    // have added entries, and memoByTree keeps the pointer.
    EscapeEntry& entry = set_.memo.emplace_back();
    entry.source = &tree;
    entry.in = in;
    // The first context to reach a tree escapes it in place. Each further context works on a copy,
    // since a node has room for only one choice of stages and call target.
    if (set_.claimed.insert(&tree).second) {
      entry.result = &tree;
    } else {
      auto copy = std::make_unique<Tree>();
      copy->name = tree.name;
      copy->parseName = tree.parseName;
      copy->source = tree.source;
      copy->root = cloneList(tree.root);
      entry.result = copy.get();
      set_.derived.push_back(std::move(copy));
    }
    // Registered before the body is walked and with its result already set, so a recursive call
    // finds the Running entry and can bind to the unfinished tree instead of descending again.
    set_.memoByTree[&tree].push_back(&entry);

    const Tree* savedTree = current_;
    // The caller's loops are set aside so that a {{break}} in the called template cannot record
    // its context in a loop of the caller.
    auto savedLoops = std::move(loops_);
    loops_.clear();
    current_ = entry.result;
    Context c = in;
    bool ok = list(entry.result->root, c);
    current_ = savedTree;
    loops_ = std::move(savedLoops);
    if (ok && entry.recursed && !(c == in)) {
      ok = failAt(0, fmt::format("cannot compute the output context of template {:?}: its recursive "
                                 "calls would end in {} but it ends in {}",
                                 tree.name, describe(in), describe(c)));
    }
    if (!ok) {
      entry.status = EscapeEntry::Status::Failed;
      entry.error = error_;
      return false;
    }
    entry.status = EscapeEntry::Status::Done;
    entry.out = c;
    out = c;
    result = entry.result;
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // Returns false in every case, so callers can set the error and leave in one statement.
  bool failAt(std::uint32_t pos, std::string_view msg) {
    if (current_)
      error_ = fmt::format("template: {}:{}: {}", current_->parseName, position(*current_->source, pos), msg);
    else
      error_ = fmt::format("template: {}", msg);
    return false;
  }

  std::string snippet(std::uint32_t pos, std::uint32_t end) const {
    const std::string& src = *current_->source;
    if (pos >= src.size() || end < pos) return "{{...}}";
    std::string s = src.substr(pos, std::min<std::size_t>(end - pos, 80));
    return s + "}}";
  }

  bool list(List& l, Context& c) {
    for (auto& n : l) {
      // Nodes after a {{break}} or {{continue}} stay unwalked. The Dead context goes back through
      // `c`, and join() then lets the other branch decide.
      if (c.state == State::Dead) break;
      if (!node(*n, c)) return false;
    }
    return true;
  }

  bool node(Node& n, Context& c) {
    switch (n.kind) {
      case NodeKind::Text: return text(static_cast<TextNode&>(n), c);
      case NodeKind::Action: return action(static_cast<ActionNode&>(n), c);
      case NodeKind::If:
      case NodeKind::With:
      case NodeKind::Range: return branch(static_cast<BranchNode&>(n), c);
      case NodeKind::Template: return call(static_cast<TemplateNode&>(n), c);
      case NodeKind::Break:
      case NodeKind::Continue:
        if (!loops_.empty()) loops_.back().push_back(c);
        // Resetting the other fields makes all Dead contexts equal, wherever the jump stood.
        c = Context{};
        c.state = State::Dead;
        return true;
    }
    return true;
  }

  bool text(TextNode& t, Context& c) {
    std::string out, err;
    bool rewritten = false;
    if (!scanText(c, t.text, out, rewritten, err)) return failAt(t.pos, err);
    if (rewritten) {
      set_.texts.push_back(std::move(out));
      t.out = set_.texts.back();
    } else {
      t.out = t.text;
    }
    return true;
  }

  // Checks the function word of the last command, so {{.X | html}} matches Builtin::Html. Each
  // command must have at least one argument, as front() requires.
  static bool endsWithBuiltin(const Pipe& p, Builtin b) {
    if (p.cmds.empty()) return false;
    const Arg& a = p.cmds.back().args.front();
    return a.kind == ArgKind::Function && a.builtin == b;
  }

  bool action(ActionNode& a, Context& c) {
    // Cleared first because a range body can be walked twice and actionEscapers() only adds
    // stages.
    a.esc = Escapers{};
    if (!a.pipe.decl.empty()) return true;  // declarations and assignments print nothing
    std::string err;
    // actionEscapers() may already have moved `c` into an attribute value when it fails, so the
    // message describes this copy.
    Context before = c;
    if (!actionEscapers(c, a.esc, err))
      return failAt(a.pos, fmt::format("cannot escape {}: {} ({})", snippet(a.pos, a.pipe.end), err, describe(before)));
    // A pipeline that already ends in html (or urlquery) where that is exactly the
    // escaping needed: keep its output as it is rather than escaping twice.
    const auto& st = a.esc.stage;
    // Requiring a single stage keeps the full chain where html alone is not enough: in a quoted
    // URL attribute the stages may be UrlFilter, UrlNormalize and AttrQuoted, and all three stay.
    if (endsWithBuiltin(a.pipe, Builtin::Html) && a.esc.count == 1 &&
        (st[0] == Esc::Html || st[0] == Esc::Rcdata || st[0] == Esc::AttrQuoted))
      a.esc = Escapers{};
    else if (endsWithBuiltin(a.pipe, Builtin::Urlquery) && a.esc.count >= 1 && st[0] == Esc::UrlEscape) {
      // Only the URL stage is dropped. In a quoted query, UrlEscape and AttrQuoted become
      // AttrQuoted alone.
      Escapers rest;
      for (int i = 1; i < a.esc.count; ++i) rest.add(st[i]);
      a.esc = rest;
    }
    return true;
  }

  bool branchError(const BranchNode& b, const Context& x, const Context& y, std::string_view extra = {}) {
    std::string_view kw = b.kind == NodeKind::If ? "if" : b.kind == NodeKind::Range ? "range" : "with";
    return failAt(b.pos, fmt::format("{}{{{{{}}}}} branches end in different contexts: {} and {}", extra, kw,
                                     describe(x), describe(y)));
  }

  bool joinLoopExits(Context& body) {
    for (const Context& exit : loops_.back()) {
      Context j;
      if (!join(body, exit, j)) return false;
      body = j;
    }
    return true;
  }

  bool branch(BranchNode& b, Context& c) {
    if (b.kind != NodeKind::Range) {
      // Both branches start from the same context. Without an {{else}}, `e` stays equal to `c`, so
      // the body must end somewhere that joins with its own start.
      Context t = c, e = c;
      if (!list(b.list, t) || !list(b.elseList, e)) return false;
      Context j;
      if (!join(t, e, j)) return branchError(b, t, e);
      c = j;
      return true;
    }
    // Collects the contexts at this loop's {{break}} and {{continue}} nodes. A failing return
    // leaves it pushed, and escape() then restores the whole stack.
    loops_.emplace_back();
    Context body = c;
    if (!list(b.list, body)) return false;
    if (!joinLoopExits(body)) return branchError(b, body, loops_.back().front());
    if (!(body == c)) {
      // The body runs again from where it ended: it must work from both places.
      Context start;
      if (!join(c, body, start)) return branchError(b, c, body, "on re-entry: ");
      // The second pass records its own exits, so those of the first must not be joined again.
      loops_.back().clear();
      Context again = start;
      if (!list(b.list, again)) return false;
      if (!joinLoopExits(again)) return branchError(b, again, loops_.back().front());
      Context settled;
      // One more round must not widen the context further. For {{range .L}}{{.}}{{end}} at the
      // start of a URL, the first pass goes from None to Data, the join gives Data, and the second
      // pass starts and ends in Data, so it has settled.
      if (!join(start, again, settled) || !(settled == start)) return branchError(b, start, again, "on re-entry: ");
      body = start;
    }
    // Popped before the else list is walked: a {{break}} there belongs to the enclosing loop.
    loops_.pop_back();
    Context e = c;
    if (!list(b.elseList, e)) return false;
    Context j;
    if (!join(body, e, j)) return branchError(b, body, e);
    c = j;
    return true;
  }

  bool call(TemplateNode& t, Context& c) {
    auto it = set_.trees.find(t.name);
    if (it == set_.trees.end()) return failAt(t.pos, fmt::format("no such template {:?}", t.name));
    Context out;
    Tree* result = nullptr;
    if (!escape(*it->second, c, out, result)) return false;
    t.target = result;
    c = out;
    return true;
  }

  TemplateSet::Impl& set_;
  const Tree* current_ = nullptr;
  std::vector<std::vector<Context>> loops_;
  std::string error_;
  int depth_ = 0;
};

}  // namespace

// Caches the tree or the error under the entry name, so asking again repeats the first answer
// without another walk. An entry template starts in HTML text and must end there too.
base::Result<const Tree*> escapeEntry(TemplateSet::Impl& set, std::string_view name) {
  if (auto it = set.entries.find(name); it != set.entries.end()) {
    if (!it->second.error.empty()) return base::fail(it->second.error);
    return it->second.tree;
  }
  auto& entry = set.entries[std::string(name)];
  auto tree = set.trees.find(name);
  if (tree == set.trees.end()) {
    entry.error = fmt::format("template: no template {:?} in the set {:?}", std::string(name), set.name);
    return base::fail(entry.error);
  }
  Escaper escaper(set);
  Context out;
  Tree* result = nullptr;
  if (!escaper.escape(*tree->second, Context{}, out, result)) {
    entry.error = escaper.error();
    // A later walk would take an entry left Running for a recursive call and trust its assumed end
    // context.
    for (auto& m : set.memo)
      if (m.status == EscapeEntry::Status::Running) {
        m.status = EscapeEntry::Status::Failed;
        m.error = entry.error;
      }
    return base::fail(entry.error);
  }
  if (out.state != State::Text) {
    entry.error = fmt::format("template: {}: ends in a non-text context: {}", std::string(name), describe(out));
    return base::fail(entry.error);
  }
  entry.tree = result;
  return result;
}

}  // namespace zarvo::tmpl
