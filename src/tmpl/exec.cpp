// The executor: walks an escaped tree with the data, evaluates pipelines and writes
// each action's output through the stages the escaper chose. Output is collected in
// a buffer and handed to the sink in pieces of at most kFlushSize bytes (a single value
// or text longer than that goes whole); the buffers belong to the thread and keep their
// room from one execution to the next.
#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include <deque>

#include "base/text.hpp"
#include "tmpl/builtins.hpp"
#include "tmpl/impl.hpp"
#include "tmpl/text.hpp"

namespace zarvo::tmpl {

using namespace ast;

namespace {

// Pieces stay small so that a reader sees the output as it is produced; the writer
// gathers them into its own larger buffer.
constexpr std::size_t kFlushSize = 4 * 1024;
// Room a thread's buffers may keep between executions; one huge value does not pin
// its size for the life of the thread.
constexpr std::size_t kKeptRoom = 1024 * 1024;

// Pending output, the text of a non-string value, and two strings that chained escape stages use
// in turn.
struct Buffers {
  std::string out, scratch, a, b;
};
thread_local Buffers tBuffers;
thread_local bool tBuffersBusy = false;

// The thread's buffers for one execution, or buffers of its own when an outer execution
// on the same thread (a function that executes a template) already has them.
class BufferLease {
 public:
  BufferLease() : mine_(!tBuffersBusy), use_(mine_ ? &tBuffers : &own_) {
    if (mine_) tBuffersBusy = true;
    // Twice the piece size lets a nearly full buffer take another escaped value of up to a piece
    // without growing.
    if (use_->out.capacity() < kFlushSize * 2) use_->out.reserve(kFlushSize * 2);
  }
  // Only the lease that took the thread's buffers clears them and lifts the busy flag; a nested
  // lease just drops its own.
  ~BufferLease() {
    if (!mine_) return;
    for (std::string* s : {&use_->out, &use_->scratch, &use_->a, &use_->b}) {
      s->clear();
      if (s->capacity() > kKeptRoom) std::string().swap(*s);
    }
    tBuffersBusy = false;
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  Buffers& get() { return *use_; }

 private:
  // The order of these members matters: use_ is initialized from mine_, so mine_ must be declared
  // first.
  bool mine_;
  Buffers own_;
  Buffers* use_;
};

// Stands for each missing value, so that a Slot or a field lookup can point at null without owning
// one.
const Value kNull;

// A value produced by evaluation: either a reference to one that outlives the
// evaluation (data, variables, literals) or an owned one.
class Slot {
 public:
  Slot() = default;
  // Copying the pointer is right only because ref_ never points into own_; a reference into own_
  // would still name the old slot after a move.
  Slot(Slot&& o) noexcept : ref_(o.ref_), own_(std::move(o.own_)) {}
  Slot& operator=(Slot&& o) noexcept {
    ref_ = o.ref_;
    own_ = std::move(o.own_);
    return *this;
  }
  const Value& get() const { return ref_ ? *ref_ : own_; }
  // A value taken earlier stays in own_ but is hidden, so one slot can serve several evaluations
  // in a row, as in the and/or loop of call.
  void refer(const Value* v) { ref_ = v; }
  void take(Value v) {
    own_ = std::move(v);
    ref_ = nullptr;
  }
  bool owned() const { return ref_ == nullptr; }

 private:
  // A slot that nothing was put into reads as null; invoke relies on this for a template called
  // without an argument.
  const Value* ref_ = &kNull;
  Value own_;
};

// What a node tells the list around it. Break and Continue travel up to the nearest range; Stop
// unwinds the whole execution, after an error or once the sink is closed.
enum class Flow { Normal, Break, Continue, Stop };

// State of one execution. Evaluation methods return false after recording an error, node methods
// turn that into Flow::Stop, and each level restores dot_, tree_ and the variables on its way out.
// Errors, steps and variables are not reset, so an executor serves a single run.
class Executor {
 public:
  Executor(TemplateSet::Impl& set, const Sink& sink)
      : set_(set),
        sink_(sink),
        buf_(buffers_.get().out),
        scratch_(buffers_.get().scratch),
        a_(buffers_.get().a),
        b_(buffers_.get().b) {}

