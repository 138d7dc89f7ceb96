/*
 * Reads the site's contact settings from a "key = value" file and hands them to templates as one
 * map value. On each call SiteContactFile::value() compares the file's time and size with those of
 * the last load, and only a difference sends the text through parseSiteContact and toTemplateValue
 * again. A missing file yields the same keys with empty strings.
 */
#include "pages/site_contact.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.hpp"

namespace zarvo::pages {

namespace {

// The result is a view into the caller's text and must not outlive it. A "\r" is cut only at the
// back, where a CRLF line leaves it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

tmpl::Value toTemplateValue(const SiteContact& c) {
  return tmpl::Value(tmpl::Value::Map{{"Phone", tmpl::Value(c.Phone)},
                                      {"PhoneHref", tmpl::Value(c.PhoneHref)},
                                      {"LineID", tmpl::Value(c.LineID)},
                                      {"LineURL", tmpl::Value(c.LineURL)},
                                      {"Hours", tmpl::Value(c.Hours)}});
}

}  // namespace

SiteContact parseSiteContact(std::string_view text) {
  SiteContact c;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" separates, so "hours = a=b" keeps "a=b" as its value. When a key is
    // repeated, its last line wins.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
    if (key == "phone")
      c.Phone = std::string(value);
    else if (key == "line_id")
      c.LineID = std::string(value);
    else if (key == "line_url")
      c.LineURL = value.starts_with("https://") ? std::string(value) : std::string();
    else if (key == "hours")
      c.Hours = std::string(value);
  }
  // The first number of the phone text ("02-123-4567 ต่อ 12" dials 021234567).
  std::string digits;
  for (char ch : c.Phone) {
    if (ch >= '0' && ch <= '9')
      digits += ch;
    else if (ch == '+' && digits.empty())
      digits += ch;
    else if (ch == ',' || ch == '/' || static_cast<unsigned char>(ch) >= 0x80)
      break;
  }
  // A leading "+" is not counted: "+66" has two digits and gets no link, while "191" becomes
  // "tel:191".
  std::size_t count = digits.starts_with('+') ? digits.size() - 1 : digits.size();
  if (count >= 3) c.PhoneHref = "tel:" + digits;
  return c;
}

SiteContactFile::SiteContactFile(std::filesystem::path file)
    : file_(std::move(file)), value_(toTemplateValue(SiteContact{})) {}

tmpl::Value SiteContactFile::value() {
  // Held during the read as well, so concurrent callers wait for one load instead of each parsing
  // the file.
  std::lock_guard lock(mu_);
  std::error_code ec;
  auto time = std::filesystem::last_write_time(file_, ec);
  if (ec) {
    if (loaded_ || value_.isNull()) value_ = toTemplateValue(SiteContact{});
    // Forces a fresh read once the file is back, even with its former time and size.
    loaded_ = false;
    return value_;
  }
  auto size = std::filesystem::file_size(file_, ec);
  if (ec) size = 0;
  if (loaded_ && time == time_ && size == size_) return value_;
  std::ifstream in(file_);
  std::ostringstream text;
  text << in.rdbuf();
  value_ = toTemplateValue(parseSiteContact(text.str()));
  // Both were taken before the read, so an edit that lands during it still shows as a difference
  // on the next call.
  time_ = time;
  size_ = size;
  loaded_ = true;
  return value_;
}

SiteContactFile& siteContactFile() {
  static SiteContactFile file("contact.conf");
  return file;
}

}  // namespace zarvo::pages
