/*
 * Checks the JSON envelope byte for byte, and the guard that turns an escaping exception into a
 * response. What the guard gives depends on order: an exception before anything is written becomes
 * a plain-text 500, while one after a reply leaves that reply standing.
 */
#include "content/reply.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "http/recorder.hpp"

namespace zarvo::content {
namespace {

TEST(JsonReply, EnvelopeBytes) {
  struct Case {
    bool success;
    std::string message;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {true, "บันทึกข้อมูลเสร็จแล้ว 2 รายการ", 200, "{\"message\":\"บันทึกข้อมูลเสร็จแล้ว 2 รายการ\",\"success\":true}\n"},
      {true, "", 200, "{\"success\":true}\n"},
      {false, "Method not allowed", 405, "{\"message\":\"Method not allowed\",\"success\":false}\n"},
      {false, "Invalid request", 400, "{\"message\":\"Invalid request\",\"success\":false}\n"},
      {false, "a \"quoted\" <b> & c", 200,
       "{\"message\":\"a \\\"quoted\\\" \\u003cb\\u003e \\u0026 c\",\"success\":false}\n"},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    writeJsonReply(w, c.success, c.message, c.status);
    EXPECT_EQ(w.code(), c.status) << c.message;
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(JsonReply, DefaultStatusIs200) {
  http::ResponseRecorder w;
  writeJsonReply(w, false, "x");
  EXPECT_EQ(w.status(), 200);
}

TEST(RunGuarded, EscapingExceptionBecomes500) {
  http::ResponseRecorder w;
  runGuarded(w, [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");

  http::ResponseRecorder started;
  runGuarded(started, [&] {
    writeJsonReply(started, true, "");
    // An int is not a std::exception, so a handler for that class alone would let this one
    // through.
    throw 42;
  });
  EXPECT_EQ(started.code(), 200);  // what was sent stands
  EXPECT_EQ(started.body, "{\"success\":true}\n");
}

}  // namespace
}  // namespace zarvo::content