  // The data must outlive the run because dot_ points at it. Output produced before an error is
  // still flushed, so the sink may have received part of the text when this returns a failure.
  base::Result<void> run(const Tree& tree, const Value& data) {
    tree_ = &tree;
    vars_.push_back(Var{"$", data});
    dot_ = &data;
    Flow f = list(tree.root);
    if (f != Flow::Stop)
      flush();
    else if (!sinkClosed_)
      flush();
    if (!error_.empty()) return base::fail(error_);
    return {};
  }

 private:
  // The name is a view into the tree's declaration, or the literal "$", and so must outlive the
  // variable.
  struct Var {
    std::string_view name;
    Value value;
  };

  // ---- errors ----

  std::string snippet(std::uint32_t pos, std::uint32_t end) const {
    const std::string& src = *tree_->source;
    if (pos >= src.size() || end <= pos) return "?";
    std::string_view s(src.data() + pos, std::min<std::size_t>(end - pos, 60));
    return std::string(base::trimEnd(s));
  }

  // The first error wins; later ones are ignored while the execution unwinds. Returning Stop lets
  // node methods write `return fail(...)`, while evaluation methods drop it and return false.
  Flow fail(std::uint32_t pos, std::uint32_t end, std::string_view msg) {
    if (error_.empty())
      error_ = fmt::format("template: {}:{}: executing {:?} at <{}>: {}", tree_->parseName,
                           position(*tree_->source, pos), tree_->name, snippet(pos, end), msg);
    return Flow::Stop;
  }
  bool failed() const { return !error_.empty(); }

  // Counts one unit of work for a call, a pipeline or a pass of a range. A limit of 0 means none,
  // and then nothing is counted.
  bool step(std::uint32_t pos) {
    if (set_.stepLimit && ++steps_ > set_.stepLimit) {
      fail(pos, pos, "step limit exceeded");
      return false;
    }
    return true;
  }

  // ---- output ----

  void flush() {
    send(buf_);
    buf_.clear();
  }
  // Hands one piece to the sink. A refusal or an exception closes the sink for good, so no later
  // piece is offered, and becomes the execution's error unless one is already recorded.
  void send(std::string_view piece) {
    if (piece.empty() || sinkClosed_) return;
    bool ok = false;
    std::string why = "output closed by the reader";
    try {
      ok = sink_(piece);
    } catch (const std::exception& e) {
      why = fmt::format("writing the output failed: {}", e.what());
    } catch (...) {
      why = "writing the output failed";
    }
    if (!ok) {
      sinkClosed_ = true;
      if (error_.empty()) error_ = fmt::format("template: {}: {}", tree_->name, why);
    }
  }
  // Flushes first when the text would not fit: with 4000 bytes pending, a text of 200 sends the
  // 4000 and then starts a new piece. False means the sink is closed.
  bool write(std::string_view s) {
    if (buf_.size() + s.size() > kFlushSize) flush();
    // The buffer is empty here, either just flushed or empty before, so sending directly keeps the
    // output in order.
    if (s.size() >= kFlushSize)
      send(s);  // a long text goes out as it is, uncopied
    else
      buf_.append(s);
    return !sinkClosed_;
  }
  // After a value was escaped onto the end of the buffer (from `before` on): what went
  // past a full piece leaves as pieces of their own.
  void settle(std::size_t before) {
    if (buf_.size() <= kFlushSize) return;
    if (before > 0) {
      send(std::string_view(buf_).substr(0, before));
      buf_.erase(0, before);
    }
    if (buf_.size() >= kFlushSize) flush();
  }

  // The text of a value for escaping functions: null prints as nothing.
  std::string_view textOf(const Value& v, std::string& scratch) {
    switch (v.kind()) {
      case Kind::String:
      case Kind::Html: return v.asString();
      case Kind::Null: return {};
      default:
        scratch.clear();
        appendText(scratch, v);
        return scratch;
    }
  }

