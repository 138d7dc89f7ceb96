/*
 * Two tables pin the helpers for status codes: the first probes the edges of each range for
 * validity, class and whether a body may follow, the second ties the named constants to their
 * numbers and phrases.
 */
#include "http/status.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace zarvo::http {
namespace {

TEST(Status, WhatACodeSaysAboutTheReply) {
  struct Case {
    int code;
    bool valid;
    int cls;
    bool informational;
    bool body;
  };
  // Valid means 100 to 999, yet only 100 to 599 have a class: 600 is valid with class 0. No body
  // is allowed for 1xx, 204 and 304; an invalid code such as 99 still answers true there, so
  // callers must check validity separately.
  const Case cases[] = {
      {0, false, 0, false, true},    {99, false, 0, false, true},   {100, true, 1, true, false},
      {101, true, 1, true, false},   {199, true, 1, true, false},   {200, true, 2, false, true},
      {204, true, 2, false, false},  {206, true, 2, false, true},   {299, true, 2, false, true},
      {304, true, 3, false, false},  {305, true, 3, false, true},   {404, true, 4, false, true},
      {599, true, 5, false, true},   {600, true, 0, false, true},   {999, true, 0, false, true},
      {1000, false, 0, false, true}, {-200, false, 0, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidStatus(c.code), c.valid) << c.code;
    EXPECT_EQ(statusClass(c.code), c.cls) << c.code;
    EXPECT_EQ(isInformational(c.code), c.informational) << c.code;
    EXPECT_EQ(bodyAllowedForStatus(c.code), c.body) << c.code;
  }
}

TEST(Status, NamesStandForTheirCodesAndPhrases) {
  struct Case {
    int named;
    int code;
    std::string_view phrase;
  };
  const Case cases[] = {
      {status::continue_, 100, "Continue"},
      {status::ok, 200, "OK"},
      {status::partialContent, 206, "Partial Content"},
      {status::seeOther, 303, "See Other"},
      {status::notModified, 304, "Not Modified"},
      {status::requestEntityTooLarge, 413, "Request Entity Too Large"},
      {status::requestedRangeNotSatisfiable, 416, "Requested Range Not Satisfiable"},
      {status::requestHeaderFieldsTooLarge, 431, "Request Header Fields Too Large"},
      {status::httpVersionNotSupported, 505, "HTTP Version Not Supported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.named, c.code);
    EXPECT_EQ(statusText(c.named), c.phrase) << c.code;
  }
  // 299 is a valid code without a phrase of its own; the result is empty, not an error.
  EXPECT_EQ(statusText(299), "");
}

}  // namespace
}  // namespace zarvo::http
