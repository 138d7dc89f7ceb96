/*
 * Builds and sends the JSON envelope, and keeps exceptions from leaving a handler.
 */
#include "content/reply.hpp"

#include <exception>

#include "base/json.hpp"
#include "base/log.hpp"
#include "http/status.hpp"

namespace zarvo::content {

std::string jsonReplyBody(bool success, std::string_view message) {
  std::string body;
  {
    // The block ends the writer's life before the line feed is added, so the object is finished
    // first.
    base::JsonObject reply(body);
    if (!message.empty()) reply.field("message", message);
    reply.field("success", success);
  }
  body += '\n';
  return body;
}

void writeJsonReply(http::ResponseWriter& w, bool success, std::string_view message, int status) {
  // Headers must be set before writeHeader sends them.
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(jsonReplyBody(success, message));
}

void runGuarded(http::ResponseWriter& w, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    base::logf("❌ Internal error: {}", e.what());
    // Once the header is out the status can no longer change, so the failure is only logged.
    if (!w.headerWritten()) http::errorReply(w, http::status::internalServerError, "Internal Server Error");
  } catch (...) {
    base::logLine("❌ Internal error");
    if (!w.headerWritten()) http::errorReply(w, http::status::internalServerError, "Internal Server Error");
  }
}

}  // namespace zarvo::content
