#pragma once
// Reason phrases of status codes, shared by the replies and the connection writer.
#include <string_view>

namespace zarvo::http {

// The standard reason phrase of the code ("Not Found"), empty for an unknown code.
std::string_view statusText(int status);

// Informational codes, 204 and 304 never carry a body.
inline bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace zarvo::http
