#pragma once
// Page data: the named values a page-data loader hands to the page it belongs to.
// The page model a page is executed with is the page data plus the common values
// (CurrentDate, User, CurrentYear, CurrentPage) that renderPage adds.
#include <map>
#include <string>

#include "tmpl/template.hpp"

namespace zarvo::pages {

using PageData = std::map<std::string, tmpl::Value>;

}  // namespace zarvo::pages
