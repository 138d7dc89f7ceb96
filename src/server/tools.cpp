// The operator's commands of the binary (backup, restore, images): their arguments,
// their settings, and the tool of the ops module each one runs.
#include "server/tools.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "ops/backup.hpp"
#include "ops/strip_location.hpp"
#include "server/settings.hpp"

namespace zarvo::server {

// Only the first argument decides, so the command must come before its options. The empty test
// comes first because args[0] is read after it.
bool isToolCommand(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "backup" || args[0] == "restore" || args[0] == "images");
}

namespace {

constexpr const char* kToolUsage =
    "usage: zarvo-web backup DIR [--keep N] [--settings FILE]\n"
    "       zarvo-web restore DIR [--settings FILE]\n"
    "       zarvo-web images --orphans [--archive DIR] [--allow-empty-database] [--settings FILE]\n"
    "       zarvo-web images --strip-location [--settings FILE]\n";

// Returns the status for wrong use, which runTool passes straight on; refused settings or a
// refused backup folder give 1 instead.
int toolUsage(const std::string& problem) {
  std::fputs(("zarvo-web: " + problem + "\n" + kToolUsage).c_str(), stderr);
  return 2;
}

}  // namespace

// The operator's commands: backup, restore, images. Settings come as for serving (the
// environment and --settings FILE); the session key is not needed.
int runTool(const std::string& tool, std::vector<std::string> args, const std::vector<std::string>& env) {
  // Settings arguments are gathered apart from the rest because loadSettings fails on an argument
  // it does not know, such as a folder or --keep.
  std::vector<std::string> settingArgs;
  std::vector<std::string> rest;
  std::optional<std::string> archive;
  std::optional<std::size_t> keep;
  bool orphans = false;
  bool allowEmpty = false;
  bool stripLocation = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes both "--keep=3" and "--keep 3". The second form moves i on to the value, so the loop's
    // own ++i then passes over it. An option at the end of the line gives nullopt, while "--keep="
    // gives an empty string, which each caller has to judge for itself.
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string prefix = std::string(name) + "=";
      if (a.starts_with(prefix)) return a.substr(prefix.size());
      if (a == name && i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (a == "--settings" || a.starts_with("--settings=")) {
      auto v = value("--settings");
      if (!v) return toolUsage("--settings needs a file");
      settingArgs.push_back("--settings=" + *v);
    } else if (tool == "images" && a == "--orphans") {
      orphans = true;
    } else if (tool == "images" && a == "--allow-empty-database") {
      allowEmpty = true;
    } else if (tool == "images" && a == "--strip-location") {
      stripLocation = true;
    } else if (tool == "images" && (a == "--archive" || a.starts_with("--archive="))) {
      archive = value("--archive");
      if (!archive || archive->empty()) return toolUsage("--archive needs a folder");
    } else if (tool == "backup" && (a == "--keep" || a.starts_with("--keep="))) {
      auto v = value("--keep");
      auto n = v ? base::parseDecimal<std::size_t>(*v) : std::nullopt;
      // Refusing 0 here leaves it free to mean "no --keep given" in the call to runBackup.
      if (!n || *n == 0 || *n > 10000) return toolUsage("--keep needs a number of generations from 1");
      keep = *n;
    } else if (a.starts_with("-")) {
      // An option of another command ends here too: "restore DIR --keep 3" is refused, since
      // --keep is matched for backup alone.
      return toolUsage("unknown option " + a);
    } else {
      rest.push_back(a);
    }
  }
  // Loaded before the folders are counted, so invalid settings return 1 even when the folder is
  // missing as well.
  auto settings = loadSettings(settingArgs, env, server::SettingsUse::tool);
  if (!settings) {
    std::fputs(("zarvo-web: Invalid settings: " + settings.error().message + "\n").c_str(), stderr);
    return 1;
  }
  ops::SiteLocation site{settings->dbConnection, settings->siteDir};
  if (tool == "backup") {
    if (rest.size() != 1) return toolUsage("backup needs one folder");
    std::error_code ec;
    // A relative folder is resolved against the current directory, and one inside the site folder
    // is refused before the backup starts.
    auto target = pathOutsideSite("the backup folder", rest[0], settings->siteDir, std::filesystem::current_path(ec));
    if (!target) {
      std::fputs(("zarvo-web: " + target.error().message + "\n").c_str(), stderr);
      return 1;
    }
    return ops::runBackup(site, {*target, keep.value_or(0)});
  }
  if (tool == "restore") {
    if (rest.size() != 1) return toolUsage("restore needs one folder");
    return ops::runRestore(site, rest[0]);
  }
  // Stripping runs alone: together with --orphans, --archive or a stray word it falls through to
  // the usage message below.
  if (stripLocation && !orphans && !archive && rest.empty()) return ops::runStripLocation(site);
  if (!orphans || stripLocation || !rest.empty()) return toolUsage("images needs --orphans or --strip-location");
  ops::OrphanOptions options;
  if (archive) options.archive = *archive;
  options.allowEmptyDatabase = allowEmpty;
  return ops::runOrphans(site, options);
}

}  // namespace zarvo::server
