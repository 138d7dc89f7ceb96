#pragma once
// The JSON reply envelope of the content API: {"message":"...","success":true|false}
// and a line feed, Content-Type "application/json".
#include <functional>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "http/status.hpp"

namespace zarvo::content {

// The body of the envelope: compact, keys "message" then "success", the "message" key
// left out when the message is empty, then a line feed.
std::string jsonReplyBody(bool success, std::string_view message);

// Writes the whole reply with the given status (200 unless a handler names another).
void writeJsonReply(http::ResponseWriter& w, bool success, std::string_view message, int status = http::status::ok);

// Runs a handler body so that no exception leaves it: one that escapes is logged and,
// when nothing has been sent yet, answered 500 in plain text.
void runGuarded(http::ResponseWriter& w, const std::function<void()>& body);

}  // namespace zarvo::content
