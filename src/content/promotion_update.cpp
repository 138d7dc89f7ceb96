/*
 * Edits one promotion row from a staff form, optionally replacing its picture. The handler checks
 * the texts, then the picture, then that the row exists as a promotion, and only afterwards stores
 * the file and builds the update. That order means a refused edit leaves no file behind, and the
 * replaced picture is withdrawn only after the row names the new one. The date checks and the flag
 * for the end date column are also used by the news update.
 */
#include "content/promotion_update.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "base/log.hpp"
#include "base/text.hpp"
#include "content/news.hpp"
#include "content/picture_form.hpp"
#include "content/reply.hpp"
#include "content/staff_endpoint.hpp"
#include "content/upload.hpp"
#include "content/withdrawn.hpp"
#include "http/form.hpp"
#include "http/status.hpp"
#include "images/images.hpp"

namespace zarvo::content {

namespace {

// Until setDateEndColumn() says otherwise the column is taken to exist. Atomic, so it may be set
// while requests read it.
std::atomic<bool> hasDateEnd{true};

// The assignments every promotion edit makes; the end date and the picture follow when
// they apply, then the row selection, which admits promotion rows only.
constexpr std::string_view kUpdatePromotionFixedSql =
    "UPDATE CONFIG.dbo.NEWQZT_PROMOTION_NEWS SET PN_NAME=@p1, PN_DETAIL=@p2, PN_DATE=@p3, PN_TIME=@p4, "
    "PN_STATUSCLOSE=@p5, US_NAMEEDIT=@p6, PN_DATEEDIT=@p7, PN_TIMEEDIT=@p8";

constexpr std::string_view kNotFound = "ไม่พบโปรโมชั่นที่ต้องการแก้ไข อาจถูกลบไปแล้ว";
constexpr std::string_view kSaveFailed = "เกิดข้อผิดพลาดในการบันทึกข้อมูล";

// ASCII digits only, no sign; empty text fails, so std::stoi below never gets text it would throw
// on.
bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// At most `limit` bytes of the text, cut at a character boundary.
std::string cutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves back:
  // with limit 255, one ASCII letter followed by three-byte Thai characters is cut at 253, because
  // the character at 253 to 255 would be split.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// The edit's own date and time on the server's clock, as the back office shows them.
std::pair<std::string, std::string> editStamp() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  return {fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday),
          fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec)};
}

}  // namespace

void setDateEndColumn(bool present) { hasDateEnd.store(present); }
bool dateEndColumn() { return hasDateEnd.load(); }

// Gives the text of the first refusal, or nothing when the dates are acceptable. An empty start is
// refused, an empty end is not.
std::optional<std::string_view> datesRefusal(std::string_view start, std::string_view end) {
  auto date = isoDateText(start);
  if (!date) return "กรุณาระบุวันที่เริ่มแสดงผลให้ถูกต้อง (วัน เดือน ปี)";
  if (end.empty()) return std::nullopt;
  auto last = isoDateText(end);
  if (!last) return "กรุณาระบุวันที่สิ้นสุดให้ถูกต้อง (วัน เดือน ปี) หรือเว้นว่างไว้";
  // Both texts are zero-padded and of equal length, so comparing them as text orders them by date:
  // "2025-02-10" comes before "2025-10-02". The same day is allowed.
  if (*last < *date) return "วันที่สิ้นสุดต้องไม่ก่อนวันที่เริ่มแสดงผล";
  // Refused rather than dropped, so staff are not told that an end date was saved when it was not.
  if (!hasDateEnd.load()) return "ฐานข้อมูลยังไม่มีช่องวันที่สิ้นสุด ไม่สามารถกำหนดวันที่สิ้นสุดได้ กรุณาแจ้งผู้ดูแลระบบ";
  return std::nullopt;
}

std::optional<std::string> isoDateText(std::string_view t) {
  // The length is tested first, which keeps the fixed positions below in range.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digits(t.substr(0, 4)) || !digits(t.substr(5, 2)) ||
      !digits(t.substr(8, 2)))
    return std::nullopt;
  int y = std::stoi(std::string(t.substr(0, 4))), m = std::stoi(std::string(t.substr(5, 2))),
      d = std::stoi(std::string(t.substr(8, 2)));
  std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ok() rejects days the calendar lacks: 2024-02-29 passes, 2023-02-29 and month 13 do not.
  if (y < 1753 || !day.ok()) return std::nullopt;  // SQL Server's datetime range starts in 1753
  return std::string(t);
}

// Takes HH:MM or HH:MM:SS and returns it unchanged; 24:00 and a leap second are refused.
std::optional<std::string> timeText(std::string_view t) {
  if ((t.size() != 5 && t.size() != 8) || t[2] != ':' || !digits(t.substr(0, 2)) || !digits(t.substr(3, 2)))
    return std::nullopt;
  if (t.size() == 8 && (t[5] != ':' || !digits(t.substr(6, 2)))) return std::nullopt;
  int h = std::stoi(std::string(t.substr(0, 2))), m = std::stoi(std::string(t.substr(3, 2)));
  int s = t.size() == 8 ? std::stoi(std::string(t.substr(6, 2))) : 0;
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  return std::string(t);
}

