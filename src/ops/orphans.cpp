// Stored pictures that no content row names, and what interrupted uploads left behind.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection_string.hpp"
#include "db/database.hpp"
#include "ops/backup.hpp"

namespace zarvo::ops {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUploadFolders[] = {"images/promotions", "images/news"};

int failWith(const std::string& message) {
  std::fputs(("zarvo-web: " + message + "\n").c_str(), stderr);
  return 1;
}

// Every picture name in the content table.
base::Result<std::set<std::string>> namedPictures(db::Database& db) {
  auto rows = db.query("SELECT PN_IMG_1, PN_IMG_2, PN_IMG_3, PN_IMG_4 FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS");
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> names;
  for (;;) {
    auto more = (*rows)->next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    for (int i = 0; i < 4; ++i)
      if (auto* text = std::get_if<std::string>(&(*rows)->cell(i)); text && !text->empty()) names.insert(*text);
  }
  return names;
}

struct Found {
  fs::path relative;  // to the site folder
  std::uintmax_t size = 0;
  const char* why;
};

bool olderThan(const fs::path& p, std::chrono::seconds age) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  // An upload's bytes are written just before it is published, so its modification
  // time says when it was stored.
  return std::time(nullptr) - st.st_mtim.tv_sec >= age.count();
}

// The original a file of sized/ belongs to: "NAME.640.webp" and "NAME.640.jpg" (a
// copy), "NAME.info" (what is known of the picture) -> "NAME". Nothing for any other
// name: such a file is not ours to judge and is left alone.
std::optional<std::string> originalOf(const std::string& sizedName) {
  std::string_view name = sizedName;
  if (name.ends_with(".info")) {
    name.remove_suffix(5);
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
  }
  std::string_view format;
  if (name.ends_with(".webp"))
    format = ".webp";
  else if (name.ends_with(".jpg"))
    format = ".jpg";
  else
    return std::nullopt;
  name.remove_suffix(format.size());
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() ||
      name.find_first_not_of("0123456789", dot + 1) != std::string_view::npos)
    return std::nullopt;
  return std::string(name.substr(0, dot));
}

// Pictures stored in the upload folders, whatever their age: what an empty database
// would wrongly call orphans.
std::size_t storedPictures(const fs::path& site) {
  std::size_t n = 0;
  std::error_code ec;
  for (const char* folder : kUploadFolders)
    for (fs::directory_iterator it(site / folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && !it->path().filename().string().starts_with(".")) ++n;
  return n;
}

void scanFolder(const fs::path& site, const fs::path& folder, const std::set<std::string>& named,
                std::chrono::seconds age, bool sized, std::vector<Found>& out) {
  std::error_code ec;
  fs::path dir = site / folder;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    std::error_code e2;
    std::string name = p.filename().string();
    auto status = fs::symlink_status(p, e2);
    if (fs::is_directory(status)) {
      if (!sized && name == "sized") scanFolder(site, folder / name, named, age, true, out);
      continue;
    }
    if (!fs::is_regular_file(status) || !olderThan(p, age)) continue;
    const char* why = nullptr;
    if (name.starts_with(".")) {
      why = "left by an interrupted upload";
    } else if (sized) {
      auto original = originalOf(name);
      if (original && !named.contains(*original)) why = "sized copy of a picture no row names";
    } else if (!named.contains(name)) {
      why = "no row names it";
    }
    if (why) out.push_back({folder / name, fs::file_size(p, e2), why});
  }
}

