/*
 * Walks the upload folders under the site's images directory and cleans their pictures one at a
 * time. Each is copied to a hidden sibling, the copy is stripped, and a rename puts it over the
 * original. The original is only ever opened for reading, so a failure before the rename leaves it
 * as it was. A failure is counted and reported on stderr, and the run goes on to the next picture.
 */
#include "ops/strip_location.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"
#include "images/images.hpp"
#include "images/location.hpp"

namespace zarvo::ops {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUploadFolders[] = {"promotions", "news"};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void complain(const std::string& line) { std::fputs(("zarvo-web: " + line + "\n").c_str(), stderr); }

// A hidden name in the picture's folder for its cleaned copy (the server's own upload
// names never begin with a dot, and the orphans tool takes such files only when old).
std::string hiddenName() {
  // Seeded once per thread. Zero padding keeps the names equally long: 255 gives
  // .strip-00000000000000ff.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".strip-{:016x}", random());
}

// The cleaned picture replaces the original in one rename, after its bytes are on the
// disk: a reader sees the old file or the new one, never a mix. Returns whether the file
// changed.
base::Result<bool> cleanOne(const fs::path& path) {
  // O_NOFOLLOW makes the open fail if the path has become a symbolic link since the folder was
  // listed.
  base::FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return base::fail(fmt::format("open: {}", base::errnoText(errno)));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::fail(fmt::format("fstat: {}", base::errnoText(errno)));
  char head[16] = {};
  ssize_t got = ::pread(in.get(), head, sizeof head, 0);
  std::string_view first(head, got > 0 ? static_cast<std::size_t>(got) : 0);
  if (!images::looksLikePicture(first)) return false;
  if (images::isHeifFamily(first))
    return base::fail("a HEIF/AVIF picture cannot be cleaned in place; it was left as it is");

  // In the same folder as the original, because rename cannot move a file across filesystems.
  fs::path temporary = path.parent_path() / hiddenName();
  // O_EXCL refuses a name already in use, so no other file is overwritten. The mask keeps only the
  // permission bits, 0100644 becoming 0644, and the umask may narrow them further. The descriptor
  // is readable too because removeLocation works on it afterwards.
  base::FileDescriptor out(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return base::fail(fmt::format("open {}: {}", temporary.native(), base::errnoText(errno)));
  // Every failure after the copy exists must go through here, or the hidden file stays behind.
  // Callers format errno into the message first, so unlink cannot change the error reported.
  auto failed = [&](std::string message) {
    ::unlink(temporary.c_str());
    return base::fail(std::move(message));
  };
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(in.get(), buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(fmt::format("read: {}", base::errnoText(errno)));
    if (n == 0) break;
    if (auto ok = base::writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !ok)
      return failed(fmt::format("write {}: {}", temporary.native(), ok.error().message));
    // Advances by what was really read, so a short read loses nothing. A 2.5 MiB file is read at
    // 0, 1 MiB and 2 MiB, and a read of zero bytes then ends the loop.
    at += n;
  }
  auto cleaned = images::removeLocation(out.get());
  if (!cleaned) return failed(cleaned.error().message);
  // Nothing was removed, so the copy is dropped and the original keeps its inode and times.
  if (*cleaned == images::LocationChange::none) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (::fsync(out.get()) != 0) return failed(fmt::format("sync: {}", base::errnoText(errno)));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(fmt::format("rename: {}", base::errnoText(errno)));
  return true;
}

}  // namespace

int runStripLocation(const SiteLocation& site) {
  fs::path root = site.siteDir.empty() ? fs::path(".") : site.siteDir;
  int checked = 0, changed = 0, failures = 0;
  for (const char* folder : kUploadFolders) {
    fs::path dir = root / "images" / folder;
    std::error_code ec;
    std::vector<fs::path> pictures;
    // The paths are gathered before any cleaning, since cleaning adds and renames entries in this
    // same folder.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().native();
      std::error_code typeError;
      if (!images::safeStoredName(name) || !it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
      pictures.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the printed lines come out in the same order
    // on each run.
    std::sort(pictures.begin(), pictures.end());
    for (const fs::path& picture : pictures) {
      ++checked;
      fs::path shown = fs::path("images") / folder / picture.filename();
      auto done = cleanOne(picture);
      if (!done) {
        ++failures;
        complain(fmt::format("{}: {}", shown.native(), done.error().message));
      } else if (*done) {
        ++changed;
        say(fmt::format("removed location from {}", shown.native()));
      }
    }
  }
  say(fmt::format("{} pictures checked, location removed from {}, {} could not be read", checked, changed, failures));
  return failures == 0 ? 0 : 1;
}

}  // namespace zarvo::ops
