// A whole form request from the fuzzer: the first line is the request target, the
// second the Content-Type, the rest the body, read in pieces whose size the first byte
// picks. Whatever parses keeps query values apart from body values, in order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/form.hpp"
#include "http/request.hpp"

namespace {

using namespace zarvo::http;

class SlicedBodyReader : public BodyReader {
 public:
  SlicedBodyReader(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  zarvo::base::Result<std::size_t> read(std::span<char> buffer) override {
    std::size_t n = std::min({buffer.size(), data_.size(), step_});
    std::copy_n(data_.data(), n, buffer.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

std::string_view takeLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + (data[0] & 0x3f) * 13;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view target = takeLine(rest);
  std::string_view contentType = takeLine(rest);

  Request r;
  r.method = (data[0] & 0x40) ? "POST" : "GET";
  if (!setTarget(r, target)) return 0;
  r.headers.set("Content-Type", std::string(contentType));
  SlicedBodyReader reader(rest, step);
  r.body = &reader;
  auto form = parseForm(r, (data[0] & 0x80) ? 16 : 4096);
  if (!form) return 0;

  // The query part is the query string's own parse, whatever the body was.
  auto query = parseUrlEncoded(r.rawQuery);
  if (!query || *query != form->queryValues) std::abort();
  for (const auto& [name, value] : form->queryValues) {
    auto v = form->value(name);
    if (!v) std::abort();
    // The first query pair of that name answers, before any body value.
    auto first = std::find_if(form->queryValues.begin(), form->queryValues.end(),
                              [&](const auto& p) { return p.first == name; });
    if (*v != first->second) std::abort();
    auto q = r.queryValue(name);
    if (q && *q != first->second) std::abort();
  }
  for (const auto& [name, value] : form->bodyValues)
    if (!form->value(name)) std::abort();
  return 0;
}
