#include "images/images.hpp"

#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include "base/percent.hpp"

namespace zarvo::images {

std::optional<Picture> describe(std::string_view, std::string_view) {
  // No copies are made yet: pages show the originals.
  return std::nullopt;
}

std::string sizedUrl(std::string_view folder, std::string_view storedName, int width, std::string_view format) {
  return fmt::format("/images/{}/sized/{}.{}.{}", folder, base::encodePercent(storedName, boost::urls::pchars), width,
                     format);
}

}  // namespace zarvo::images
