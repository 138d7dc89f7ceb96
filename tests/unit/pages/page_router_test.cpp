/*
 * Checks how a URL path becomes a page name, an extension and the answer whether it is rendered as
 * a page. One table feeds the same path to three functions, so a row also fixes how their answers
 * fit together.
 */
#include "pages/page_router.hpp"

#include <gtest/gtest.h>

namespace zarvo::pages {
namespace {

TEST(PageRouter, PageNameAndKindOfUrlPaths) {
  struct Row {
    std::string_view path;
    // An ending "/" or ".html" is dropped, and a name left empty becomes "index": "/.html" loses
    // ".html", and nothing remains.
    std::string_view name;       // page name
    // Looked for in the last element alone, where a backslash ends an element too: "/a.b\c" has
    // none.
    std::string_view extension;  // of the path
    // True for no extension or exactly ".html"; case counts, so ".HTML" is false.
    bool page;
  } rows[] = {
      {"/", "index", "", true},
      {"/index", "index", "", true},
      {"/index.html", "index", ".html", true},
      {"/index/", "index", "", true},
      {"/.html", "index", ".html", true},
      {"/branches", "branches", "", true},
      {"/branches.html", "branches", ".html", true},
      {"/branches/", "branches", "", true},
      {"/backend_setting/main_news.html", "backend_setting/main_news", ".html", true},
      {"/backend_setting/", "backend_setting", "", true},
      {"/backend_setting/index.html", "backend_setting/index", ".html", true},
      {"/templates/navbar.html", "templates/navbar", ".html", true},
      {"/news.2024/list", "news.2024/list", "", true},
      {"/a\\b", "a\\b", "", true},
      {"/a.b\\c", "a.b\\c", "", true},
      {"/about", "about", "", true},
      {"/index.HTML", "index.HTML", ".HTML", false},
      {"/data.json", "data.json", ".json", false},
      {"/favicon.ico", "favicon.ico", ".ico", false},
      {"/backend_setting/css/style.css", "backend_setting/css/style.css", ".css", false},
      {"/x.html.bak", "x.html.bak", ".bak", false},
      {"/dir.d/", "dir.d", "", true},
      {"/x.html/", "x.html", "", true},  // only one ending is removed: the "/"
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(pageNameOf(r.path), r.name);
    EXPECT_EQ(extensionOf(r.path), r.extension);
    EXPECT_EQ(isPageRequest(r.path), r.page);
  }
}

}  // namespace
}  // namespace zarvo::pages
