#include "ops/backup.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/connection_string.hpp"

namespace zarvo::ops {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabases[] = {"CONFIG", "ZARVODB"};
constexpr const char* kUploadFolders[] = {"images/promotions", "images/news"};
constexpr const char* kManifest = "MANIFEST";

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int failWith(const std::string& message) {
  std::fputs(("zarvo-web: " + message + "\n").c_str(), stderr);
  return 1;
}

// The embedded backend's folder, or nothing for a SQL Server connection string.
struct Backend {
  bool embedded = false;
  fs::path dir;
};

std::optional<Backend> backendOf(const std::string& connection, std::string& error) {
  auto settings = db::parseConnectionString(connection);
  if (!settings) {
    error = "ZARVO_DB_CONNECTION: " + settings.error().message;
    return std::nullopt;
  }
  Backend b;
  if (settings->isSqlite()) {
    b.embedded = true;
    b.dir = settings->value("dir");
    if (b.dir.empty()) {
      error = "ZARVO_DB_CONNECTION: driver=sqlite needs dir=PATH";
      return std::nullopt;
    }
  }
  return b;
}

// A generation's name: the UTC time it was begun, "20251207T031500Z".
std::string generationName() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

bool isGenerationName(const std::string& name) {
  // YYYYMMDDTHHMMSSZ, optionally followed by "-N" when two were begun in one second.
  if (name.size() < 16 || name[8] != 'T' || name[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  if (name.size() == 16) return true;
  if (name[16] != '-' || name.size() == 17) return false;
  return std::all_of(name.begin() + 17, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Complete generations in DIR, oldest first.
std::vector<fs::path> generations(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (isGenerationName(name) && it->is_directory(ec) && fs::exists(it->path() / kManifest)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    // Same-second generations "…Z", "…Z-2", "…Z-10" in the order they were made.
    auto key = [](const fs::path& p) {
      std::string n = p.filename().string();
      std::size_t suffix = n.size() > 17 ? std::stoul(n.substr(17)) : 1;
      return std::pair{n.substr(0, 16), suffix};
    };
    return key(a) < key(b);
  });
  return out;
}

// Copies one database file with the online backup API: a consistent snapshot, taken
// while other connections read and write it.
bool backupDatabase(const fs::path& from, const fs::path& to, std::string& error) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto closeBoth = [&] {
    sqlite3_close_v2(src);
    sqlite3_close_v2(dst);
  };
  // The file must exist: an absent database is an error here, never created empty.
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = fmt::format("cannot open {}: {}", from.string(), src ? sqlite3_errmsg(src) : "out of memory");
    closeBoth();
    return false;
  }
  sqlite3_busy_timeout(src, 30'000);
  if (sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    error = fmt::format("cannot create {}: {}", to.string(), dst ? sqlite3_errmsg(dst) : "out of memory");
    closeBoth();
    return false;
  }
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) {
    error = fmt::format("cannot back up {}: {}", from.string(), sqlite3_errmsg(dst));
    closeBoth();
    return false;
  }
  int rc;
  int waits = 0;
  // All pages in one step: the snapshot is then of one moment. A writer holding the
  // file for a moment makes the step wait and try again.
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (++waits > 600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    error = fmt::format("backing up {}: {}", from.string(), sqlite3_errstr(rc));
    closeBoth();
    return false;
  }
  // The copy stands alone as one file, checked before it counts.
  char* msg = nullptr;
  rc = sqlite3_exec(dst, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &msg);
  sqlite3_free(msg);
  sqlite3_stmt* st = nullptr;
  std::string check;
  if (sqlite3_prepare_v2(dst, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  closeBoth();
  if (check != "ok") {
    error = fmt::format("the copy of {} fails its check: {}", from.string(), check.empty() ? "unreadable" : check);
    return false;
  }
  return true;
}

struct CopyCount {
  std::size_t files = 0;
  std::size_t linked = 0;
  std::uintmax_t bytesCopied = 0;
};

// Hidden files in the upload folders are uploads still being written (or left by one
// that was cut off): never part of a backup.
bool isHidden(const fs::path& p) { return p.filename().string().starts_with("."); }

// Copies a file keeping its modification time; the copy appears complete or not at all.
bool copyFile(const fs::path& from, const fs::path& to, std::string& error) {
  fs::path tmp = to.parent_path() / (".copy-" + to.filename().string());
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::last_write_time(tmp, fs::last_write_time(from, ec), ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    error = fmt::format("cannot copy {} to {}: {}", from.string(), to.string(), ec.message());
    return false;
  }
  return true;
}

bool sameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return S_ISREG(sb.st_mode) && sa.st_size == sb.st_size && sa.st_mtim.tv_sec == sb.st_mtim.tv_sec &&
         sa.st_mtim.tv_nsec == sb.st_mtim.tv_nsec;
}

// Copies the tree `from` to `to`; a file unchanged since the generation `previous`
// (when given) becomes a hard link to its copy there.
bool copyTree(const fs::path& from, const fs::path& to, const std::optional<fs::path>& previous, CopyCount& count,
              std::string& error) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) {
    error = fmt::format("cannot create {}: {}", to.string(), ec.message());
    return false;
  }
  if (!fs::exists(from, ec)) return true;  // a folder no upload has made yet
  for (fs::directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (isHidden(p)) continue;
    fs::path dest = to / p.filename();
    std::optional<fs::path> prev;
    if (previous) prev = *previous / p.filename();
    std::error_code e2;
    if (it->is_directory(e2)) {
      if (!copyTree(p, dest, prev, count, error)) return false;
      continue;
    }
    if (!it->is_regular_file(e2)) continue;
    ++count.files;
    if (prev && sameFile(p, *prev)) {
      fs::create_hard_link(*prev, dest, e2);
      if (!e2) {
        ++count.linked;
        continue;
      }
      // No hard links here (another file system, a link limit): a copy will do.
    }
    if (!copyFile(p, dest, error)) return false;
    count.bytesCopied += fs::file_size(dest, e2);
  }
  if (ec) {
    error = fmt::format("cannot read {}: {}", from.string(), ec.message());
    return false;
  }
  return true;
}

bool writeText(const fs::path& file, const std::string& text, std::string& error) {
  std::FILE* f = std::fopen(file.c_str(), "wx");
  if (!f || std::fputs(text.c_str(), f) < 0 || std::fflush(f) != 0 || ::fsync(fileno(f)) != 0) {
    error = fmt::format("cannot write {}: {}", file.string(), std::strerror(errno));
    if (f) std::fclose(f);
    return false;
  }
  std::fclose(f);
  return true;
}

// Who owns a folder the restore writes into: the folder itself, or where it will be
// made, the nearest existing folder above it.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<Owner> ownerOf(fs::path dir) {
  struct stat st {};
  for (;;) {
    if (::stat(dir.c_str(), &st) == 0) return Owner{st.st_uid, st.st_gid};
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

// Restored files are the service's to write: they are given the owner of the folder
// they are restored into. Only root can give files away; anyone else may restore only
// into folders of their own (else the server could not write what was restored).
std::optional<std::string> ownershipProblem(const fs::path& dir, const Owner& owner) {
  if (::geteuid() == 0 || (owner.uid == ::geteuid())) return std::nullopt;
  return fmt::format(
      "{} belongs to user id {}, not to the user running the restore ({}): the server could not "
      "write the restored files; run the restore as that user or as root",
      dir.string(), owner.uid, ::geteuid());
}

// Gives `path` (and with `below`, everything under it) to the owner; false with the
// reason when that fails.
bool giveTo(const fs::path& path, const Owner& owner, bool below, std::string& error) {
  if (::geteuid() != 0) return true;  // then every file is the owner's already
  auto give = [&](const fs::path& p) {
    if (::lchown(p.c_str(), owner.uid, owner.gid) == 0) return true;
    error = fmt::format("cannot give {} to user id {}: {}", p.string(), owner.uid, std::strerror(errno));
    return false;
  };
  if (!give(path)) return false;
  if (!below) return true;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (!give(it->path())) return false;
  if (ec) error = fmt::format("cannot read {}: {}", path.string(), ec.message());
  return !ec;
}

bool folderEmpty(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec)) return false;
  return !ec;
}

}  // namespace

