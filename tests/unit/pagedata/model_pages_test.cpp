/*
 * Catalogue rows are turned into page data by cataloguePageData, and publicBrands derives from it
 * the brands, families and models that visitors see. The smaller tests fix the texts this result
 * is made of: prices, family paths and the title of a nameless family.
 */
#include <gtest/gtest.h>

#include "pagedata/loaders.hpp"
#include "pagedata/model_pages.hpp"

namespace zarvo::pagedata {
namespace {

MotorcycleFuel row(std::string brand, std::string family, std::string model, std::int64_t count, double price) {
  MotorcycleFuel m;
  // The prefix is copied before brand is moved from on the next line; the same order holds for
  // model below.
  m.BrandNo = brand.substr(0, 3);
  m.BrandName = std::move(brand);
  m.ModelFName = std::move(family);
  m.ProductTechName = "T-" + model;
  m.ModelName = std::move(model);
  m.Count = count;
  m.Price = price;
  return m;
}

TEST(PriceText, ThaiGroupingWithoutEmptySatang) {
  struct Case {
    double price;
    const char* text;
  } cases[] = {
      {45900, "45,900 บาท"}, {39900.5, "39,900.50 บาท"}, {999, "999 บาท"}, {1234567.891, "1,234,567.89 บาท"},
      {999.995, "1000 บาท"},  // the catalogue's own rule: no separator below 1000
  };
  for (const auto& c : cases) EXPECT_EQ(priceText(c.price), c.text) << c.price;
}

TEST(FamilyPath, EachElementEncodedAndTheNamelessFamilyWrittenAsDash) {
  EXPECT_EQ(familyPath("HONDA", "WAVE"), "/models/HONDA/WAVE");
  EXPECT_EQ(familyPath("HONDA", "CLICK 125i"), "/models/HONDA/CLICK%20125i");
  // A slash inside a name becomes %2F and so cannot add a path element; ? and # are encoded
  // because they would otherwise start a query or a fragment.
  EXPECT_EQ(familyPath("A/B", "x?y#z"), "/models/A%2FB/x%3Fy%23z");
  // An empty last element would leave the path ending in a slash, so a dash stands for the
  // nameless family.
  EXPECT_EQ(familyPath("YAMAHA", ""), "/models/YAMAHA/-");
  EXPECT_EQ(familyTitle(""), "รุ่นอื่น ๆ");
}

TEST(PublicBrands, FromTheCataloguePageData) {
  std::vector<MotorcycleFuel> rows = {
      row("HONDA", "WAVE", "Wave 110i", 3, 45900), row("HONDA", "WAVE", "Wave 125i", 0, 55900.5),
      row("YAMAHA", "", "XMAX", -2, 189000),       row("HONDA", "CLICK", "Click", 0, -5),
      row("GHOST", "G", "Not listed", 1, 1000),
  };
  // HONDA listed twice (two brand codes of one name), KTM without rows, GHOST not listed.
  pages::PageData data = cataloguePageData(rows, {"HONDA", "HONDA", "KTM", "YAMAHA"});
  std::vector<PublicBrand> brands = publicBrands(data);
  // Four listed names shrink to two brands: the repeated HONDA is merged, KTM has no rows and is
  // left out, and GHOST has a row but is not on the list.
  ASSERT_EQ(brands.size(), 2u);
  EXPECT_EQ(brands[0].Name, "HONDA");
  ASSERT_EQ(brands[0].Families.size(), 2u);
  const PublicFamily& wave = brands[0].Families[0];
  EXPECT_EQ(wave.Name, "WAVE");
  EXPECT_EQ(wave.Path, "/models/HONDA/WAVE");
  EXPECT_EQ(wave.ModelCount, 2);
  // The lowest price of the family, here 45,900 against 55,900.50.
  EXPECT_EQ(wave.FromPriceText, "45,900 บาท");
  // One model in stock is enough: Wave 110i has 3 and Wave 125i has none.
  EXPECT_TRUE(wave.InStock);
  ASSERT_EQ(wave.Models.size(), 2u);
  EXPECT_EQ(wave.Models[0].Availability, "มีสินค้า");
  // PriceValue is the plain number with two decimals and no separators or currency, unlike the
  // text shown to visitors.
  EXPECT_EQ(wave.Models[0].PriceValue, "45900.00");
  EXPECT_EQ(wave.Models[1].Availability, "สอบถามสาขา");
  EXPECT_EQ(wave.Models[1].PriceText, "55,900.50 บาท");
  // A price that is not positive is asked for, and no offer is made of it.
  const PublicFamily& click = brands[0].Families[1];
  EXPECT_FALSE(click.Models[0].HasPrice);
  EXPECT_EQ(click.Models[0].PriceText, "สอบถามราคา");
  // The one model in this family costs -5, so there is no price to start from and the text stays
  // empty.
  EXPECT_EQ(click.FromPriceText, "");
  // A negative stock figure is no stock.
  EXPECT_EQ(brands[1].Name, "YAMAHA");
  EXPECT_EQ(brands[1].Families[0].Name, "รุ่นอื่น ๆ");
  EXPECT_EQ(brands[1].Families[0].Path, "/models/YAMAHA/-");
  EXPECT_FALSE(brands[1].Families[0].Models[0].InStock);
}

// Neither missing page data nor a listed brand without rows is an error; both give an empty list.
TEST(PublicBrands, NothingWithoutCatalogueData) {
  EXPECT_TRUE(publicBrands(pages::PageData{}).empty());
  EXPECT_TRUE(publicBrands(cataloguePageData({}, {"HONDA"})).empty());
}

}  // namespace
}  // namespace zarvo::pagedata
