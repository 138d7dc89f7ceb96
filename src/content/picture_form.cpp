// The shared opening of the staff forms with pictures: staff POST, form, picture checks.
#include "content/picture_form.hpp"

#include "base/log.hpp"
#include "content/reply.hpp"
#include "content/staff_endpoint.hpp"
#include "content/upload.hpp"
#include "http/status.hpp"

namespace zarvo::content {

// The parsed form is a local of the staff callback, so `body` must be done with it and with
// pointers to its file parts before it returns. `body` writes the reply itself, since nothing is
// written after it.
void runPictureForm(http::Request& r, http::ResponseWriter& w, const PictureFormSteps& steps,
                    const std::function<void(const auth::StaffMember&, http::Form&)>& body) {
  runStaffPost(r, w, ReplyForm::plainText, [&](const auth::StaffMember& staff) {
    auto form = http::parseMultipartForm(r);
    if (!form) {
      if (steps.logUnparsedForm) base::logf("Error parsing multipart form: {}", form.error().message);
      http::errorReply(w, http::status::internalServerError, form.error().message);
      return;
    }
    body(staff, *form);
  });
}

bool picturesAccepted(http::ResponseWriter& w, const std::vector<const http::FilePart*>& pictures) {
  // On false the reply is already written, so the caller has to return at once and store nothing.
  if (auto refused = refusedImages(pictures, maxImageBytes())) {
    writeJsonReply(w, false, *refused);
    return false;
  }
  return true;
}

}  // namespace zarvo::content
