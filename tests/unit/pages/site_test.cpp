// A website's ten template files parsed into one page set by the loader the server uses:
// partials invoked by name, records, lists and maps rendered, the two registered
// functions, and the escaping of each place a value lands.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>
#include <boost/describe/class.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pages/render.hpp"

namespace zarvo::pages::sitetest {

using tmpl::TemplateSet;
using tmpl::Value;

// The shapes of the catalogue model, as the page's data carries them.
struct MotorcycleFuel {
  std::string ProductTechName;
  std::string ProductName;
  double Price;
  std::int64_t Stock;
};
// Lists the members by name so that tmpl::toValue can make a record of them; a template can use a
// member by the name given here. The empty parentheses are for base classes. The macro has to
// stand in the struct's own namespace, and a new member must be added to it as well.
BOOST_DESCRIBE_STRUCT(MotorcycleFuel, (), (ProductTechName, ProductName, Price, Stock))

struct FamilyGroup {
  std::string FamilyName;
  std::vector<MotorcycleFuel> Products;
};
BOOST_DESCRIBE_STRUCT(FamilyGroup, (), (FamilyName, Products))

struct BrandGroup {
  std::string BrandNo;
  std::string BrandName;
  std::vector<FamilyGroup> Families;
};
BOOST_DESCRIBE_STRUCT(BrandGroup, (), (BrandNo, BrandName, Families))

namespace {

namespace fs = std::filesystem;

// ZARVO_SOURCE_DIR must be defined by the build as a string literal. The loader gets this root as
// an argument, so these tests leave the working directory alone.
const fs::path kSite = fs::path(ZARVO_SOURCE_DIR) / "tests/unit/pages/fixtures/site";

// Each entry leads the page down another path: stock 0 marks a row as out of stock, a brand
// without families shows the text for no models, and one product name holds quotes and a closing
// script tag. The date is a fixed text, so the output does not change from day to day.
Value catalogueModel() {
  std::vector<BrandGroup> brands{
      {"01",
       "Honda",
       {{"Wave", {{"NF110", "Wave 110i", 45900.0, 12}, {"NF125", "Wave 125i", 56900.5, 0}}},
        {"Click", {{"ACB160", "Click 160 <ABS> \"Special\" </script>", 79900.0, 3}}}}},
      {"02", "Yamaha & Co", {}},
  };
  std::map<std::string, Value> model{
      {"CurrentDate", Value("7 มีนาคม 2568")}, {"User", tmpl::toValue(UserInfo{"1001", "somchai", "สมชาย ใจดี"})},
      {"CurrentYear", Value(2025)},           {"CurrentPage", Value("main_catalogue")},
      {"BrandGroups", tmpl::toValue(brands)},
  };
  return tmpl::toValue(model);
}

// Reads bytes unchanged. A file that cannot be opened gives an empty string, which then fails the
// comparison in the caller.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Site, CataloguePageRendersAsExpected) {
  auto set = loadTemplateSet("backend_setting/main_catalogue", kSite);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->name(), "main_catalogue.html");
  // Files are known by their base names. The two names without ".html", nav_link and menu_entry,
  // are templates defined inside those files.
  for (const char* name : {"main_catalogue.html", "navbar.html", "nav_link", "footer.html", "head_links.html",
                           "backend_head.html", "backend_header.html", "backend_menu.html", "menu_entry",
                           "backend_footer.html", "backend_js.html", "datatable_code.html"})
    EXPECT_TRUE(set->has(name)) << name;
  std::string out;
  // Output arrives in pieces through the callback, which returns true to let the run go on.
  auto r = set->execute(
      [&](std::string_view s) {
        out.append(s);
        return true;
      },
      catalogueModel());
  ASSERT_TRUE(r) << r.error().message;
  // Compared byte for byte, so a change of white space in a fixture needs the expected file
  // changed too.
  EXPECT_EQ(out, readFile(kSite / "../expected_main_catalogue.html"));
}