// Moves `from` to `to` without ever replacing a file there: a rename where both lie on
// one file system, else a copy that appears whole under its name before the original
// goes. False with the reason when it cannot.
bool moveFile(const fs::path& from, const fs::path& to, std::string& error) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EXDEV && errno != EINVAL && errno != ENOSYS) {
    error = fmt::format("cannot move {} to {}: {}", from.string(), to.string(), std::strerror(errno));
    return false;
  }
  fs::path tmp = to.parent_path() / (".archive-" + to.filename().string());
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::last_write_time(tmp, fs::last_write_time(from, ec), ec);
  if (!ec) {
    int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    fs::create_hard_link(tmp, to, ec);  // fails on an existing name: nothing is replaced
  }
  std::error_code ignored;
  fs::remove(tmp, ignored);
  if (ec) {
    error = fmt::format("cannot copy {} to {}: {}", from.string(), to.string(), ec.message());
    return false;
  }
  fs::remove(from, ec);
  if (ec) {
    error = fmt::format("copied {} to {} but cannot remove the original: {}", from.string(), to.string(), ec.message());
    return false;
  }
  return true;
}

// True when `inner` is `outer` or lies inside it.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

int runOrphans(const SiteLocation& site, const OrphanOptions& options) {
  std::error_code ec;
  fs::path siteDir = fs::weakly_canonical(site.siteDir.empty() ? fs::current_path() : site.siteDir, ec);
  std::optional<fs::path> archive;
  if (options.archive) {
    archive = fs::weakly_canonical(fs::absolute(*options.archive, ec), ec);
    if (within(*archive, siteDir) || within(siteDir, *archive))
      return failWith(fmt::format("the archive folder {} must lie outside the site folder {}", archive->string(),
                                  siteDir.string()));
  }

  // A mistyped folder of the embedded databases would be created empty, and every
  // picture would then look like an orphan.
  if (auto parsed = db::parseConnectionString(site.dbConnection); parsed && parsed->isSqlite()) {
    fs::path dir = parsed->value("dir");
    if (!dir.empty() && !fs::exists(dir / "CONFIG.sqlite", ec))
      return failWith(fmt::format("no database {}: check ZARVO_DB_CONNECTION (nothing was listed or moved)",
                                  (dir / "CONFIG.sqlite").string()));
  }
  auto db = db::open(site.dbConnection);
  if (!db) return failWith("Error opening database: " + db.error().message);
  auto named = namedPictures(**db);
  if (!named) return failWith("cannot read the picture names: " + named.error().message);
  if (named->empty() && !options.allowEmptyDatabase) {
    if (std::size_t pictures = storedPictures(siteDir); pictures > 0)
      return failWith(
          fmt::format("the database names no picture at all, but {} picture(s) are stored: is ZARVO_DB_CONNECTION the "
                      "site's database? Nothing was listed or moved (--allow-empty-database to go on all the same)",
                      pictures));
  }

  std::vector<Found> found;
  for (const char* folder : kUploadFolders) scanFolder(siteDir, folder, *named, options.minAge, false, found);

  // What is found is said, whole, before anything moves.
  std::uintmax_t bytes = 0;
  for (const Found& f : found) {
    bytes += f.size;
    std::printf("%s\t%ju\t%s\n", f.relative.c_str(), f.size, f.why);
  }
  std::fflush(stdout);
  if (archive && !found.empty())
    std::fprintf(stderr, "images: moving %zu file(s), %ju bytes, to %s\n", found.size(), bytes, archive->c_str());
  int failures = 0;
  for (const Found& f : found) {
    if (!archive) break;
    fs::path to = *archive / f.relative;
    fs::create_directories(to.parent_path(), ec);
    // A name already in the archive (an earlier run) is kept; this one gets a suffix.
    for (int n = 1; fs::exists(to, ec); ++n) to = *archive / (f.relative.string() + "." + std::to_string(n));
    std::string error;
    if (!moveFile(siteDir / f.relative, to, error)) {
      std::fprintf(stderr, "zarvo-web: %s\n", error.c_str());
      ++failures;
    }
  }
  std::fflush(stdout);
  std::fprintf(stderr, "images: %zu file(s), %ju bytes%s\n", found.size(), bytes,
               archive ? (failures ? ", some could not be archived" : ", archived") : "");
  return failures ? 1 : 0;
}

}  // namespace zarvo::ops
