#pragma once
// Character references of HTML (&amp;, &#39;, &#x27; ...) as a browser reads them in
// attribute values: the escaper decodes an attribute's text before it looks at it,
// so that "javascript&colon;" is seen for what it is.
#include <string>
#include <string_view>

namespace zarvo::tmpl {

// The text with every character reference replaced by the character it stands for.
// The named references known are those of ASCII punctuation and of the legacy forms
// (&amp &lt &gt &quot without a semicolon); an unknown one stays as it is written.
std::string decodeRefs(std::string_view s);

// True when the text ends in what may still become a character reference: a '&'
// followed only by letters, digits and '#'.
bool endsInPartialRef(std::string_view s);

}  // namespace zarvo::tmpl
