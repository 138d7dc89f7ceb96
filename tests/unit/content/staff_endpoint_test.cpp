// The shared opening of the content endpoints, apart from any one endpoint.
#include "content/staff_endpoint.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "content_test_util.hpp"

namespace zarvo::content {
namespace {

using test::TestRequest;

// One request and the answer it must get. bodyRuns tells whether the callback is reached, and an
// empty contentType means that the header is not compared.
struct Case {
  const char* name;
  ReplyForm form;
  const char* method;
  bool staff;
  bool bodyRuns;
  int status;
  std::string_view contentType;
  std::string_view body;
};

TEST(RunStaffPost, OnlyAStaffPostReachesTheBody) {
  // The reply form shapes the 405 but not the redirect, which is the same for both forms. The
  // method is compared with its case, so "post" is refused. In the last case the callback sets no
  // header, so application/json must have been set before it ran.
  const Case cases[] = {
      {"visitor, plain", ReplyForm::plainText, "POST", false, false, 303, "", ""},
      {"visitor, json", ReplyForm::json, "POST", false, false, 303, "", ""},
      {"staff GET, plain", ReplyForm::plainText, "GET", true, false, 405, "text/plain; charset=utf-8",
       "Method not allowed\n"},
      {"staff GET, json", ReplyForm::json, "GET", true, false, 405, "application/json",
       "{\"message\":\"Method not allowed\",\"success\":false}\n"},
      {"staff lower-case post", ReplyForm::json, "post", true, false, 405, "application/json",
       "{\"message\":\"Method not allowed\",\"success\":false}\n"},
      {"staff POST, plain", ReplyForm::plainText, "POST", true, true, 200, "", "ran"},
      {"staff POST, json", ReplyForm::json, "POST", true, true, 200, "application/json", "ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRequest req(c.method, "/api/x", "", "", c.staff);
    http::ResponseRecorder w;
    // Declared inside the loop so that a callback run in one case cannot count for the next.
    bool ran = false;
    ::testing::internal::CaptureStderr();
    runStaffPost(req.request, w, c.form, [&](const auth::StaffMember&) {
      ran = true;
      w.write("ran");
    });
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran, c.bodyRuns);
    EXPECT_EQ(w.code(), c.status);
    if (!c.contentType.empty()) {
      EXPECT_EQ(w.headers().get("Content-Type"), c.contentType);
    }
    EXPECT_EQ(w.body, c.body);
    // A visitor is sent to the start page, and the refused path is written to stderr, which is why
    // the log is captured.
    if (!c.staff) {
      EXPECT_EQ(w.headers().get("Location"), "/backend_setting/index.html");
      EXPECT_NE(log.find("Unauthorized access attempt to: /api/x"), std::string::npos);
    }
  }
}

TEST(RunStaffPost, AnExceptionFromTheBodyIsA500) {
  TestRequest req("POST", "/api/x", "", "", true);
  http::ResponseRecorder w;
  ::testing::internal::CaptureStderr();
  runStaffPost(req.request, w, ReplyForm::json, [](const auth::StaffMember&) { throw std::runtime_error("boom"); });
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.code(), 500);
  // Even with the json form this answer is plain text. The exception's own message goes to the log
  // and stays out of the body.
  EXPECT_EQ(w.body, "Internal Server Error\n");
  EXPECT_NE(log.find("Internal error: boom"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::content