void handlePromotionUpdate(http::Request& r, http::ResponseWriter& w, db::Database& db) {
  runPictureForm(r, w, kPromotionUpdateForm, [&](const auth::StaffMember& staff, http::Form& form) {
    std::string idText(base::trim(form.get("PN_ID")));
    // parseNewsId() would accept a sign; the digit test turns "+5" into 0, which is answered as
    // not found.
    std::int64_t id = digits(idText) ? parseNewsId(idText) : 0;
    std::string name(base::trim(form.get("PN_NAME")));
    std::string detail(base::trim(form.get("PN_DETAIL")));
    std::string dateField(base::trim(form.get("PN_DATE")));
    std::string timeField(base::trim(form.get("PN_TIME")));
    std::string endField(base::trim(form.get("PN_DATE_END")));
    std::string open = form.get("PN_STATUSCLOSE");

    // Each value is checked before anything is stored; the first refusal is the answer.
    std::string_view refusal;
    if (id <= 0)
      refusal = kNotFound;
    else if (name.empty())
      refusal = "กรุณากรอกชื่อโปรโมชั่น";
    else if (auto dates = datesRefusal(dateField, endField))
      refusal = *dates;
    else if (!timeField.empty() && !timeText(timeField))
      refusal = "กรุณาระบุเวลาให้ถูกต้อง (ชั่วโมง:นาที)";
    else if (open != "O" && open != "C")
      refusal = "กรุณาเลือกการแสดงผล (เปิดหรือปิด)";
    if (!refusal.empty()) {
      writeJsonReply(w, false, refusal);
      return;
    }

    auto parts = form.files("PN_IMG_1");
    // Only the first file of the field counts. Null means the row keeps its picture.
    const http::FilePart* picture = parts.empty() ? nullptr : parts.front();
    if (picture && !picturesAccepted(w, {picture})) return;

    // The picture it replaces, read before the row stops naming it.
    auto before = itemPictures(db, id);
    if (!before) {
      base::logf("❌ Error updating promotion {}: {}", id, before.error().message);
      writeJsonReply(w, false, kSaveFailed);
      return;
    }
    // The outer result tells a failed read, the inner optional a missing row. A row of another
    // kind gets the same answer as a missing one.
    if (!*before || (*before)->folder != "promotions") {
      writeJsonReply(w, false, kNotFound);
      return;
    }

    auto dir = promotionUploadDir();
    // Stays empty without a new picture; the steps below test this to decide on the column, the
    // cleanup and the withdrawal.
    std::string storedName;
    if (picture) {
      makeUploadDir(dir);
      storedName = promotionStoredName(uploadStamp(), 0, clientFileName(picture->fileName));
      if (auto stored = storeUpload(dir, storedName, *picture); !stored) {
        base::logf("❌ Error storing the picture of promotion {} \"{}\": {}", id, base::clip(picture->fileName),
                   stored.error().error.message);
        writeJsonReply(w, false, kImageNotStoredMessage);
        return;
      }
    }

    auto [editDate, editTime] = editStamp();
    std::string sql(kUpdatePromotionFixedSql);
    db::Params params{
        cutAtCharacter(name, kNewsTitleLimit), detail, dateField, timeField, open, staff.UserName, editDate, editTime};
    // Each value is appended before its number is taken from the list's size, so the two cannot
    // drift apart. After the eight fixed values the end date is @p9, the picture @p10 and the id
    // @p11; with neither, the id is @p9. An empty end date clears the column through NULLIF.
    if (hasDateEnd.load()) {
      params.emplace_back(endField);
      sql += fmt::format(", PN_DATE_END=NULLIF(@p{}, '')", params.size());
    }
    if (!storedName.empty()) {
      params.emplace_back(storedName);
      sql += fmt::format(", PN_IMG_1=@p{}", params.size());
    }
    params.emplace_back(id);
    sql += fmt::format(" WHERE PN_ID=@p{} AND PN_STATUS = 'P'", params.size());

    auto done = db.exec(sql, params);
    // The row may have gone or changed status since it was read, and then no row matches. The new
    // file is removed in both cases, as no row names it.
    if (!done || *done == 0) {
      if (!storedName.empty()) removeStoredUpload(dir, storedName);
      if (!done) {
        base::logf("❌ Error updating promotion {}: {}", id, done.error().message);
        writeJsonReply(w, false, kSaveFailed);
      } else {
        writeJsonReply(w, false, kNotFound);
      }
      return;
    }
    base::logf("✅ Updated promotion {}", id);
    if (!storedName.empty()) {
      images::makeLater("promotions", storedName);
      const std::string& old = (*before)->names[0];
      if (!old.empty() && old != storedName) withdrawPictures("promotions", {old});
    }
    writeJsonReply(w, true, "แก้ไขโปรโมชั่นเรียบร้อยแล้ว");
  });
}

}  // namespace zarvo::content
