/*
 * Turns a page name and its loader's data into the HTML answer. renderPage builds the model first,
 * then takes the page's parsed set from the template cache and executes it straight into the
 * response. The cache fills its sets through pageTemplateSet and falls back to loadTemplateSet
 * when a file cannot be read; the latter starts from pageTemplateSet too, so templates find the
 * same functions on both paths.
 */
#include "pages/render.hpp"

#include <filesystem>

#include "auth/staff.hpp"
#include "base/log.hpp"
#include "http/status.hpp"
#include "pages/asset_versions.hpp"
#include "pages/site_contact.hpp"
#include "pages/template_cache.hpp"
#include "pages/thai_format.hpp"

namespace zarvo::pages {

std::string_view lastElement(std::string_view pageName) {
  std::size_t cut = pageName.find_last_of("/\\");
  return cut == std::string_view::npos ? pageName : pageName.substr(cut + 1);
}

tmpl::Value::Map pageModel(http::Request& r, std::string_view pageName, std::optional<PageData> data,
                           const std::tm& now) {
  tmpl::Value::Map model;
  if (data) {
    for (auto& [key, value] : *data) model.emplace_hint(model.end(), key, std::move(value));
  }
  // The common values come after the page data so that they win: a loader's own "User" is
  // overwritten. tm_year counts from 1900 and tm_mon from 0, hence the offsets. CurrentYear stays
  // Gregorian, while the year inside CurrentDate is shifted by formatThaiDate.
  model.insert_or_assign("CurrentDate", tmpl::Value(formatThaiDate(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday)));
  model.insert_or_assign("User", tmpl::toValue(auth::sessionUser(r)));
  model.insert_or_assign("CurrentYear", tmpl::Value(now.tm_year + 1900));
  model.insert_or_assign("CurrentPage", tmpl::Value(lastElement(pageName)));
  return model;
}

tmpl::TemplateSet pageTemplateSet(std::string_view pageName) {
  std::filesystem::path pageFile(std::string(pageName) + ".html");
  // The set bears the base name, "main_news.html" for "backend_setting/main_news", which is also
  // the name the cache parses the page file under.
  tmpl::TemplateSet set(pageFile.filename().string());
  set.addFunction("add", [](std::int64_t a, std::int64_t b) { return add(a, b); });
  set.addFunction("formatNumber", [](double x) { return formatNumber(x); });
  // The URL of one of the site's own style sheets, scripts or fonts with its version.
  set.addFunction("asset", [](std::string path) { return assetVersions().url(path); });
  // The site's telephone, LINE account and opening hours (contact.conf).
  set.addFunction("siteContact", [] { return siteContactFile().value(); });
  return set;
}

base::Result<tmpl::TemplateSet> loadTemplateSet(std::string_view pageName, const std::filesystem::path& root) {
  tmpl::TemplateSet set = pageTemplateSet(pageName);
  if (auto ok = set.parseFile(root / (std::string(pageName) + ".html")); !ok) return std::unexpected(ok.error());
  for (std::string_view file : kSharedTemplateFiles) {
    if (auto ok = set.parseFile(root / file); !ok) return std::unexpected(ok.error());
  }
  return set;
}

void renderPage(http::Request& r, http::ResponseWriter& w, std::string_view pageName, std::optional<PageData> data) {
  std::time_t t = std::time(nullptr);
  std::tm now{};
  localtime_r(&t, &now);
  tmpl::Value model(pageModel(r, pageName, std::move(data), now));

  // The shared pointer keeps this set alive while it executes, even if the cache replaces or
  // evicts its entry meanwhile.
  auto set = templateCache().get(pageName);
  if (!set) {
    base::logLine("Error parsing templates: " + set.error().message);
    http::errorReply(w, http::status::internalServerError, set.error().message);
    return;
  }
  // Output is written as it is produced, so an error here can come after part of the page and is
  // only logged.
  auto done = (*set)->execute([&w](std::string_view bytes) { return w.write(bytes); }, model);
  if (!done) base::logLine("Error executing template: " + done.error().message);
}

}  // namespace zarvo::pages
