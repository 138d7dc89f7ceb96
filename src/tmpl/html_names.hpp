#pragma once
// What the names of HTML tell the escaper: the elements whose content is not HTML text,
// the attributes whose values hold URLs, scripts or styles, and the script types whose
// content is JavaScript. Names are compared in lower case.
#include <string_view>

#include "tmpl/context.hpp"

namespace zarvo::tmpl {

// The element a start tag opens, by its lower-case name: None for an ordinary one.
Element elementFor(std::string_view name);
// The lower-case name that ends the element's content ("script" for both script kinds).
std::string_view endTagName(Element e);
// What an attribute's value holds, by the element and the attribute's lower-case name.
AttrType attrTypeFor(Element element, std::string_view name);
// True when a <script> of this type attribute holds JavaScript (or JSON).
bool isJsType(std::string_view type);

}  // namespace zarvo::tmpl
