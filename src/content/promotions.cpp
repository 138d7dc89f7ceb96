/*
 * Turns promotion requests into rows and picture files. Each handler passes its work as a lambda
 * to a shared wrapper, runPictureForm or runStaffPost, and answers through writeJsonReply. Files
 * and rows are changed in opposite orders: a save writes the file before the row that names it,
 * while a delete commits the loss of the rows before it withdraws their files.
 */
#include "content/promotions.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "content/json_body.hpp"
#include "content/picture_form.hpp"
#include "content/reply.hpp"
#include "content/staff_endpoint.hpp"
#include "content/upload.hpp"
#include "content/withdrawn.hpp"
#include "http/status.hpp"
#include "images/images.hpp"

namespace zarvo::content {

// A return before the count is raised is how a failure reaches the caller, which compares only the
// final count and goes on with the next picture.
void savePromotionImage(db::Database& db, const std::filesystem::path& dir, const PromotionFields& fields,
                        std::string_view userName, std::size_t index, const http::FilePart& part, int& savedCount) {
  // The index keeps two pictures of one request apart even when their stamps are equal. With stamp
  // 17 and index 1, "C:\pics\a.jpg" becomes "17_1_a.jpg".
  std::string storedName = promotionStoredName(uploadStamp(), index, clientFileName(part.fileName));
  auto stored = storeUpload(dir, storedName, part);
  if (!stored) {
    const StoreError& e = stored.error();
    // A failed open concerns the uploaded part, so the log gives its index; the other two steps
    // concern the target file and give its path.
    switch (e.step) {
      case StoreStep::open: base::logf("Error opening file {}: {}", index, e.error.message); break;
      case StoreStep::create: base::logf("Error creating file {}: {}", e.path.native(), e.error.message); break;
      case StoreStep::copy: base::logf("Error copying file {}: {}", e.path.native(), e.error.message); break;
    }
    return;
  }
  // The values bind by position to @p1 to @p7, so their order must follow the column list of
  // kInsertPromotionSql.
  auto inserted = db.exec(kInsertPromotionSql, {fields.PN_NAME, storedName, fields.PN_DATE, fields.PN_TIME,
                                                fields.PN_STATUS, fields.PN_STATUSCLOSE, std::string(userName)});
  if (!inserted) {
    base::logf("Error inserting database row {}: {}", index, inserted.error().message);
    return;
  }
  ++savedCount;
  images::makeLater("promotions", storedName);
}

void handlePromotionSave(http::Request& r, http::ResponseWriter& w, db::Database& db) {
  runPictureForm(r, w, kPromotionSaveForm, [&](const auth::StaffMember& staff, http::Form& form) {
    PromotionFields fields{form.get("PN_NAME"), form.get("PN_DATE"), form.get("PN_TIME"), form.get("PN_STATUS"),
                           form.get("PN_STATUSCLOSE")};
    std::string userName = staff.UserName;

    auto images = uploadedImages(form);
    base::logf("Received {} files for PN_IMAGES", images.size());
    if (images.empty()) {
      writeJsonReply(w, false, "กรุณาเลือกรูปภาพอย่างน้อย 1 รูป");
      return;
    }
    // A file that is not a picture, or one above the size limit, refuses the whole save.
    if (!picturesAccepted(w, images)) return;

    auto dir = promotionUploadDir();
    makeUploadDir(dir);
    int saved = 0;
    for (std::size_t i = 0; i < images.size(); ++i) savePromotionImage(db, dir, fields, userName, i, *images[i], saved);

    // Partial success counts as success: of three pictures with one failing, the reply reports 2.
    // Only a count of zero is answered as a failure.
    if (saved >= 1)
      writeJsonReply(w, true, fmt::format("บันทึกข้อมูลเสร็จแล้ว {} รายการ", saved));
    else
      writeJsonReply(w, false, "ไม่สามารถบันทึกข้อมูลได้ กรุณาลองใหม่");
  });
}

void handlePromotionToggleStatus(http::Request& r, http::ResponseWriter& w, db::Database& db) {
  runStaffPost(r, w, ReplyForm::json, [&](const auth::StaffMember&) {
    auto body = firstJsonValue(*r.body);
    // A body that does not parse and one that does not decode both end up as an error in req, so
    // one check answers 400 for either.
    auto req = body ? decodeStatusRequest(*body) : std::unexpected(body.error());
    if (!req) {
      writeJsonReply(w, false, "Invalid request", http::status::badRequest);
      return;
    }
    // The comparison is exact, so "o" is refused. This reply keeps the default status 200, and the
    // caller has to read the success field.
    if (req->Status != "O" && req->Status != "C") {
      writeJsonReply(w, false, "Invalid status value");
      return;
    }
    auto done = db.exec(kToggleStatusSql, {req->Status, req->ID});
    if (!done) {
      base::logf("❌ Error toggling promotion status: {}", done.error().message);
      writeJsonReply(w, false, "Database error");
      return;
    }
    base::logf("✅ Toggled promotion {} to status {}", req->ID, req->Status);
    writeJsonReply(w, true, "");
  });
}

std::string idListText(const std::vector<std::int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

void handlePromotionDelete(http::Request& r, http::ResponseWriter& w, db::Database& db) {
  runStaffPost(r, w, ReplyForm::json, [&](const auth::StaffMember&) {
    auto body = firstJsonValue(*r.body);
    auto req = body ? decodeDeleteRequest(*body) : std::unexpected(body.error());
    if (!req) {
      writeJsonReply(w, false, "Invalid request", http::status::badRequest);
      return;
    }
    std::vector<std::int64_t> ids = req->IDs;
    // The list wins over the single id: with ids [3, 5] and id 8, only 3 and 5 are deleted. An id
    // of 0 counts as none given.
    if (ids.empty() && req->ID != 0) ids.push_back(req->ID);
    if (ids.empty()) {
      writeJsonReply(w, false, "No IDs provided");
      return;
    }

    auto tx = db.begin();
    if (!tx) {
      base::logf("❌ Error starting transaction: {}", tx.error().message);
      writeJsonReply(w, false, "Database error");
      return;
    }
    // From here on the transaction rolls back on every way out but a successful commit:
    // the explicit rollbacks below, or the destructor of the transaction.
    // The pictures of each row are read before it goes, and leave the site once the
    // deletion is committed. A row whose pictures cannot be read is deleted all the
    // same; its files then stay where they are.
    std::vector<ItemPictures> withdrawn;
    for (std::int64_t id : ids) {
      if (auto pictures = itemPictures(**tx, id); !pictures)
        base::logf("❌ Error reading the pictures of promotion {}: {}", id, pictures.error().message);
      else if (*pictures)
        withdrawn.push_back(std::move(**pictures));
      // One failure undoes the whole request: if 5 fails in [3 5 8], row 3 comes back and 8 is
      // never tried.
      auto done = (*tx)->exec(kDeletePromotionSql, {id});
      if (!done) {
        base::logf("❌ Error deleting promotion {}: {}", id, done.error().message);
        (*tx)->rollback();
        writeJsonReply(w, false, fmt::format("Error deleting ID {}", id));
        return;
      }
    }
    // No file is touched before this point, because a rollback can restore rows but not removed
    // files.
    if (auto committed = (*tx)->commit(); !committed) {
      base::logf("❌ Error committing transaction: {}", committed.error().message);
      (*tx)->rollback();
      writeJsonReply(w, false, "Database error during commit");
      return;
    }
    base::logf("✅ Deleted promotions: {}", idListText(ids));
    for (const ItemPictures& p : withdrawn) withdrawPictures(p.folder, {p.names.begin(), p.names.end()});
    writeJsonReply(w, true, "");
  });
}

}  // namespace zarvo::content
