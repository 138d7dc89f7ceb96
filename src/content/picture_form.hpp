#pragma once
// The steps every staff form that saves or edits an item with pictures takes, in order:
// the staff POST, the multipart form parsed, the endpoint's own value checks, the
// pictures checked before any is stored; then the endpoint stores, runs its statement
// and replies. What differs in these steps between the four forms is the table below.
#include <functional>
#include <vector>

#include "auth/staff.hpp"
#include "http/form.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::content {

// What differs in the shared steps between the forms.
struct PictureFormSteps {
  bool logUnparsedForm;  // a form that does not parse is also logged
};

inline constexpr PictureFormSteps kNewsSaveForm{.logUnparsedForm = false};         // /api/news/save
inline constexpr PictureFormSteps kNewsUpdateForm{.logUnparsedForm = false};       // /api/news/update
inline constexpr PictureFormSteps kPromotionSaveForm{.logUnparsedForm = true};     // /api/promotion/save
inline constexpr PictureFormSteps kPromotionUpdateForm{.logUnparsedForm = false};  // /api/promotion/update

// Runs `body` for a staff member's POST with its multipart form. A form that does not
// parse is answered 500 with the parser's message, as plain text.
void runPictureForm(http::Request& r, http::ResponseWriter& w, const PictureFormSteps& steps,
                    const std::function<void(const auth::StaffMember&, http::Form&)>& body);

// Checks the pictures before any is stored (each must be a picture within the size
// limit); when one is refused, answers with the Thai message naming every refused file
// and returns false.
bool picturesAccepted(http::ResponseWriter& w, const std::vector<const http::FilePart*>& pictures);

}  // namespace zarvo::content
