#pragma once
// How visitors reach the dealer: the site's telephone number, its LINE account and its
// opening hours. They are settings of the site itself, kept in one file of the working
// directory, "contact.conf" (see the README), and read again when that file changes.
// Templates reach them through the function `siteContact`.
//
// The file holds "key = value" lines; blank lines and lines starting with "#" are
// skipped, unknown keys are ignored. Keys: phone (as shown, "02-123-4567"), line_id
// (as shown, "@zarvo"), line_url (the account's https:// link), hours (as shown).
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace zarvo::pages {

struct SiteContact {
  std::string Phone, PhoneHref, LineID, LineURL, Hours;
};

// The contact settings of `text`: PhoneHref is "tel:" and the phone's leading "+" and
// digits (empty when fewer than 3 digits); LineURL is kept only when it is an https://
// link.
SiteContact parseSiteContact(std::string_view text);

class SiteContactFile {
 public:
  explicit SiteContactFile(std::filesystem::path file);
  // The settings as the file holds them now; all empty when it is missing.
  tmpl::Value value();

 private:
  std::filesystem::path file_;
  std::mutex mu_;
  tmpl::Value value_;
  std::filesystem::file_time_type time_{};
  std::uintmax_t size_ = 0;
  bool loaded_ = false;
};

// The settings of the site the server runs in ("contact.conf" of the working directory).
SiteContactFile& siteContactFile();

}  // namespace zarvo::pages
