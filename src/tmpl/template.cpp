/*
 * Ties parsing, escaping and execution together around one Impl, which holds the functions, the
 * trees by name and the limits. Functions are registered first, since parsing resolves their names
 * to indexes and refuses unknown ones. Parsed trees are then stored by name, and execution obtains
 * its tree through the escaping step before running it. Errors travel back as results at each
 * stage.
 */
#include "tmpl/template.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "base/file_descriptor.hpp"
#include "base/text.hpp"
#include "tmpl/impl.hpp"
#include "tmpl/parser.hpp"

namespace zarvo::tmpl {

namespace detail {

namespace {
// index counts from 0 and the message from 1, so index 0 reads "argument 1".
base::Error wrongKind(std::string_view want, const Value& v, std::size_t index) {
  return base::Error{fmt::format("argument {}: expected {}, got {}", index + 1, want, kindName(v.kind()))};
}
}  // namespace

base::Result<std::int64_t> argInt(const Value& v, std::size_t index) {
  if (v.kind() != Kind::Int) return std::unexpected(wrongKind("int", v, index));
  return v.asInt();
}

// Integers are widened, though beyond 2^53 they may be rounded. argInt does not convert the other
// way.
base::Result<double> argDouble(const Value& v, std::size_t index) {
  if (v.kind() == Kind::Double) return v.asDouble();
  if (v.kind() == Kind::Int) return static_cast<double>(v.asInt());
  return std::unexpected(wrongKind("float", v, index));
}

base::Result<std::string> argString(const Value& v, std::size_t index) {
  if (v.kind() != Kind::String && v.kind() != Kind::Html) return std::unexpected(wrongKind("string", v, index));
  return v.asString();
}

base::Result<bool> argBool(const Value& v, std::size_t index) {
  if (v.kind() != Kind::Bool) return std::unexpected(wrongKind("bool", v, index));
  return v.asBool();
}

base::Error wrongArgCount(std::size_t want, std::size_t got) {
  return base::Error{fmt::format("wrong number of args: want {} got {}", want, got)};
}

}  // namespace detail

TemplateSet::TemplateSet(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }
TemplateSet::~TemplateSet() = default;
// A moved-from set has no Impl left, so it may just be destroyed or assigned to.
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

const std::string& TemplateSet::name() const { return impl_->name; }

void TemplateSet::addRawFunction(std::string name, Function fn) {
  // A name registered again keeps its index, so trees parsed earlier, which refer to functions by
  // index, reach the new one.
  auto it = impl_->functionIndex.find(name);
  if (it != impl_->functionIndex.end()) {
    impl_->functions[static_cast<std::size_t>(it->second)] = std::move(fn);
    return;
  }
  // The index is the size before the push, so both statements must stay in this order.
  impl_->functionIndex.emplace(std::move(name), static_cast<int>(impl_->functions.size()));
  impl_->functions.push_back(std::move(fn));
}

base::Result<void> TemplateSet::parseFile(const std::filesystem::path& file) {
  base::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(fmt::format("open {}: {}", file.string(), base::lowerFirstLetter(base::errnoText(errno))));
  auto text = base::readAll(fd.get());
  if (!text) return base::fail(fmt::format("read {}: {}", file.string(), base::lowerFirstLetter(text.error().message)));
  // The directory is dropped from the name, so `a/x.html` and `b/x.html` both become `x.html` and
  // the later one replaces the earlier.
  return parse(file.filename().string(), *text);
}

base::Result<void> TemplateSet::parse(std::string name, std::string_view text) {
  auto source = std::make_shared<const std::string>(text);
  FunctionLookup lookup = [this](std::string_view fn) {
    auto it = impl_->functionIndex.find(fn);
    return it == impl_->functionIndex.end() ? -1 : it->second;
  };
  auto trees = parseTemplates(std::move(name), std::move(source), lookup);
  // Leaves before the set is touched, so a failed parse keeps the earlier templates.
  if (!trees) return std::unexpected(trees.error());
  impl_->resetEscaping();
  for (auto& t : *trees) {
    auto& slot = impl_->trees[t->name];
    // A replaced tree is moved aside instead of destroyed, so pointers to it stay valid. Of two
    // trees with one name in the same source, the later wins.
    if (slot) impl_->replaced.push_back(std::move(slot));
    slot = std::move(t);
  }
  return {};
}

bool TemplateSet::has(std::string_view name) const { return impl_->trees.contains(name); }

std::vector<std::string> TemplateSet::templateNames() const {
  std::vector<std::string> names;
  for (const auto& [n, t] : impl_->trees) names.push_back(n);
  return names;
}

base::Result<void> TemplateSet::escape(std::string_view name) {
  // Runs the same step as executeTemplate, so its errors can be found before anything is written.
  auto r = escapeEntry(*impl_, name);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<void> TemplateSet::execute(const Sink& out, const Value& data) {
  // Runs the template whose name equals the set's own, so one must have been parsed under that
  // name.
  return executeTemplate(out, impl_->name, data);
}

base::Result<void> TemplateSet::executeTemplate(const Sink& out, std::string_view name, const Value& data) {
  auto tree = escapeEntry(*impl_, name);
  if (!tree) return std::unexpected(tree.error());
  return executeTree(*impl_, **tree, out, data);
}

void TemplateSet::setStepLimit(std::uint64_t steps) { impl_->stepLimit = steps; }

base::Result<std::string> executeToString(TemplateSet& set, std::string_view name, const Value& data) {
  std::string out;
  auto r = set.executeTemplate(
      [&](std::string_view s) {
        out.append(s);
        return true;
      },
      name, data);
  // Output gathered before a failure is dropped.
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace zarvo::tmpl
