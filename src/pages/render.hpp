#pragma once
// Rendering a page: the page model (the page's data plus CurrentDate, User, CurrentYear and
// CurrentPage) executed with the template set of the page file and the nine shared
// template files, streamed into the response. The set is parsed again whenever one of
// its files changed (see template_cache.hpp), so an edit shows on the next request.
#include <array>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/staff.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pages/page_data.hpp"
#include "tmpl/template.hpp"

namespace zarvo::pages {

// The logged-in staff member as the templates see it ("User"); all empty for a visitor.
using UserInfo = auth::StaffMember;

// The files of every page's template set after the page file itself, in parsing order,
// relative to the working directory. A later file with the same base name replaces the
// earlier template.
inline constexpr std::array<std::string_view, 9> kSharedTemplateFiles = {
    "templates/navbar.html",
    "templates/footer.html",
    "templates/head_links.html",
    "backend_setting/templates/backend_head.html",
    "backend_setting/templates/backend_header.html",
    "backend_setting/templates/backend_menu.html",
    "backend_setting/templates/backend_footer.html",
    "backend_setting/templates/backend_js.html",
    "backend_setting/templates/datatable_code.html",
};

// What follows the last "/" or "\" of the page name: "main_news" for
// "backend_setting/main_news".
std::string_view lastElement(std::string_view pageName);

// The page model of a page: the page data (or an empty map) with the four common values
// set over it, from the session of the request and the local time `now`.
tmpl::Value::Map pageModel(http::Request& r, std::string_view pageName, std::optional<PageData> data,
                           const std::tm& now);

// The empty template set of a page: named after the page file, with add,
// formatNumber and asset (a file of the site's own under /assets/ with its version).
tmpl::TemplateSet pageTemplateSet(std::string_view pageName);

// The template set of a page, with add and formatNumber, from the page file and the
// shared files under `root` (the working directory when empty); the error names the file
// that could not be read or parsed.
base::Result<tmpl::TemplateSet> loadTemplateSet(std::string_view pageName, const std::filesystem::path& root = {});

// Writes the whole answer for the page `pageName`, whose file ("<pageName>.html") exists:
// a template set that cannot be built is a 500 with the engine's error text; an error
// while executing is logged and ends the page where it stands.
void renderPage(http::Request& r, http::ResponseWriter& w, std::string_view pageName, std::optional<PageData> data);

}  // namespace zarvo::pages