int runBackup(const SiteLocation& site, const BackupOptions& options) {
  std::string error;
  auto backend = backendOf(site.dbConnection, error);
  if (!backend) return failWith(error);
  std::error_code ec;
  fs::create_directories(options.target, ec);
  if (ec) return failWith(fmt::format("cannot create {}: {}", options.target.string(), ec.message()));
  fs::path target = fs::absolute(options.target, ec);
  fs::path siteDir = fs::absolute(site.siteDir.empty() ? fs::current_path() : site.siteDir, ec);

  auto existing = generations(target);
  std::optional<fs::path> previous;
  if (!existing.empty()) previous = existing.back();

  std::string name = generationName();
  for (int n = 2; fs::exists(target / name) || fs::exists(target / ("." + name + ".partial")); ++n)
    name = generationName().substr(0, 16) + "-" + std::to_string(n);
  fs::path work = target / ("." + name + ".partial");
  fs::create_directory(work, ec);
  if (ec) return failWith(fmt::format("cannot create {}: {}", work.string(), ec.message()));
  auto abandon = [&](const std::string& why) {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return failWith(why);
  };

  if (backend->embedded) {
    for (const char* db : kDatabases) {
      fs::path file = backend->dir / (std::string(db) + ".sqlite");
      if (!backupDatabase(file, work / (std::string(db) + ".sqlite"), error)) return abandon(error);
      say(fmt::format("backup: database {} copied", db));
    }
  } else {
    say("backup: the database is on SQL Server: back it up with SQL Server's own backups (BACKUP DATABASE); "
        "this backup holds the upload folders only");
  }

  CopyCount count;
  for (const char* folder : kUploadFolders) {
    std::optional<fs::path> prev;
    if (previous) prev = *previous / folder;
    if (!copyTree(siteDir / folder, work / folder, prev, count, error)) return abandon(error);
  }
  say(fmt::format("backup: {} pictures, {} linked to the previous generation, {} bytes copied", count.files,
                  count.linked, count.bytesCopied));

  std::string manifest = fmt::format(
      "zarvo-web backup\ngeneration {}\ndatabase {}\nfiles {}\nlinked {}\nbytes_copied {}\n", name,
      backend->embedded ? "embedded" : "sqlserver (not included)", count.files, count.linked, count.bytesCopied);
  if (!writeText(work / kManifest, manifest, error)) return abandon(error);
  ::sync();
  fs::rename(work, target / name, ec);
  if (ec) return abandon(fmt::format("cannot rename {}: {}", work.string(), ec.message()));
  say("backup: " + (target / name).string());

  if (options.keep > 0) {
    auto all = generations(target);
    for (std::size_t i = 0; i + options.keep < all.size(); ++i) {
      fs::remove_all(all[i], ec);
      if (ec)
        std::fputs(
            fmt::format("zarvo-web: cannot remove old generation {}: {}\n", all[i].string(), ec.message()).c_str(),
            stderr);
      else
        say("backup: removed old generation " + all[i].string());
    }
  }
  return 0;
}

