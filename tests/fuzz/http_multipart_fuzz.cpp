// Multipart bodies, media types and Content-Disposition values from the fuzzer. The
// first byte picks the read size and the memory limit, so that parts cross both.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "http/form.hpp"
#include "http/multipart.hpp"

namespace {

using namespace zarvo::http;

// Hands out at most step_ bytes per read, so a boundary line or part header can be split between
// two reads. It holds only a view, so the input bytes must outlive it.
class SlicedBodyReader : public BodyReader {
 public:
  SlicedBodyReader(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  zarvo::base::Result<std::size_t> read(std::span<char> buffer) override {
    // Once pos_ reaches the end the minimum is 0, and each further read returns 0 as well.
    std::size_t n = std::min({buffer.size(), data_.size() - pos_, step_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Starts at 1 because a step of 0 would make the first read look like the end of the body. A
  // first byte of 0x82 gives 1 + 2 * 37 = 75 bytes per read and a limit of 64.
  const std::size_t step = 1 + (data[0] & 0x0f) * 37;
  const std::size_t limit = (data[0] & 0x80) ? 64 : 4096;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  // The header parsers on the first line of the input.
  std::string_view line = body.substr(0, body.find('\n'));
  (void)parseMediaType(line);
  if (auto d = parseContentDisposition(line)) {
    for (const auto& [name, value] : d->params)
      if (name.empty()) std::abort();
  }

  Request r;
  r.method = "POST";
  r.headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
  SlicedBodyReader reader(body, step);
  r.body = &reader;
  auto form = parseMultipartForm(r, limit);
  if (!form) return 0;
  // Sums field values and parts held in memory; parts on disk add nothing but are still read back
  // below to check their length.
  std::size_t inMemory = 0;
  for (const auto& [name, value] : form->bodyValues) inMemory += value.size();
  for (const FilePart& part : form->fileParts) {
    if (!part.onDisk()) {
      if (part.memory.size() != part.size) std::abort();
      inMemory += part.size;
    }
    auto in = part.open();
    if (!in) std::abort();
    std::string bytes((std::istreambuf_iterator<char>(**in)), std::istreambuf_iterator<char>());
    if (bytes.size() != part.size) std::abort();
  }
  if (inMemory > limit) std::abort();
  return 0;
}
