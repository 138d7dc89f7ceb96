#pragma once
// The records of the page data: rows read from the databases, named and fielded as the
// tables they mirror, and the catalogue's groups built from them. Each is described
// once; the description feeds both the templates and JSON.
#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo::pagedata {

// One row of the content table as the back-office pages show it.
struct Promotion {
  std::int64_t PN_ID = 0;
  std::string PN_NAME, PN_DETAIL, PN_IMG_1, PN_DATE, PN_TIME, PN_ALLDETAIL_1, PN_STATUS, PN_TYPE, PN_IMG_2, PN_IMG_3,
      PN_IMG_4, PN_ALLDETAIL_2, PN_ALLDETAIL_3, PN_ALLDETAIL_4, PN_STATUSCLOSE, US_NAME, FNAME, PNS_STATUSNAME,
      PNT_TYPENAME, US_NAMEEDIT, PN_DATEEDIT, PN_TIMEEDIT;
};
BOOST_DESCRIBE_STRUCT(Promotion, (),
                      (PN_ID, PN_NAME, PN_DETAIL, PN_IMG_1, PN_DATE, PN_TIME, PN_ALLDETAIL_1, PN_STATUS, PN_TYPE,
                       PN_IMG_2, PN_IMG_3, PN_IMG_4, PN_ALLDETAIL_2, PN_ALLDETAIL_3, PN_ALLDETAIL_4, PN_STATUSCLOSE,
                       US_NAME, FNAME, PNS_STATUSNAME, PNT_TYPENAME, US_NAMEEDIT, PN_DATEEDIT, PN_TIMEEDIT))

struct NewsGroup {
  std::string PNS_STATUS, PNS_STATUSNAME;
};
BOOST_DESCRIBE_STRUCT(NewsGroup, (), (PNS_STATUS, PNS_STATUSNAME))

struct NewsType {
  std::string PNT_TYPE, PNT_TYPENAME;
};
BOOST_DESCRIBE_STRUCT(NewsType, (), (PNT_TYPE, PNT_TYPENAME))

struct Province {
  std::string PR_CODE, PR_NAME;
};
BOOST_DESCRIBE_STRUCT(Province, (), (PR_CODE, PR_NAME))

struct Branch {
  std::string PR_CODE, BR_NAME, ADDRESS, MOBILE, GPS_N, GPS_E;
};
BOOST_DESCRIBE_STRUCT(Branch, (), (PR_CODE, BR_NAME, ADDRESS, MOBILE, GPS_N, GPS_E))

// One model row of the motorcycle catalogue.
struct MotorcycleFuel {
  std::int64_t Count = 0;
  std::string BrandNo, ProductTechName, ModelFName, BrandName, ModelName;
  double Price = 0;
};
BOOST_DESCRIBE_STRUCT(MotorcycleFuel, (), (Count, BrandNo, ProductTechName, ModelFName, BrandName, ModelName, Price))

struct FamilyGroup {
  std::string FamilyName;
  std::int64_t TotalCount = 0;
  std::vector<MotorcycleFuel> Motorcycles;
};
BOOST_DESCRIBE_STRUCT(FamilyGroup, (), (FamilyName, TotalCount, Motorcycles))

struct BrandGroup {
  std::string BrandName;
  std::vector<FamilyGroup> Families;
};
BOOST_DESCRIBE_STRUCT(BrandGroup, (), (BrandName, Families))

}  // namespace zarvo::pagedata
