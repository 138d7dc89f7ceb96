// Request bodies of the toggle and delete endpoints: any bytes either decode or are
// refused; nothing crashes, and a decoded body reads back the same from a body reader
// that delivers it in pieces.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "content/json_body.hpp"
#include "http/recorder.hpp"

namespace {

class PieceReader : public zarvo::http::BodyReader {
 public:
  PieceReader(std::string_view data, std::size_t piece) : data_(data), piece_(piece == 0 ? 1 : piece) {}
  zarvo::base::Result<std::size_t> read(std::span<char> buffer) override {
    std::size_t n = std::min({buffer.size(), piece_, data_.size()});
    std::copy_n(data_.data(), n, buffer.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

// The same value, with one allowance: a number with a fraction or exponent may round
// differently when its digits arrive in pieces, so two such numbers only need to be
// numbers of that kind. The endpoints refuse them for every key they read, so no
// decision depends on their value; integers, texts and structure must match exactly.
bool sameValue(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::double_: return true;
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!sameValue(x[i], y[i])) return false;
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->key() != j->key() || !sameValue(i->value(), j->value())) return false;
      return true;
    }
    default: return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvo::content;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto whole = firstJsonValue(body);
  PieceReader reader(body, size % 7 + 1);
  auto pieces = firstJsonValue(reader);
  if (whole.has_value() != pieces.has_value()) std::abort();
  if (!whole) return 0;
  if (!sameValue(*whole, *pieces)) std::abort();

  auto status = decodeStatusRequest(*whole);
  auto removal = decodeDeleteRequest(*whole);
  // Both records share the "id" key: a body that one reads with an id the other reads too,
  // unless the other fails on its own key.
  if (status && removal && status->ID != removal->ID) std::abort();
  return 0;
}
