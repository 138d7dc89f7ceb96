#pragma once
// In-memory request bodies and a response recorder, for driving handlers without a
// socket (unit tests, fuzz targets, benchmarks).
#include <algorithm>
#include <cstring>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::http {

class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data = {}) : data_(std::move(data)) {}
  base::Result<std::size_t> read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }
  bool write(std::string_view bytes) override {
    if (status_ == 0) {
      if (!headers_.has("Content-Type")) headers_.set("Content-Type", sniffContentType(bytes));
      writeHeader(200);
    }
    body += bytes;
    return true;
  }
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  // The status a client would see: 200 when the handler wrote nothing at all.
  int code() const { return status_ == 0 ? 200 : status_; }
  std::string body;

 private:
  Headers headers_;
  int status_ = 0;
};

}  // namespace zarvo::http
