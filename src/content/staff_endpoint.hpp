#pragma once
// The opening every content endpoint shares: no exception leaves it, only staff get in,
// and only "POST" goes on.
#include <functional>

#include "auth/staff.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::content {

// How an endpoint answers: the upload endpoints refuse a method in plain text, the
// toggle and delete endpoints answer everything as the JSON envelope.
enum class ReplyForm { plainText, json };

// Runs `body` under runGuarded for a staff member's POST, handing it the staff member.
// First the staff check (auth::checkStaffSession): a request without a staff session
// gets its redirect and nothing more. Then, for a JSON endpoint, the Content-Type "application/json". Then
// any method but "POST" is answered 405 "Method not allowed", in the endpoint's form.
void runStaffPost(http::Request& r, http::ResponseWriter& w, ReplyForm form,
                  const std::function<void(const auth::StaffMember&)>& body);

}  // namespace zarvo::content