  // Appends the result of one escaping step to `out`, which must not be the string that `s` views.
  // `v` is the original value and is given to the first step only; later steps see just text.
  void stage(Esc e, std::string_view s, const Value* v, std::string& out) {
    switch (e) {
      case Esc::Html:
        // Only a value of kind Html that reaches this step directly is copied as it is. The Rcdata
        // and attribute steps below escape it like other text.
        if (v && v->kind() == Kind::Html) {
          out += v->asString();
          return;
        }
        escapeHtml(out, s);
        return;
      case Esc::Rcdata:
      case Esc::AttrQuoted: escapeHtml(out, s); return;
      case Esc::AttrUnquoted: escapeHtmlUnquoted(out, s); return;
      case Esc::AttrQuotedRef: escapeHtmlAfterRef(out, s, false); return;
      case Esc::AttrUnquotedRef: escapeHtmlAfterRef(out, s, true); return;
      case Esc::Comment: return;
      // A refused URL is replaced as a whole, so the following steps work on the replacement.
      case Esc::UrlFilter:
        if (urlSchemeAllowed(s))
          out += s;
        else {
          out += '#';
          out += kFiltered;
        }
        return;
      case Esc::UrlNormalize: normalizeUrl(out, s); return;
      case Esc::UrlEscape: escapeUrl(out, s); return;
      case Esc::Srcset: filterSrcset(out, s); return;
      // The original value is needed here, since its text alone would turn a number or a list into
      // a string.
      case Esc::JsValue:
        if (v)
          appendJsValue(out, *v);
        else
          appendJsValue(out, Value(s));
        return;
      case Esc::JsString: escapeJs(out, s, JsQuote::String); return;
      case Esc::JsTemplate: escapeJs(out, s, JsQuote::Template); return;
      case Esc::JsRegexp: escapeJs(out, s, JsQuote::Regexp); return;
      case Esc::CssValue: filterCssValue(out, s); return;
      case Esc::CssString: escapeCss(out, s); return;
    }
  }

  // No stage writes the plain text, and one stage escapes straight into the output buffer. With
  // three stages, the first fills a_, the second reads a_ into b_ and the two swap, and the third
  // reads a_ into the output buffer. The intermediate strings are separate because a stage cannot
  // read the string it appends to.
  void print(const Value& v, const Escapers& esc) {
    if (esc.count == 0) {
      scratch_.clear();
      write(textOf(v, scratch_));
      return;
    }
    std::string_view text = textOf(v, scratch_);
    const std::size_t before = buf_.size();
    if (esc.count == 1) {
      stage(esc.stage[0], text, &v, buf_);
    } else {
      a_.clear();
      stage(esc.stage[0], text, &v, a_);
      for (int i = 1; i < esc.count; ++i) {
        b_.clear();
        stage(esc.stage[i], a_, nullptr, i + 1 == esc.count ? buf_ : b_);
        if (i + 1 < esc.count) std::swap(a_, b_);
      }
    }
    settle(before);
  }

  // ---- variables ----

  const Value* variable(std::string_view name) const {
    for (std::size_t i = vars_.size(); i-- > frame_;)
      if (vars_[i].name == name) return &vars_[i].value;
    return nullptr;
  }
  // An assignment changes the newest visible variable of that name and outlasts the block it is
  // in; a declaration adds one, which the enclosing block later cuts off by resizing vars_.
  void declare(const Pipe& p, const Value& v) {
    std::string_view name = p.decl[0];
    if (p.isAssign) {
      for (std::size_t i = vars_.size(); i-- > frame_;)
        if (vars_[i].name == name) {
          vars_[i].value = v;
          return;
        }
    }
    vars_.push_back(Var{name, v});
  }

  // ---- evaluation ----

  bool field(const Value& v, std::string_view name, const Value*& out, std::uint32_t pos, std::uint32_t end) {
    switch (v.kind()) {
      case Kind::Map: {
        const auto& m = v.asMap();
        auto it = m.find(name);
        out = it == m.end() ? &kNull : &it->second;
        return true;
      }
      case Kind::Record: {
        const Value* f = v.asRecord().find(name);
        if (!f) {
          fail(pos, end, fmt::format("can't evaluate field {} in type record", name));
          return false;
        }
        out = f;
        return true;
      }
      case Kind::Null: out = &kNull; return true;
      default:
        fail(pos, end, fmt::format("can't evaluate field {} in type {}", name, kindName(v.kind())));
        return false;
    }
  }

  // Applies the field chain of an argument to a base value.
  bool fields(const Arg& a, Slot& s, std::uint32_t end) {
    if (a.fields.empty()) return true;
    const Value* cur = &s.get();
    for (auto f : a.fields)
      if (!field(*cur, f, cur, a.pos, end)) return false;
    if (s.owned()) {
      Value copy = *cur;  // cur may live inside the owned value
      s.take(std::move(copy));
    } else {
      s.refer(cur);
    }
    return true;
  }

