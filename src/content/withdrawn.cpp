/*
 * Moves stored pictures and their sized copies out of the images tree into a configured folder
 * that mirrors it. withdrawPictures takes each name in turn: the original goes first, then the
 * matching files of the "sized" subfolder, all through moveFile. That picks a free target name and
 * renames, falling back to a durable copy and unlink when the target is on another file system.
 * The folder path and the mutex are shared by all callers, and the mutex is held for the whole
 * batch.
 */
#include "content/withdrawn.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "images/images.hpp"

namespace zarvo::content {

namespace fs = std::filesystem;

namespace {

// Empty until setWithdrawnDir runs, and an empty path turns withdrawPictures into a no-op.
fs::path& configured() {
  static fs::path dir;
  return dir;
}

// One move at a time: two requests that withdraw pictures never pick the same free name.
std::mutex& moving() {
  static std::mutex m;
  return m;
}

// A name not yet taken in the withdrawn folder: NAME, else NAME~2, NAME~3, ...
fs::path freeName(const fs::path& dir, const std::string& name) {
  // symlink_status does not follow links, so a dangling link also counts as taken. A lookup error
  // ends the search too; the candidate is then protected by the no-replace flags of the rename and
  // the copy.
  std::error_code ec;
  fs::path target = dir / name;
  for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) target = dir / fmt::format("{}~{}", name, n);
  return target;
}

// Copies `from` to `to` (created new), its bytes on the disk before it returns.
base::Result<void> copyDurably(const fs::path& from, const fs::path& to) {
  base::FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::fail(fmt::format("open {}: {}", from.native(), base::errnoText(errno)));
  // O_EXCL makes the open fail if the name was taken since freeName looked, so an existing file is
  // never overwritten.
  base::FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out) return base::fail(fmt::format("open {}: {}", to.native(), base::errnoText(errno)));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because unlink may overwrite errno before the message is built.
      int err = errno;
      ::unlink(to.c_str());
      return base::fail(fmt::format("read {}: {}", from.native(), base::errnoText(err)));
    }
    if (n == 0) break;
    if (auto ok = base::writeAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))); !ok) {
      ::unlink(to.c_str());
      return base::fail(fmt::format("write {}: {}", to.native(), ok.error().message));
    }
  }
  // The caller unlinks the source next, so the data must have reached the disk by then; without
  // the sync a crash could lose both.
  if (::fsync(out.get()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return base::fail(fmt::format("sync {}: {}", to.native(), base::errnoText(err)));
  }
  return {};
}

// Moves one file into `targetDir` (made when missing); the source goes only once the
// target is complete.
base::Result<void> moveFile(const fs::path& from, const fs::path& targetDir) {
  std::error_code ec;
  fs::create_directories(targetDir, ec);
  if (ec) return base::fail(fmt::format("mkdir {}: {}", targetDir.native(), ec.message()));
  fs::path to = freeName(targetDir, from.filename().native());
  // RENAME_NOREPLACE fails with EEXIST instead of replacing a file that another process created
  // after the name was chosen.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only EXDEV, meaning source and target are on different file systems, leads to the copy; any
  // other error leaves the source in place.
  if (errno != EXDEV)
    return base::fail(fmt::format("move {} to {}: {}", from.native(), to.native(), base::errnoText(errno)));
  if (auto ok = copyDurably(from, to); !ok) return ok;
  if (::unlink(from.c_str()) != 0)
    return base::fail(fmt::format("remove {} after copying it: {}", from.native(), base::errnoText(errno)));
  return {};
}

// Keeps one picture's copies apart from those of a longer name: for "a.jpg", "a.jpg.640.webp"
// leaves "640.webp" and matches, while "a.jpg.b.webp" fails on the width "b".
bool isCopyOf(std::string_view file, std::string_view name) {
  // NAME.info, NAME.W.webp, NAME.W.jpg
  if (!file.starts_with(name) || file.size() <= name.size() || file[name.size()] != '.') return false;
  std::string_view rest = file.substr(name.size() + 1);
  if (rest == "info") return true;
  // A dot at position 0 means an empty width, which the digit test below would let through because
  // it finds no offending character.
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view width = rest.substr(0, dot), format = rest.substr(dot + 1);
  return width.find_first_not_of("0123456789") == std::string_view::npos && (format == "webp" || format == "jpg");
}

}  // namespace

void setWithdrawnDir(fs::path dir) { configured() = std::move(dir); }
const fs::path& withdrawnDir() { return configured(); }

void withdrawPictures(std::string_view folder, const std::vector<std::string>& names) {
  const fs::path& root = configured();
  if (root.empty() || !images::safeFolder(folder)) return;
  std::lock_guard lock(moving());
  fs::path source = fs::path("images") / std::string(folder);
  fs::path target = root / std::string(folder);
  for (const std::string& name : names) {
    if (name.empty() || !images::safeStoredName(name)) continue;
    struct stat st {};
    fs::path original = source / name;
    // lstat with S_ISREG leaves links and directories where they are. When the original is absent,
    // the copies are still looked for, so leftovers of an earlier run get moved.
    if (::lstat(original.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (auto ok = moveFile(original, target); !ok) {
        base::logf("❌ Error withdrawing picture {}: {}", base::clip(original.native()), ok.error().message);
        continue;  // the copies stay with the original they belong to
      }
      base::logf("✅ Withdrew picture {}/{}", folder, base::clip(name));
    }
    // The copies are listed first and moved after: the folder does not change while it is read.
    std::error_code ec;
    std::vector<fs::path> copies;
    // A missing "sized" folder sets ec, and the loop then runs zero times; a read error midway
    // ends the listing but keeps the copies found so far.
    for (fs::directory_iterator it(source / "sized", ec), end; !ec && it != end; it.increment(ec))
      if (isCopyOf(it->path().filename().native(), name)) copies.push_back(it->path());
    for (const fs::path& copy : copies)
      if (auto ok = moveFile(copy, target / "sized"); !ok)
        base::logf("❌ Error withdrawing picture copy {}: {}", base::clip(copy.native()), ok.error().message);
  }
}

}  // namespace zarvo::content
