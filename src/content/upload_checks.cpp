// The checks before any picture of a request is stored: the size limit, and the Thai
// message that names every refused file and why.
#include "content/upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "base/log.hpp"
#include "images/images.hpp"
#include "images/location.hpp"

namespace zarvo::content {

namespace {
std::atomic<std::uint64_t> imageLimit{kDefaultMaxImageBytes};
}  // namespace

void setMaxImageBytes(std::uint64_t bytes) { imageLimit.store(bytes); }
std::uint64_t maxImageBytes() { return imageLimit.load(); }

std::uint64_t largestStaffForm(std::uint64_t fields) { return kPicturesPerStaffForm * maxImageBytes() + fields; }

std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1u << 20;
  if (bytes >= mib) {
    if (bytes % mib == 0) return fmt::format("{} MB", bytes / mib);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / mib);
  }
  return fmt::format("{} KB", std::max<std::uint64_t>(1, (bytes + 512) / 1024));
}

std::optional<std::string> refusedImages(const std::vector<const http::FilePart*>& images, std::uint64_t limit) {
  std::string message;
  for (const http::FilePart* part : images) {
    std::string name = clientFileName(part->fileName);
    std::string head;
    if (part->onDisk()) {
      auto in = part->open();
      if (!in) continue;  // the store reports it
      head.resize(images::kPictureHeadBytes);
      (*in)->read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<std::size_t>((*in)->gcount()));
    } else {
      head = part->memory.substr(0, images::kPictureHeadBytes);
    }
    std::string refusal;
    // HEIF and AVIF keep their location where it cannot be taken out safely: refused,
    // with the formats that are stored (the back office converts them in the browser).
    if (images::isHeifFamily(head))
      refusal = fmt::format("ไฟล์ \"{}\" เป็นรูปแบบ HEIC/HEIF/AVIF ซึ่งระบบไม่รับ กรุณาเลือกไฟล์ {}", name,
                            images::kAcceptedFormatsText);
    else if (!images::looksLikePicture(head))
      refusal = fmt::format("ไฟล์ \"{}\" ไม่ใช่รูปภาพ กรุณาเลือกไฟล์รูปภาพ ({})", name, images::kAcceptedFormatsText);
    else if (part->size > limit)
      refusal = fmt::format("ไฟล์ \"{}\" มีขนาด {} เกินขนาดสูงสุด {} ต่อรูป กรุณาลดขนาดรูปภาพก่อนอัปโหลด", name,
                            sizeText(part->size), sizeText(limit));
    if (refusal.empty()) continue;
    uploadCounters().refused.fetch_add(1, std::memory_order_relaxed);
    base::logf("❌ Refused upload \"{}\" ({} bytes): {}", name, part->size,
               images::isHeifFamily(head)       ? "HEIF/AVIF"
               : images::looksLikePicture(head) ? "too large"
                                                : "not a picture");
    if (!message.empty()) message += ' ';
    message += refusal;
  }
  if (message.empty()) return std::nullopt;
  message += " ไม่ได้บันทึกข้อมูล";
  return message;
}

}  // namespace zarvo::content