std::optional<std::int64_t> newestBackupTime(const fs::path& dir) {
  auto all = generations(dir);
  if (all.empty()) return std::nullopt;
  std::string name = all.back().filename().string();
  std::tm utc{};
  if (!strptime(name.substr(0, 16).c_str(), "%Y%m%dT%H%M%SZ", &utc)) return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&utc));
}

int runRestore(const SiteLocation& site, const fs::path& from) {
  std::string error;
  auto backend = backendOf(site.dbConnection, error);
  if (!backend) return failWith(error);
  std::error_code ec;
  fs::path generation = from;
  if (!fs::exists(from / kManifest)) {
    auto all = generations(from);
    if (all.empty()) return failWith(fmt::format("{} holds no backup generation", from.string()));
    generation = all.back();
  }
  fs::path siteDir = site.siteDir.empty() ? fs::current_path() : site.siteDir;

  // Everything is checked before anything is written: a refused restore changes nothing.
  bool hasDatabases = fs::exists(generation / "CONFIG.sqlite") && fs::exists(generation / "ZARVODB.sqlite");
  if (backend->embedded) {
    if (!hasDatabases)
      return failWith(fmt::format("{} holds no databases (it was made beside SQL Server)", generation.string()));
    for (const char* db : kDatabases)
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::path file = backend->dir / (std::string(db) + ".sqlite" + suffix);
        if (fs::exists(file, ec))
          return failWith(fmt::format("{} exists: restore only into a site without databases", file.string()));
      }
  }
  for (const char* folder : kUploadFolders)
    if (!folderEmpty(siteDir / folder))
      return failWith(
          fmt::format("{} is not empty: restore only into a site without uploads", (siteDir / folder).string()));

  // Who the restored files are for, known (and checked) before anything is written.
  std::vector<std::pair<fs::path, Owner>> owners;
  for (const char* folder : kUploadFolders) owners.emplace_back(siteDir / folder, Owner{});
  if (backend->embedded) owners.emplace_back(backend->dir, Owner{});
  for (auto& [dir, owner] : owners) {
    auto found = ownerOf(dir);
    if (!found) return failWith(fmt::format("cannot find an existing folder above {}", dir.string()));
    owner = *found;
    if (auto problem = ownershipProblem(dir, owner)) return failWith(*problem);
  }

  CopyCount count;
  for (std::size_t i = 0; i < std::size(kUploadFolders); ++i) {
    const char* folder = kUploadFolders[i];
    if (!copyTree(generation / folder, siteDir / folder, std::nullopt, count, error)) return failWith(error);
    if (fs::exists(siteDir / folder, ec) && !giveTo(siteDir / folder, owners[i].second, true, error))
      return failWith(error);
  }
  say(fmt::format("restore: {} pictures copied", count.files));

  if (backend->embedded) {
    fs::create_directories(backend->dir, ec);
    // The databases come last, each appearing whole under its name.
    for (const char* db : kDatabases) {
      std::string file = std::string(db) + ".sqlite";
      if (!copyFile(generation / file, backend->dir / file, error)) return failWith(error);
      if (!giveTo(backend->dir / file, owners.back().second, false, error)) return failWith(error);
      say(fmt::format("restore: database {} copied", db));
    }
    // SQLite writes its journal beside the databases: the folder must be the owner's too.
    if (!giveTo(backend->dir, owners.back().second, false, error)) return failWith(error);
  } else {
    say("restore: the database is on SQL Server: restore it with SQL Server's own tools");
  }
  say("restore: done from " + generation.string());
  return 0;
}

}  // namespace zarvo::ops
