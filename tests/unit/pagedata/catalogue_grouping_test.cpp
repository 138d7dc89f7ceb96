/*
 * Flat catalogue rows are grouped by brand and family, and the nested result is flattened into one
 * string so that a single comparison covers order, totals and membership. Brands follow the given
 * brand list, families and models follow the rows. The last test looks at the groups directly,
 * because the string does not show brand codes.
 */
#include "pagedata/catalogue_grouping.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zarvo::pagedata {
namespace {

MotorcycleFuel row(std::string brand, std::string family, std::string model, std::int64_t count) {
  MotorcycleFuel m;
  m.BrandName = std::move(brand);
  m.ModelFName = std::move(family);
  m.ModelName = std::move(model);
  m.Count = count;
  return m;
}

// "Brand/Family:total(models...)" for each group, to compare whole structures at once.
std::string describe(const std::vector<BrandGroup>& groups) {
  // Each model is followed by a comma, the last one too, so a model with an empty name would still
  // show.
  std::string out;
  for (const auto& b : groups) {
    out += "[" + b.BrandName + "]";
    for (const auto& f : b.Families) {
      out += " " + f.FamilyName + ":" + std::to_string(f.TotalCount) + "(";
      for (const auto& m : f.Motorcycles) out += m.ModelName + ",";
      out += ")";
    }
  }
  return out;
}

TEST(CatalogueGrouping, FamiliesInFirstSeenOrderBrandsInBrandListOrder) {
  std::vector<MotorcycleFuel> rows = {
      row("Honda", "Wave", "Wave110i", 3),
      row("Yamaha", "Fino", "Fino125", 1),
      row("Honda", "Click", "Click160", 5),
      row("Honda", "Wave", "Wave125i", 2),
  };
  // Suzuki has no rows and yields no group. Honda's Wave rows are not adjacent, yet they join in
  // one family with 3 + 2 = 5, ahead of Click because Wave was seen first.
  auto groups = groupCatalogue(rows, {"Yamaha", "Suzuki", "Honda"});
  EXPECT_EQ(describe(groups), "[Yamaha] Fino:1(Fino125,)[Honda] Wave:5(Wave110i,Wave125i,) Click:5(Click160,)");
}

TEST(CatalogueGrouping, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<MotorcycleFuel> rows;
    std::vector<std::string> brands;
    std::string expected;
  };
  // Names are compared exactly, with no trimming or case folding, and an empty name is a key like
  // any other. Totals add up row by row: two identical rows of 7 give 14, and a row with stock 0
  // stays listed beside one of 4 without changing the total.
  const std::vector<Case> cases = {
      {"empty catalogue", {}, {"Honda"}, ""},
      {"brand without name reaches groups only through an empty brand name", {row("", "Wave", "A", 1)}, {"Honda"}, ""},
      {"empty brand name in the brand list", {row("", "Wave", "A", 1)}, {""}, "[] Wave:1(A,)"},
      {"product without family groups under an empty family", {row("Honda", "", "A", 2)}, {"Honda"}, "[Honda] :2(A,)"},
      {"no stock adds nothing",
       {row("Honda", "Wave", "A", 0), row("Honda", "Wave", "B", 4)},
       {"Honda"},
       "[Honda] Wave:4(A,B,)"},
      {"same stock figure counted once per row",
       {row("Honda", "Wave", "A", 7), row("Honda", "Wave", "A", 7)},
       {"Honda"},
       "[Honda] Wave:14(A,A,)"},
      {"a name listed twice gives two groups with the same families",
       {row("Honda", "Wave", "A", 1)},
       {"Honda", "Honda"},
       "[Honda] Wave:1(A,)[Honda] Wave:1(A,)"},
      {"case and trailing blanks make separate groups",
       {row("Honda", "Wave", "A", 1), row("honda", "Wave", "B", 1), row("Honda", "Wave ", "C", 1)},
       {"Honda", "honda"},
       "[Honda] Wave:1(A,) Wave :1(C,)[honda] Wave:1(B,)"},
      {"brand not in the list goes nowhere", {row("Vespa", "Sprint", "A", 1)}, {"Honda"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(groupCatalogue(c.rows, c.brands)), c.expected) << c.what;
}

TEST(CatalogueGrouping, TwoBrandCodesSharingOneNameShareFamilies) {
  auto a = row("Honda", "Wave", "A", 1);
  a.BrandNo = "HON";
  auto b = row("Honda", "Wave", "B", 2);
  b.BrandNo = "HO2";
  // Grouping goes by brand name, not by code, so HON and HO2 end up in one family with 1 + 2 = 3.
  auto groups = groupCatalogue({a, b}, {"Honda"});
  // The size checks are fatal because the indexing below needs exactly these elements.
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].Families.size(), 1u);
  EXPECT_EQ(groups[0].Families[0].TotalCount, 3);
  // The second row keeps its own code inside the shared family; merging by name does not rewrite
  // the rows.
  EXPECT_EQ(groups[0].Families[0].Motorcycles[1].BrandNo, "HO2");
}

}  // namespace
}  // namespace zarvo::pagedata
