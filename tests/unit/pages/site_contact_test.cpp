/*
 * Checks the parsing of contact settings into a phone number, links and hours, and the reading of
 * those settings from a file. The parser takes text alone; SiteContactFile adds the file and hands
 * the result to templates as a map.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "pages/site_contact.hpp"

namespace zarvo::pages {
namespace {

// Blanks around key and value and a carriage return are cut off; comments, unknown keys and lines
// without "=" are skipped. The call link takes the digits up to the Thai word, so extension 12
// stays out.
TEST(SiteContact, ReadsTheKeysAndDerivesTheCallLink) {
  SiteContact c = parseSiteContact(
      "# comment\n\nphone = 02-123-4567 ต่อ 12\r\nline_id=@zarvo\nline_url = https://line.me/R/ti/p/@zarvo\n"
      "hours =  ทุกวัน 08:30–17:30 น.  \nunknown = x\nno equals sign\n");
  EXPECT_EQ(c.Phone, "02-123-4567 ต่อ 12");
  EXPECT_EQ(c.PhoneHref, "tel:021234567");
  EXPECT_EQ(c.LineID, "@zarvo");
  EXPECT_EQ(c.LineURL, "https://line.me/R/ti/p/@zarvo");
  EXPECT_EQ(c.Hours, "ทุกวัน 08:30–17:30 น.");
}

// A leading plus is kept and a comma ends the first number. A link that does not begin with https
// is dropped, leaving an empty text.
TEST(SiteContact, CallLinkAndLineLinkOnlyWhenSound) {
  struct Case {
    const char* text;
    const char* phoneHref;
    const char* lineUrl;
  } cases[] = {
      {"phone = +66 81 234 5678", "tel:+66812345678", ""},
      {"phone = 081-111-2222, 081-333-4444", "tel:0811112222", ""},
      {"phone = 1+2", "", ""},  // fewer than three digits
      {"phone = โทรเลย", "", ""},
      {"line_url = javascript:alert(1)", "", ""},
      {"line_url = http://line.me/x", "", ""},
      {"line_url = https://line.me/x", "", "https://line.me/x"},
  };
  for (const auto& c : cases) {
    SiteContact got = parseSiteContact(c.text);
    EXPECT_EQ(got.PhoneHref, c.phoneHref) << c.text;
    EXPECT_EQ(got.LineURL, c.lineUrl) << c.text;
  }
}

TEST(SiteContact, FileReadAgainWhenItChangesAndEmptyWhenMissing) {
  auto dir = std::filesystem::temp_directory_path() / ("zarvo-contact-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "contact.conf";
  // Made before the file exists: a missing file gives empty fields, not an error.
  SiteContactFile contact(file);
  EXPECT_EQ(contact.value().asMap().at("Phone").asString(), "");
  std::ofstream(file) << "phone = 02-000-0000\n";
  EXPECT_EQ(contact.value().asMap().at("Phone").asString(), "02-000-0000");
  // The new size shows the change even if both writes fall in the same clock tick.
  std::ofstream(file) << "phone = 053-111-22223\n";  // another size
  EXPECT_EQ(contact.value().asMap().at("PhoneHref").asString(), "tel:05311122223");
  std::filesystem::remove(file);
  EXPECT_EQ(contact.value().asMap().at("Phone").asString(), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarvo::pages
