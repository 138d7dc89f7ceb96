#pragma once
// Helpers of the content tests: temporary directories, files, multipart bodies and
// requests with a staff session.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>

#include <memory>

#include "auth/session.hpp"
#include "base/file_descriptor.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"

namespace zarvo::content::test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("zarvo-content-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Enters a directory for the life of the object (the handlers store images relative to
// the working directory).
struct WorkingDir {
  fs::path previous;
  explicit WorkingDir(const fs::path& dir) : previous(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(previous); }
};

// Files written while the object lives cannot grow beyond `bytes`: a write past that
// fails (EFBIG) as a write to a full disk does (ENOSPC).
struct FileSizeLimit {
  rlimit previous{};
  void (*previousHandler)(int) = SIG_DFL;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous);
    previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, previous.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
  }
};

// An open descriptor of the file, as the form holds a temporary file.
inline std::shared_ptr<const base::FileDescriptor> openFile(const fs::path& p) {
  return std::make_shared<const base::FileDescriptor>(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
}

inline void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> listDir(const fs::path& p) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct FileField {
  std::string name, fileName, bytes;
};

inline const std::string kBoundary = "----zarvoTestBoundary7MA4YWxk";

inline std::string multipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::vector<FileField>& files) {
  std::string out;
  for (const auto& [name, value] : fields)
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  for (const auto& f : files)
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"; filename=\"" + f.fileName +
           "\"\r\nContent-Type: image/jpeg\r\n\r\n" + f.bytes + "\r\n";
  out += "--" + kBoundary + "--\r\n";
  return out;
}

// A request with its body; `staff` puts a logged-in staff member in its session.
struct TestRequest {
  http::StringBodyReader body;
  http::Request request;
  TestRequest(const TestRequest&) = delete;
  TestRequest(std::string method, std::string path, std::string bodyText, std::string contentType, bool staff)
      : body(std::move(bodyText)) {
    request.method = std::move(method);
    request.path = path;
    request.target = path;
    request.body = &body;
    if (!contentType.empty()) request.headers.set("Content-Type", contentType);
    if (staff) {
      auto& s = auth::getSession(request);
      s.values["user_id"] = "EMP001";
      s.values["user_name"] = "somchai";
      s.values["full_name"] = "สมชาย ใจดี";
    }
  }
};

// Bytes that begin as a JPEG picture, followed by `marker`: the endpoints store only
// parts that begin as a picture.
inline std::string picture(std::string_view marker) { return "\xff\xd8\xff\xe0" + std::string(marker); }

inline TestRequest multipartRequest(const std::vector<std::pair<std::string, std::string>>& fields,
                                    const std::vector<FileField>& files, std::string path = "/api/news/save",
                                    bool staff = true) {
  return TestRequest("POST", std::move(path), multipartBody(fields, files),
                     "multipart/form-data; boundary=" + kBoundary, staff);
}

}  // namespace zarvo::content::test
