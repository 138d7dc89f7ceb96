/*
 * The catalogue page data is checked in two ways. First its text and kinds must equal those of a
 * plain reference in which rows, groups and brand names are converted separately. Then object
 * addresses show that the family lists refer to the same records as the full motorcycle list,
 * which equal text alone could not prove.
 */
#include <gtest/gtest.h>

#include "pagedata/catalogue_grouping.hpp"
#include "pagedata/loaders.hpp"

namespace zarvo::pagedata {
namespace {

MotorcycleFuel row(std::string brandNo, std::string brand, std::string family, std::string model, std::int64_t count,
                   double price) {
  MotorcycleFuel m;
  m.BrandNo = std::move(brandNo);
  m.BrandName = std::move(brand);
  m.ModelFName = std::move(family);
  // The order matters: family has been moved from by now, so its text is read from the member,
  // while model must be used here before the next line moves it.
  m.ProductTechName = "T-" + m.ModelFName + "-" + model;
  m.ModelName = std::move(model);
  m.Count = count;
  m.Price = price;
  return m;
}

// The rows mix markup characters, quotes, a brand with a trailing blank, negative and zero stock,
// a fractional and a very large price, empty families and a brand that none of the lists names, so
// differences in conversion or matching would show up.
std::vector<MotorcycleFuel> sampleRows() {
  return {
      row("HON", "Honda", "Wave", "Wave110i <red>", 3, 39900), row("YMH", "Yamaha ", "Fino", "Fino & co", 1, 52500.5),
      row("HON", "Honda", "Click", "Click160", 5, 0.125),      row("HO2", "Honda", "Wave", "Wave125i", -1, 1e21),
      row("RYE", "RYUKA", "", "\"quoted\"", 0, 29900),         row("XXX", "Nobody", "Ghost", "unlisted", 7, 1),
      row("RYU", "RYUKA", "", "'single'", 2, 600000),
  };
}

// The page data as it was built before rows were shared: every view converted on its own.
pages::PageData copiedViews(const std::vector<MotorcycleFuel>& rows, const std::vector<std::string>& brands) {
  return pages::PageData{
      {"Motorcycles", tmpl::toValue(rows)},
      {"BrandGroups", tmpl::toValue(groupCatalogue(rows, brands))},
      {"Brands", tmpl::toValue(brands)},
  };
}

TEST(CataloguePageData, SameValuesAsEveryViewConvertedOnItsOwn) {
  const std::vector<std::vector<std::string>> brandLists = {
      {"Honda", "Yamaha ", "RYUKA", "RYUKA", "Suzuki"},
      {},
      {"RYUKA"},
      {"Yamaha", "Honda"},  // "Yamaha" without the blank matches nothing
  };
  for (const auto& brands : brandLists) {
    auto expected = copiedViews(sampleRows(), brands);
    auto got = cataloguePageData(sampleRows(), brands);
    // Equal sizes together with the key check below mean that both sides have the same set of
    // keys, with nothing extra.
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [key, value] : expected) {
      ASSERT_TRUE(got.contains(key)) << key;
      EXPECT_EQ(got.at(key).toText(), value.toText()) << key << " with " << brands.size() << " brands";
      // The kind is compared as well, since values of different kinds could print the same text.
      EXPECT_EQ(got.at(key).kind(), value.kind()) << key;
    }
  }
}

TEST(CataloguePageData, FamiliesHoldTheVeryRecordsOfMotorcycles) {
  auto data = cataloguePageData(sampleRows(), {"Honda", "RYUKA", "RYUKA"});
  // These are references into data, so addresses taken through them are those of the stored
  // records and not of copies.
  const auto& rows = data.at("Motorcycles").asList();
  const auto& groups = data.at("BrandGroups").asList();
  ASSERT_EQ(groups.size(), 3u);
  // Honda: Wave (rows 0 and 3), Click (row 2).
  const auto& honda = groups[0].asRecord();
  ASSERT_EQ(honda.value(0).asString(), "Honda");
  // Fields are reached by position: in a brand 0 is the name and 1 the families; in a family 1 is
  // the total and 2 the motorcycles.
  const auto& wave = honda.value(1).asList()[0].asRecord();
  ASSERT_EQ(wave.value(2).asList().size(), 2u);
  EXPECT_EQ(&wave.value(2).asList()[0].asRecord(), &rows[0].asRecord());
  EXPECT_EQ(&wave.value(2).asList()[1].asRecord(), &rows[3].asRecord());
  // Stock of 3 and -1 adds up to 2: a negative figure is subtracted, not ignored.
  EXPECT_EQ(wave.value(1).asInt(), 2);
  // A brand name listed twice: both groups show the same family records.
  const auto& first = groups[1].asRecord().value(1).asList();
  const auto& second = groups[2].asRecord().value(1).asList();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(&first[0].asRecord(), &second[0].asRecord());
  // Rows 4 and 6 carry the name RYUKA under different codes and have no family, so they share the
  // nameless family, and its second entry is row 6.
  EXPECT_EQ(&first[0].asRecord().value(2).asList()[1].asRecord(), &rows[6].asRecord());
}

}  // namespace
}  // namespace zarvo::pagedata