  // Evaluates one argument into `out`, by reference where the value already lives elsewhere. A
  // function named as an argument is called without arguments of its own.
  bool arg(const Arg& a, Slot& out, std::uint32_t end) {
    switch (a.kind) {
      case ArgKind::Dot: out.refer(dot_); return fields(a, out, end);
      case ArgKind::Variable: {
        const Value* v = variable(a.name);
        if (!v) {
          fail(a.pos, end, fmt::format("undefined variable: {}", a.name));
          return false;
        }
        out.refer(v);
        return fields(a, out, end);
      }
      case ArgKind::Literal: out.refer(&a.literal); return true;
      case ArgKind::Nil: out.refer(&kNull); return true;
      case ArgKind::Pipe:
        if (!pipe(*a.pipe, out)) return false;
        return fields(a, out, end);
      case ArgKind::Function: return call(a, {}, nullptr, out, end);
    }
    return false;
  }

  // `final` is the result of the previous command in the pipeline, or null for the first; it
  // becomes the last argument. On success `out` owns its value.
  bool call(const Arg& fn, std::span<const Arg> args, const Slot* final, Slot& out, std::uint32_t end) {
    if (!step(fn.pos)) return false;
    if (fn.builtin == Builtin::And || fn.builtin == Builtin::Or) {
      std::size_t n = args.size() + (final ? 1 : 0);
      if (n == 0) {
        fail(fn.pos, end, fmt::format("wrong number of args for {}: want at least 1 got 0", fn.name));
        return false;
      }
      // Arguments are evaluated one at a time and the deciding one is the result: `and 1 0 2`
      // stops at 0 and never evaluates 2, while `or 0 5 2` gives 5. If none decides, the last is
      // the result.
      bool isAnd = fn.builtin == Builtin::And;
      for (std::size_t i = 0; i < n; ++i) {
        if (i < args.size()) {
          if (!arg(args[i], out, end)) return false;
        } else {
          out.take(final->get());
        }
        if (out.get().truthy() != isAnd) break;
      }
      if (!out.owned()) out.take(out.get());
      return true;
    }
    // Arguments of the usual few-argument call stay on the stack.
    boost::container::small_vector<Value, 4> values;
    values.reserve(args.size() + 1);
    for (const Arg& a : args) {
      Slot s;
      if (!arg(a, s, end)) return false;
      values.push_back(s.get());
    }
    if (final) values.push_back(final->get());
    std::span<const Value> argv(values.data(), values.size());
    base::Result<Value> r = base::fail("no result");
    if (fn.builtin != Builtin::None) {
      r = callBuiltin(fn.builtin, argv);
    } else {
      // A registered function is the program's code: whatever it throws becomes this
      // execution's error rather than leaving the engine.
      try {
        r = set_.functions[static_cast<std::size_t>(fn.function)](argv);
      } catch (const std::exception& e) {
        r = base::fail(e.what());
      } catch (...) {
        r = base::fail("unknown exception");
      }
    }
    if (!r) {
      const std::string& m = r.error().message;
      // Built-in messages stand as they are, and one that already starts with "error calling " is
      // not wrapped a second time.
      if (fn.builtin != Builtin::None || m.starts_with("error calling "))
        fail(fn.pos, end, m);
      else
        fail(fn.pos, end, fmt::format("error calling {}: {}", fn.name, m));
      return false;
    }
    // Under a step limit, long results count as work too: a template that grows a
    // text through nested calls is stopped by its size, not only by its steps.
    if (set_.stepLimit && (r->kind() == Kind::String || r->kind() == Kind::Html)) {
      // A result of 6400 bytes costs 100 steps; below 64 bytes it adds nothing to the step of the
      // call itself.
      steps_ += r->asString().size() / 64;
      if (steps_ > set_.stepLimit) {
        fail(fn.pos, end, "step limit exceeded");
        return false;
      }
    }
    out.take(std::move(*r));
    return true;
  }

