#pragma once
// Form reading: URL query, URL-encoded bodies and multipart bodies parsed as a stream.
// File parts beyond the memory limit go to temporary files of the temp directory
// ($TMPDIR, else /tmp) that have no name from the moment they exist: they are held
// open only, so they go with the Form, or with the process however it ends. When the
// server kept the request body in such a file, file parts are not copied at all: they
// are the stretches of that file where their bytes lie, and the Form holds the file.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"
#include "http/request.hpp"

namespace zarvo::http {

struct FilePart {
  std::string fieldName;
  std::string fileName;  // as the client gave it in Content-Disposition
  std::string contentType;
  std::uint64_t size = 0;
  std::string memory;  // the bytes, when held in memory
  // Else the file holding them: an unnamed temporary file of the part alone, read from
  // offset 0 to its end, or (`inBody`) the file the request body was kept in, where
  // they are the `size` bytes from `offset` on.
  std::shared_ptr<const base::FileDescriptor> file;
  std::uint64_t offset = 0;
  bool inBody = false;

  bool onDisk() const { return file != nullptr; }
  // The descriptor of the part's file; an error when it is not open.
  base::Result<int> descriptor() const;
  // A fresh reader over the part's bytes; readers do not disturb one another.
  base::Result<std::unique_ptr<std::istream>> open() const;
};

class Form {
 public:
  Form() = default;
  Form(Form&&) noexcept = default;
  Form& operator=(Form&&) noexcept = default;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
  ~Form() = default;  // the temporary files go with their descriptors

  // First value of the field: URL query values come before body values.
  std::optional<std::string> value(std::string_view name) const;
  // As value(), empty text when absent.
  std::string get(std::string_view name) const;
  // File parts of that name, in body order.
  std::vector<const FilePart*> files(std::string_view name) const;

  // Filled by the parsers.
  std::vector<std::pair<std::string, std::string>> queryValues;
  std::vector<std::pair<std::string, std::string>> bodyValues;
  std::vector<FilePart> fileParts;
};

// What values and file parts held in memory may take in all. Parts left in the body's
// file do not count.
inline constexpr std::size_t kMultipartMemoryLimit = 32u << 20;  // 33,554,432 bytes

// Multipart form data only: a request that is not multipart/form-data is an error.
base::Result<Form> parseMultipartForm(Request& r, std::size_t memoryLimit = kMultipartMemoryLimit);

// Query values, plus the body when it is URL-encoded or multipart.
base::Result<Form> parseForm(Request& r, std::size_t memoryLimit = kMultipartMemoryLimit);

// "a=1&b=2" into name/value pairs, percent- and plus-decoded, in order. A bad escape
// anywhere makes the whole text unreadable (base/percent.hpp).
base::Result<std::vector<std::pair<std::string, std::string>>> parseUrlEncoded(std::string_view text);

}  // namespace zarvo::http
