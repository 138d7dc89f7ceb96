/*
 * Wraps an endpoint's body in the exception guard, the staff check and the method check, in that
 * order, so a request without a session never learns whether its method was right.
 */
#include "content/staff_endpoint.hpp"

#include "content/reply.hpp"
#include "http/status.hpp"

namespace zarvo::content {

void runStaffPost(http::Request& r, http::ResponseWriter& w, ReplyForm form,
                  const std::function<void(const auth::StaffMember&)>& body) {
  runGuarded(w, [&] {
    if (!auth::checkStaffSession(r, w)) return;
    if (form == ReplyForm::json) w.headers().set("Content-Type", "application/json");
    if (r.method != "POST") {
      if (form == ReplyForm::json)
        writeJsonReply(w, false, "Method not allowed", http::status::methodNotAllowed);
      else
        http::errorReply(w, http::status::methodNotAllowed, "Method not allowed");
      return;
    }
    // Reached only after the session check has passed.
    body(auth::sessionUser(r));
  });
}

}  // namespace zarvo::content