  // Needs at least one argument in the command. Only a function can take arguments or a piped
  // value, so `.x | .y` is an error.
  bool command(const Command& c, const Slot* final, Slot& out) {
    const Arg& first = c.args.front();
    if (first.kind == ArgKind::Function) return call(first, std::span<const Arg>(c.args).subspan(1), final, out, c.end);
    if (c.args.size() > 1 || final) {
      fail(first.pos, c.end, "can't give argument to non-function");
      return false;
    }
    if (first.kind == ArgKind::Nil) {
      fail(first.pos, c.end, "nil is not a command");
      return false;
    }
    return arg(first, out, c.end);
  }

  // Each result feeds the next command: `.x | f 1` calls f with 1 and then the value of .x. `out`
  // is written only on success.
  bool pipe(const Pipe& p, Slot& out) {
    if (!step(p.pos)) return false;
    Slot prev;
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      Slot r;
      if (!command(p.cmds[i], i ? &prev : nullptr, r)) return false;
      prev = std::move(r);
    }
    out = std::move(prev);
    return true;
  }

  // ---- nodes ----

  Flow list(const List& l) {
    for (const auto& n : l) {
      Flow f = node(*n);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow node(const Node& n) {
    switch (n.kind) {
      case NodeKind::Text: {
        auto& t = static_cast<const TextNode&>(n);
        return write(t.out) ? Flow::Normal : Flow::Stop;
      }
      case NodeKind::Action: {
        auto& a = static_cast<const ActionNode&>(n);
        Slot v;
        if (!pipe(a.pipe, v)) return Flow::Stop;
        // An action that declares or assigns prints nothing.
        if (!a.pipe.decl.empty()) {
          declare(a.pipe, v.get());
          return Flow::Normal;
        }
        print(v.get(), a.esc);
        return sinkClosed_ ? Flow::Stop : Flow::Normal;
      }
      case NodeKind::If:
      case NodeKind::With: return conditional(static_cast<const BranchNode&>(n));
      case NodeKind::Range: return range(static_cast<const BranchNode&>(n));
      case NodeKind::Template: return invoke(static_cast<const TemplateNode&>(n));
      case NodeKind::Break: return Flow::Break;
      case NodeKind::Continue: return Flow::Continue;
    }
    return Flow::Normal;
  }

  // Variables declared in the pipeline or in either branch end here, since vars_ is cut back to
  // its size on entry.
  Flow conditional(const BranchNode& b) {
    std::size_t mark = vars_.size();
    Slot v;
    if (!pipe(b.pipe, v)) return Flow::Stop;
    if (!b.pipe.decl.empty()) declare(b.pipe, v.get());
    Flow f;
    if (v.get().truthy()) {
      if (b.kind == NodeKind::With) {
        const Value* saved = dot_;
        // The body may assign to the variable this value came from, so dot_ points at a copy held
        // for the whole body.
        const Value held = v.get();
        dot_ = &held;
        f = list(b.list);
        dot_ = saved;
      } else {
        f = list(b.list);
      }
    } else {
      f = list(b.elseList);
    }
    vars_.resize(mark);
    return f;
  }

  // Runs the body once per element, or the else list when there was none. Stop leaves at once,
  // Break ends the loop, and Continue needs no case because it has already ended the body's list.
  Flow range(const BranchNode& b) {
    Slot v;
    if (!pipe(b.pipe, v)) return Flow::Stop;
    // Held here so that the body cannot free what it iterates over by assigning to
    // the variable it came from.
    const Value over = v.get();
    const Value* saved = dot_;
    std::size_t mark = vars_.size();
    const auto& decl = b.pipe.decl;
    // One variable receives the element, two receive the key and the element. New variables are
    // pushed for each pass and removed by `body`; assigned ones keep their last value after the
    // loop.
    auto bind = [&](const Value& key, const Value& elem) {
      if (decl.size() == 1) {
        if (b.pipe.isAssign)
          declare(b.pipe, elem);
        else
          vars_.push_back(Var{decl[0], elem});
      } else if (decl.size() == 2) {
        if (b.pipe.isAssign) {
          assign(decl[0], key);
          assign(decl[1], elem);
        } else {
          vars_.push_back(Var{decl[0], key});
          vars_.push_back(Var{decl[1], elem});
        }
      }
    };
    auto body = [&](const Value& key, const Value& elem) {
      // Counting each pass lets the step limit end a long range even when its body is empty.
      if (!step(b.pos)) return Flow::Stop;
      bind(key, elem);
      dot_ = &elem;
      Flow f = list(b.list);
      vars_.resize(mark);
      dot_ = saved;
      return f;
    };
    bool any = false;
    switch (over.kind()) {
      case Kind::List: {
        const auto& l = over.asList();
        for (std::size_t i = 0; i < l.size(); ++i) {
          any = true;
          Flow f = body(Value(static_cast<std::int64_t>(i)), l[i]);
          if (f == Flow::Stop) return f;
          if (f == Flow::Break) break;
        }
        break;
      }
      case Kind::Map:
        for (const auto& [k, e] : over.asMap()) {
          any = true;
          Flow f = body(Value(k), e);
          if (f == Flow::Stop) return f;
          if (f == Flow::Break) break;
        }
        break;
      // Ranging over 3 gives 0, 1 and 2, each as both the element and dot; zero or a negative
      // number runs the else list.
      case Kind::Int: {
        if (decl.size() == 2) return fail(b.pipe.pos, b.pipe.end, "can't use two variables to range over an integer");
        std::int64_t n = over.asInt();
        for (std::int64_t i = 0; i < n; ++i) {
          any = true;
          Value cur(i);
          Flow f = body(cur, cur);
          if (f == Flow::Stop) return f;
          if (f == Flow::Break) break;
        }
        break;
      }
      case Kind::Null: break;
      default: return fail(b.pipe.pos, b.pipe.end, fmt::format("range can't iterate over a {}", kindName(over.kind())));
    }
    // dot_ and the variables are as they were before the range, so a Break from the else list
    // reaches an outer range.
    if (!any) return list(b.elseList);
    return Flow::Normal;
  }

  // Changes the newest visible variable of that name and, unlike declare, does nothing when there
  // is none.
  void assign(std::string_view name, const Value& v) {
    for (std::size_t i = vars_.size(); i-- > frame_;)
      if (vars_[i].name == name) {
        vars_[i].value = v;
        return;
      }
  }

  Flow invoke(const TemplateNode& t) {
    if (!t.target) return fail(t.pos, t.pos, fmt::format("no such template {:?}", t.name));
    if (depth_ >= kMaxCallDepth) return fail(t.pos, t.pos, "exceeded maximum template depth");
    Slot arg;
    // Evaluated before the scope changes, so the argument sees the caller's dot and variables and
    // its errors name the caller's template.
    if (t.pipe && !pipe(*t.pipe, arg)) return Flow::Stop;
    // A new scope: $ is the argument; the caller's variables are out of sight.
    const Value value = arg.get();
    std::size_t savedFrame = frame_;
    const Value* savedDot = dot_;
    const Tree* savedTree = tree_;
    // With 3 variables present, frame_ becomes 3 and the new "$" sits at index 3. tree_ changes
    // too, so that errors quote the called template's source.
    frame_ = vars_.size();
    vars_.push_back(Var{"$", value});
    dot_ = &value;
    tree_ = t.target;
    ++depth_;
    Flow f = list(t.target->root);
    --depth_;
    tree_ = savedTree;
    dot_ = savedDot;
    // Must come before frame_ is restored: it still marks where the called template's variables
    // begin.
    vars_.resize(frame_);
    frame_ = savedFrame;
    // A Break or Continue ends only the called template and does not reach a range in the caller.
    return f == Flow::Stop ? Flow::Stop : Flow::Normal;
  }

  // Declared first because the references to its strings are bound from it in the constructor.
  BufferLease buffers_;
  TemplateSet::Impl& set_;
  const Sink& sink_;
  const Tree* tree_ = nullptr;
  std::deque<Var> vars_;  // references stay valid while variables come and go
  // Index in vars_ of the running template's "$"; lookups do not go below it.
  std::size_t frame_ = 0;
  // Points at a value held by the caller of run or by a conditional, range or invoke still on the
  // stack.
  const Value* dot_ = nullptr;
  std::string &buf_, &scratch_, &a_, &b_;
  std::string error_;
  std::uint64_t steps_ = 0;
  int depth_ = 0;
  bool sinkClosed_ = false;
};

}  // namespace

// The executor lives for this call only, which gives the thread's buffers back on each way out.
base::Result<void> executeTree(TemplateSet::Impl& set, const Tree& tree, const Sink& out, const Value& data) {
  Executor e(set, out);
  return e.run(tree, data);
}

}  // namespace zarvo::tmpl
