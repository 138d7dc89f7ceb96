/*
 * Stored picture names are resolved against a temporary images directory that holds a few known
 * files. A name that leads to a regular file directly inside its folder gets an encoded URL, and
 * anything else gets the placeholder with Missing set. A separate test at the end checks how the
 * sizes text for responsive images is reduced for pictures narrower than their frame.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pagedata/public_loaders.hpp"

namespace zarvo::pagedata {
namespace {

namespace fs = std::filesystem;

class PublicPictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zarvo-pictures-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer itself, so root_ may be set only after
    // the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    images_ = root_ / "site" / "images";
    fs::create_directories(images_ / "promotions");
    fs::create_directories(images_ / "news" / "sub");
    touch(images_ / "promotions" / "a.jpg");
    touch(images_ / "promotions" / "โปร ลด#1?.png");
    touch(images_ / "news" / "n.svg");
    // A real file one level down: refusing "sub/deep.svg" then proves that the form of the name is
    // checked and not just whether the file exists.
    touch(images_ / "news" / "sub" / "deep.svg");
    touch(root_ / "site" / "secret.txt");  // outside the upload folders
  }
  void TearDown() override {
    // With an error code remove_all does not throw for file system errors, so a failed clean-up
    // cannot turn into a test failure.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path root_, images_;
};

TEST_F(PublicPictureTest, ExistingFilesGetTheirUrl) {
  auto a = publicPicture(images_, "promotions", "a.jpg");
  EXPECT_EQ(a.Src, "/images/promotions/a.jpg");
  EXPECT_FALSE(a.Missing);
  auto n = publicPicture(images_, "news", "n.svg");
  EXPECT_EQ(n.Src, "/images/news/n.svg");
  EXPECT_FALSE(n.Missing);
  // Every byte outside the unreserved set is percent-encoded, so no character of a stored
  // name can act as URL syntax.
  auto thai = publicPicture(images_, "promotions", "โปร ลด#1?.png");
  EXPECT_FALSE(thai.Missing);
  // Searching backwards from position 0 is a prefix test. Three Thai letters of three bytes each
  // give nine escapes, followed by %20 for the blank.
  EXPECT_EQ(thai.Src.rfind("/images/promotions/%E0%B9%82%E0%B8%9B%E0%B8%A3%20", 0), 0u) << thai.Src;
  EXPECT_TRUE(thai.Src.ends_with("%231%3F.png")) << thai.Src;
}

TEST_F(PublicPictureTest, MissingOrUnsafeNamesGetThePlaceholder) {
  struct Case {
    std::string folder, name;
  };
  // The NUL case needs its explicit length of 10 (5 + 1 + 4); as a plain literal it would end at
  // the NUL and name the existing n.svg.
  const Case cases[] = {
      {"promotions", "gone.jpg"},  // deleted by hand
      {"promotions", "n.svg"},     // in the other folder
      {"news", ""},                // no name
      {"news", "."},               // the folder itself
      {"news", ".."},              // the images directory
      {"news", "sub"},             // a directory, not a file
      {"news", "sub/deep.svg"},    // not a bare name, although the file exists
      {"news", "sub\\deep.svg"},
      {"news", "../../secret.txt"},  // out of the upload folders
      {"promotions", "../news/n.svg"},
      {"news", std::string("n.svg\0.jpg", 10)},  // a NUL never reaches the file system
  };
  for (const auto& c : cases) {
    auto p = publicPicture(images_, c.folder, c.name);
    EXPECT_EQ(p.Src, kPlaceholderPicture) << c.folder << "/" << c.name;
    EXPECT_TRUE(p.Missing) << c.folder << "/" << c.name;
  }
}

TEST(PublicPicturePlaceholder, IsAFileOfTheSite) {
  fs::path site = fs::path(ZARVO_SOURCE_DIR) / "site";
  // The leading slash is cut off because joining a path with an absolute one would discard the
  // site directory.
  EXPECT_TRUE(fs::is_regular_file(site / std::string(kPlaceholderPicture).substr(1)));
}

}  // namespace
}  // namespace zarvo::pagedata

namespace zarvo::pagedata {
namespace {

TEST(FittedSizes, PortraitPicturesTakeOnlyPartOfTheFrame) {
  // An entry holds a minimum viewport width, a width in pixels and a CSS expression; the one with
  // minimum 0 comes last as the default. The difference is bracketed so that a factor applies to
  // all of it.
  constexpr SizesEntry slots[] = {{1200, 356, {}}, {576, 246, {}}, {0, 0, "(100vw - 24px)"}};
  struct Case {
    int w, h;
    std::string sizes;
  } cases[] = {
      {4000, 3000, "(min-width: 1200px) 356px, (min-width: 576px) 246px, calc(100vw - 24px)"},
      {1920, 1080, "(min-width: 1200px) 356px, (min-width: 576px) 246px, calc(100vw - 24px)"},
      {3000, 4000, "(min-width: 1200px) 200px, (min-width: 576px) 138px, calc((100vw - 24px) * 0.562)"},
      {1080, 1350, "(min-width: 1200px) 214px, (min-width: 576px) 148px, calc((100vw - 24px) * 0.600)"},
      {0, 0, "(min-width: 1200px) 356px, (min-width: 576px) 246px, calc(100vw - 24px)"},
  };
  // The expected figures fit a 4:3 frame. For 3000x4000 the share is 0.75 / (4/3) = 0.5625, so 356
  // becomes 200 and 246 becomes 138; for 1080x1350 it is 0.8 / (4/3) = 0.6, giving 214 and 148.
  // Wider pictures fill the frame and are not scaled up, and unknown dimensions (0x0) count as
  // full width.
  for (const auto& c : cases) EXPECT_EQ(fittedSizes(c.w, c.h, slots), c.sizes) << c.w << "x" << c.h;
  constexpr SizesEntry thumbs[] = {{0, 0, "30vw"}};
  EXPECT_EQ(fittedSizes(800, 600, thumbs), "calc(30vw)");
  EXPECT_EQ(fittedSizes(600, 800, thumbs), "calc(30vw * 0.562)");
}

}  // namespace
}  // namespace zarvo::pagedata
