/*
 * Classifies HTML names by plain comparison against fixed lists, keeping no state. A start tag's
 * name gives an element kind, which in turn gives the name that closes it and helps to decide what
 * an attribute holds. Attribute rules run from specific to general, and the first match wins.
 * Apart from the script type, which is lowered here, callers must pass lower-case names.
 */
#include "tmpl/html_names.hpp"

#include <string>

#include "base/text.hpp"
#include "tmpl/text.hpp"

namespace zarvo::tmpl {

Element elementFor(std::string_view name) {
  if (name == "script") return Element::Script;
  if (name == "style") return Element::Style;
  if (name == "textarea") return Element::Textarea;
  if (name == "title") return Element::Title;
  return Element::None;
}

// An ordinary element gives an empty view, as it has no special content to end.
std::string_view endTagName(Element e) {
  switch (e) {
    case Element::Script:
    case Element::ScriptData: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    case Element::None: break;
  }
  return {};
}

AttrType attrTypeFor(Element element, std::string_view name) {
  // Comes first, so a name such as "onsrc" is a script and not a URL.
  if (name.starts_with("on")) return AttrType::Script;
  if (element == Element::Script && name == "type") return AttrType::ScriptType;
  if (name == "style") return AttrType::Style;
  if (name == "srcset" || name == "imagesrcset") return AttrType::Srcset;
  if (name == "srcdoc") return AttrType::Srcdoc;
  if (name == "xmlns") return AttrType::Url;
  // At most one prefix is dropped: "data-href" is then judged as "href" and found in the list
  // below.
  for (std::string_view prefix : {"data-", "xlink:", "xmlns:", "xml:"})
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  static constexpr std::string_view urls[] = {
      "action", "archive",    "background", "cite", "classid",  "codebase", "data",
      "dynsrc", "formaction", "href",       "icon", "longdesc", "lowsrc",   "manifest",
      "ping",   "poster",     "profile",    "src",  "usemap",   "xmlbase",  "base",
  };
  for (auto u : urls)
    if (name == u) return AttrType::Url;
  // Catches custom names: "data-thumburl" becomes "thumburl", which contains "url".
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos)
    return AttrType::Url;
  return AttrType::None;
}

bool isJsType(std::string_view type) {
  // Parameters, outer space and case do not count: "Text/JavaScript; charset=utf-8" is compared as
  // "text/javascript".
  std::string t = base::asciiLower(base::trim(type.substr(0, type.find(';')), kHtmlSpace));
  static constexpr std::string_view types[] = {
      "",
      "module",
      "text/javascript",
      "application/javascript",
      "text/ecmascript",
      "application/ecmascript",
      "application/x-javascript",
      "text/x-javascript",
      "text/jscript",
      "text/livescript",
      "application/json",
      "application/ld+json",
  };
  for (auto k : types)
    if (t == k) return true;
  return false;
}

}  // namespace zarvo::tmpl
