#include "content/news.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "content/picture_form.hpp"
#include "content/promotion_update.hpp"
#include "content/reply.hpp"
#include "content/upload.hpp"
#include "content/withdrawn.hpp"
#include "http/form.hpp"
#include "http/status.hpp"
#include "images/images.hpp"

namespace zarvo::content {

namespace {

// A news image that could not be stored: the files this request stored already are
// removed, the failure is logged with the image and its error, and the staff member is
// told to try again. Nothing of the request stays.
void refuseUnstoredImage(http::ResponseWriter& w, const std::filesystem::path& dir,
                         const std::array<std::string, kMaxNewsImages>& storedNames, std::string_view image,
                         std::string_view clientName, const StoreError& error) {
  for (const std::string& name : storedNames)
    if (!name.empty()) removeStoredUpload(dir, name);
  base::logf("❌ Error storing news image {} \"{}\": {}", image, base::clip(clientName), error.error.message);
  writeJsonReply(w, false, kImageNotStoredMessage);
}

}  // namespace

void handleNewsSave(http::Request& r, http::ResponseWriter& w, db::Database& db) {
  runPictureForm(r, w, kNewsSaveForm, [&](const auth::StaffMember& staff, http::Form& form) {
    std::string userName = staff.UserName;

    auto images = uploadedImages(form);
    if (images.size() > kMaxNewsImages) {
      writeJsonReply(w, false, fmt::format("สามารถอัพโหลดรูปภาพได้สูงสุด {} รูปเท่านั้น", kMaxNewsImages));
      return;
    }
    // A file that is not a picture, or one above the size limit, refuses the whole item.
    if (!picturesAccepted(w, images)) return;

    auto dir = newsUploadDir();
    makeUploadDir(dir);
    // Image i goes to slot i + 1. An image that cannot be stored fails the whole item:
    // the images stored before it are removed and no row is written.
    std::array<std::string, kMaxNewsImages> slots;
    for (std::size_t i = 0; i < images.size(); ++i) {
      std::string name =
          fitNewsFileName(newsSavePrefix(uploadStamp(), i), clientFileName(images[i]->fileName), FitVariant::newsSave);
      auto stored = storeUpload(dir, name, *images[i]);
      if (!stored) {
        refuseUnstoredImage(w, dir, slots, std::to_string(i), images[i]->fileName, stored.error());
        return;
      }
      slots[i] = std::move(name);
    }

    db::Params params{cutBytes(form.get("PN_NAME"), kNewsTitleLimit),
                      form.get("PN_DETAIL"),
                      slots[0],
                      form.get("PN_DATE"),
                      form.get("PN_TIME"),
                      form.get("PN_ALLDETAIL_1"),
                      form.get("PN_STATUS"),
                      form.get("PN_TYPE"),
                      slots[1],
                      slots[2],
                      slots[3],
                      form.get("PN_ALLDETAIL_2"),
                      form.get("PN_ALLDETAIL_3"),
                      form.get("PN_ALLDETAIL_4"),
                      form.get("PN_STATUSCLOSE"),
                      userName};
    auto inserted = db.exec(kInsertNewsSql, params);
    if (!inserted) {
      base::logf("❌ Error saving news: {}", inserted.error().message);
      writeJsonReply(w, false, "เกิดข้อผิดพลาดในการบันทึกข้อมูล");
      return;
    }
    for (const std::string& name : slots)
      if (!name.empty()) images::makeLater("news", name);
    writeJsonReply(w, true, "บันทึกข้อมูลข่าวเสร็จเรียบร้อยแล้ว");
  });
}

std::int64_t parseNewsId(std::string_view text) {
  // A "+" may lead as well as a "-"; the digits follow the one sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  return base::parseDecimalSaturating<std::int64_t>(text).value_or(0);
}

Statement buildNewsUpdate(const NewsUpdateTexts& t,
                          const std::array<std::optional<std::string>, kMaxNewsImages>& storedImages, std::int64_t id) {
  Statement s;
  s.sql = kUpdateNewsFixedSql;
  s.params = {t.PN_NAME,        t.PN_DETAIL,      t.PN_STATUS,   t.PN_TYPE,     t.PN_ALLDETAIL_1, t.PN_ALLDETAIL_2,
              t.PN_ALLDETAIL_3, t.PN_ALLDETAIL_4, t.US_NAMEEDIT, t.PN_DATEEDIT, t.PN_TIMEEDIT};
  std::size_t last = kNewsUpdateFixedParams;
  for (int slot = 1; slot <= kNewsImageSlots; ++slot) {
    const auto& name = storedImages[static_cast<std::size_t>(slot - 1)];
    if (!name) continue;
    ++last;
    s.sql += fmt::format(", PN_IMG_{}=@p{}", slot, last);
    s.params.emplace_back(*name);
  }
  s.sql += fmt::format(" WHERE PN_ID=@p{}", last + 1);
  s.params.emplace_back(id);
  return s;
}

void handleNewsUpdate(http::Request& r, http::ResponseWriter& w, db::Database& db) {
  runPictureForm(r, w, kNewsUpdateForm, [&](const auth::StaffMember& staff, http::Form& form) {
    std::int64_t id = parseNewsId(form.get("PN_ID"));
    NewsUpdateTexts texts{cutBytes(form.get("PN_NAME"), kNewsTitleLimit),
                          form.get("PN_DETAIL"),
                          form.get("PN_STATUS"),
                          form.get("PN_TYPE"),
                          form.get("PN_ALLDETAIL_1"),
                          form.get("PN_ALLDETAIL_2"),
                          form.get("PN_ALLDETAIL_3"),
                          form.get("PN_ALLDETAIL_4"),
                          staff.UserName,
                          form.get("PN_DATEEDIT"),
                          form.get("PN_TIMEEDIT")};

    // The item's start and end, when the edit dialog sends them (the fixed update leaves
    // its date alone): set by a second statement, in one transaction with the update.
    std::string startField(base::trim(form.get("PN_DATE"))), endField(base::trim(form.get("PN_DATE_END")));
    std::optional<Statement> schedule;
    if (!startField.empty()) {
      if (auto refusal = datesRefusal(startField, endField)) {
        writeJsonReply(w, false, *refusal);
        return;
      }
      schedule = Statement{"UPDATE CONFIG.dbo.NEWQZT_PROMOTION_NEWS SET PN_DATE=@p1", {startField}};
      if (dateEndColumn()) {
        schedule->sql += ", PN_DATE_END=NULLIF(@p2, '')";
        schedule->params.emplace_back(endField);
      }
      schedule->params.emplace_back(id);
      schedule->sql += fmt::format(" WHERE PN_ID=@p{} AND PN_STATUS IN ('PN','S','ON')", schedule->params.size());
    }

    std::vector<const http::FilePart*> sent;
    for (int slot = 1; slot <= kNewsImageSlots; ++slot)
      if (auto parts = form.files(fmt::format("PN_IMG_{}", slot)); !parts.empty()) sent.push_back(parts.front());
    // A file that is not a picture, or one above the size limit, refuses the whole edit.
    if (!picturesAccepted(w, sent)) return;

    auto dir = newsUploadDir();
    makeUploadDir(dir);
    // As in a save, one image that cannot be stored fails the whole edit: the row keeps
    // every value and no new file stays.
    std::array<std::string, kMaxNewsImages> slots;
    for (int slot = 1; slot <= kNewsImageSlots; ++slot) {
      std::string field = fmt::format("PN_IMG_{}", slot);
      auto parts = form.files(field);
      if (parts.empty()) continue;
      const http::FilePart& part = *parts.front();
      std::string name =
          fitNewsFileName(newsUpdatePrefix(uploadStamp(), slot), clientFileName(part.fileName), FitVariant::newsUpdate);
      auto done = storeUpload(dir, name, part);
      if (!done) {
        refuseUnstoredImage(w, dir, slots, field, part.fileName, done.error());
        return;
      }
      slots[static_cast<std::size_t>(slot - 1)] = std::move(name);
    }
    // A slot without a new image keeps the stored value.
    std::array<std::optional<std::string>, kMaxNewsImages> stored;
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (!slots[i].empty()) stored[i] = std::move(slots[i]);

    // The pictures the new ones replace leave the site once the row no longer names them.
    std::optional<ItemPictures> before;
    if (std::ranges::any_of(stored, [](const auto& name) { return name.has_value(); })) {
      auto read = itemPictures(db, id);
      if (read)
        before = std::move(*read);
      else
        base::logf("❌ Error reading the pictures of news {}: {}", id, read.error().message);
    }

    Statement update = buildNewsUpdate(texts, stored, id);
    base::Result<std::int64_t> done = schedule ? base::Result<std::int64_t>(0) : db.exec(update.sql, update.params);
    if (schedule) {
      auto tx = db.begin();
      if (!tx) done = std::unexpected(tx.error());
      if (done) done = (*tx)->exec(update.sql, update.params);
      if (done) {
        if (auto dated = (*tx)->exec(schedule->sql, schedule->params); !dated) done = std::unexpected(dated.error());
      }
      if (done) {
        if (auto committed = (*tx)->commit(); !committed) done = std::unexpected(committed.error());
      }
      if (!done && tx) (*tx)->rollback();
    }
    if (!done) {
      base::logf("❌ Error updating news {}: {}", id, done.error().message);
      writeJsonReply(w, false, "เกิดข้อผิดพลาดในการบันทึกข้อมูล");
      return;
    }
    if (before && *done > 0) {
      std::vector<std::string> replaced;
      for (std::size_t i = 0; i < stored.size(); ++i)
        if (stored[i] && !before->names[i].empty() && before->names[i] != *stored[i])
          replaced.push_back(before->names[i]);
      withdrawPictures(before->folder, replaced);
    }
    for (const auto& name : stored)
      if (name) images::makeLater("news", *name);
    writeJsonReply(w, true, "แก้ไขข้อมูลข่าวเรียบร้อยแล้ว");
  });
}

}  // namespace zarvo::content