TEST(Site, ValuesLandEscapedForTheirPlace) {
  auto set = loadTemplateSet("backend_setting/main_catalogue", kSite);
  ASSERT_TRUE(set) << set.error().message;
  auto out = tmpl::executeToString(*set, "main_catalogue.html", catalogueModel());
  ASSERT_TRUE(out) << out.error().message;
  // Text, URL query, JavaScript in an attribute, JavaScript in a script, CSS.
  EXPECT_NE(out->find(">Click 160 &lt;ABS&gt; &#34;Special&#34; &lt;/script&gt;</a>"), std::string::npos);
  EXPECT_NE(out->find("model=ACB160\">"), std::string::npos);
  // Escaped twice: the text becomes a quoted JavaScript string, then its quotes are written as
  // &#34; for the attribute. The price 45900.0 goes in as a bare number.
  EXPECT_NE(out->find("onclick=\"showModel( &#34;NF110&#34; ,  45900 )\""), std::string::npos);
  // Inside a script a record becomes an object, with its fields in the described order.
  EXPECT_NE(out->find("var user =  {\"UserID\":\"1001\",\"UserName\":\"somchai\",\"FullName\":\"สมชาย ใจดี\"} ;"),
            std::string::npos);
  EXPECT_NE(out->find("var brands = [ \"01\" ,  \"02\" ];"), std::string::npos);
  EXPECT_NE(out->find(".active a { color: #c00; }"), std::string::npos);
  EXPECT_NE(out->find("<h2>Yamaha &amp; Co</h2>\n    <p>ไม่มีรุ่น</p>"), std::string::npos);
  EXPECT_NE(out->find("<tr class=\"out-of-stock\">"), std::string::npos);
  // 56900.5 comes from formatNumber with a separator and two decimals.
  EXPECT_NE(out->find("<td class=\"price\">56,900.50</td>"), std::string::npos);
  EXPECT_NE(out->find("<li class=\"active\"><a href=\"/backend_setting/main_catalogue.html\">แคตตาล็อก</a></li>"),
            std::string::npos);
  EXPECT_EQ(out->find("shared public footer"), std::string::npos);  // HTML comment removed
  EXPECT_NE(out->find("&copy; 2025 ซาร์โว"), std::string::npos);
}

TEST(Site, MissingSharedFileFailsEveryPage) {
  fs::path tmp = fs::temp_directory_path() / fmt::format("tmpl-site-{}", ::getpid());
  fs::remove_all(tmp);
  // Works on a copy, since the test deletes a file and must leave the fixtures whole.
  fs::copy(kSite, tmp, fs::copy_options::recursive);
  fs::remove(tmp / "templates/footer.html");
  auto set = loadTemplateSet("backend_setting/main_catalogue", tmp);
  ASSERT_FALSE(set);
  // The path in the message includes the root given to the loader.
  EXPECT_EQ(set.error().message, "open " + (tmp / "templates/footer.html").string() + ": no such file or directory");
  fs::remove_all(tmp);
}

TEST(Site, SharedFileRequestedAsPageIsParsedTwiceAndTheSecondWins) {
  // The page "templates/navbar": the file comes first as the page and again as the
  // first shared file; the second copy replaces the first.
  auto set = loadTemplateSet("templates/navbar", kSite);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->name(), "navbar.html");
  auto out = tmpl::executeToString(*set, "navbar.html", catalogueModel());
  ASSERT_TRUE(out) << out.error().message;
  std::string file = readFile(kSite / "templates/navbar.html");
  // What stands before the first "<nav" in the file leaves nothing in the output; from there on
  // the text comes out unchanged.
  EXPECT_EQ(*out, file.substr(file.find("<nav")));
}

TEST(Site, ParsingAndRunningAgainGivesTheSameOutput) {
  // Nothing carries over between two sets built from the same files.
  auto a = loadTemplateSet("backend_setting/main_catalogue", kSite);
  auto b = loadTemplateSet("backend_setting/main_catalogue", kSite);
  ASSERT_TRUE(a && b);
  auto x = tmpl::executeToString(*a, "main_catalogue.html", catalogueModel());
  auto y = tmpl::executeToString(*b, "main_catalogue.html", catalogueModel());
  // Runs the second set once more: x against y compares two parsings, y against z two runs of one
  // set, which must not be altered by running.
  auto z = tmpl::executeToString(*b, "main_catalogue.html", catalogueModel());
  ASSERT_TRUE(x && y && z);
  EXPECT_EQ(*x, *y);
  EXPECT_EQ(*y, *z);
}

}  // namespace
}  // namespace zarvo::pages::sitetest
