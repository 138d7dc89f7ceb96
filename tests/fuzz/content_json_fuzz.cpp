// Request bodies of the toggle and delete endpoints: any bytes either decode or are
// refused; nothing crashes, and a decoded body reads back the same from a body reader
// that delivers it in pieces.
#include <boost/json/serialize.hpp>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvo::content;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto whole = firstJsonValue(body);
  PieceReader reader(body, size % 7 + 1);
  auto pieces = firstJsonValue(reader);
  if (whole.has_value() != pieces.has_value()) std::abort();
  if (!whole) return 0;
  // Compared as text: a number such as 0E400 reads as NaN, which equals nothing.
  if (boost::json::serialize(*whole) != boost::json::serialize(*pieces)) std::abort();

  auto status = decodeStatusRequest(*whole);
  auto removal = decodeDeleteRequest(*whole);
  // Both records share the "id" key: a body that one reads with an id the other reads too,
  // unless the other fails on its own key.
  if (status && removal && status->ID != removal->ID) std::abort();
  return 0;
}
