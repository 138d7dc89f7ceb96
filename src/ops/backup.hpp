#pragma once
// Backups of a running site, restoring one into an empty site, and the stored pictures
// no content row names. These run as commands of the program (zarvo-web backup DIR,
// zarvo-web restore DIR, zarvo-web images --orphans), beside a server that keeps
// serving.
//
// A backup is a generation folder DIR/YYYYMMDDTHHMMSSZ holding CONFIG.sqlite and
// ZARVODB.sqlite (copied with SQLite's online backup, each a consistent snapshot even
// while the server writes), then images/promotions and images/news. The databases are
// copied first: a picture is stored before the row that names it, and stored pictures
// never change or go, so every picture a copied row names is in the copied folders.
// A picture already in the previous generation, unchanged (same size and time), is a
// hard link to it there, so a generation costs only what changed. The generation is
// built under a hidden name and renamed into place once complete.
//
// With the SQL Server backend the database is not copied: that is the job of the SQL
// Server's own backups; the generation holds the upload folders.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zarvo::ops {

struct SiteLocation {
  std::string dbConnection;       // the server's connection string
  std::filesystem::path siteDir;  // the working directory the server serves
};

struct BackupOptions {
  std::filesystem::path target;  // DIR: the folder of the generations
  std::size_t keep = 0;          // > 0: older generations beyond this many are removed
};

// When the newest complete generation in `dir` was begun, in seconds since 1970; nothing
// when it holds none. A generation appears only once complete, so this is the time of
// the last successful backup.
std::optional<std::int64_t> newestBackupTime(const std::filesystem::path& dir);

// Exit status: 0 done, 1 failed (a message on standard error). Progress on standard output.
int runBackup(const SiteLocation& site, const BackupOptions& options);

// Restores a generation (DIR itself, or the newest generation inside DIR) into a site
// whose databases do not exist yet and whose upload folders are empty; refuses anything
// else, changing nothing.
int runRestore(const SiteLocation& site, const std::filesystem::path& from);

struct OrphanOptions {
  std::optional<std::filesystem::path> archive;  // set: move what is found there
  std::chrono::seconds minAge{24 * 3600};        // younger files are never taken
  // Go on when the database names no picture although pictures are stored (a site
  // whose content was all deleted); otherwise that is refused as a wrong database.
  bool allowEmptyDatabase = false;
};

// Lists (and with an archive folder, moves there) the stored pictures no content row
// names, their sized copies, and hidden files left behind by interrupted uploads, each
// older than the minimum age. A sized copy whose original is named is never taken.
int runOrphans(const SiteLocation& site, const OrphanOptions& options);

}  // namespace zarvo::ops
