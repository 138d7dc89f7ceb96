/*
 * Holds the SQL text that the loaders run, as compile-time constants. RowReader takes columns by
 * number, so the order of each select list is a contract with the code that reads it: add or move
 * a column only together with its reader. Lookup tables are attached with LEFT JOIN, which keeps a
 * row whose lookup finds nothing and leaves the looked-up columns NULL. Several code lists are
 * repeated between statements and have to be changed together.
 */
#pragma once
// The fixed statements of the page-data loaders and the branch endpoint.
#include <string_view>

namespace zarvo::pagedata::sql {

// The province codes are the same as in kDirectoryBranches. A province added to one list only
// would be offered without directory branches, or the reverse.
inline constexpr std::string_view kProvinces =
    "SELECT PR_CODE, PR_NAME FROM ZARVODB.dbo.PROV "
    "WHERE PR_CODE IN ('13', '30', '31', '32', '36', '39', '40', '41', '42', '44', '46') "
    "ORDER BY PR_NAME";

// Takes the province code as its one parameter, @p1. A branch lacking a phone number, a coordinate
// or an address is left out, though an empty string still passes. Without ORDER BY the order of
// the rows is not fixed.
inline constexpr std::string_view kBranchesOfProvince =
    "SELECT PR_CODE, BR_NAME, ADDRESS, MOBILE, gps_n, gps_e FROM ZARVODB.dbo.BRANCH "
    "WHERE PR_CODE = @p1 AND MOBILE IS NOT NULL AND gps_n IS NOT NULL AND gps_e IS NOT NULL "
    "AND ADDRESS IS NOT NULL";

// Every branch the lookup can answer, in the provinces of the directory: the dealer's
// branches as the branch page's data for search engines and the nearest-branch sort.
inline constexpr std::string_view kDirectoryBranches =
    "SELECT PR_CODE, BR_NAME, ADDRESS, MOBILE, gps_n, gps_e FROM ZARVODB.dbo.BRANCH "
    "WHERE PR_CODE IN ('13', '30', '31', '32', '36', '39', '40', '41', '42', '44', '46') "
    "AND MOBILE IS NOT NULL AND gps_n IS NOT NULL AND gps_e IS NOT NULL AND ADDRESS IS NOT NULL "
    "ORDER BY PR_CODE, BR_NAME";

// An item whose US_NAME matches no employee stays in the list with a NULL FNAME. The highest PN_ID
// comes first.
inline constexpr std::string_view kPromotionList =
    "SELECT T1.PN_ID, T1.PN_NAME, T1.PN_IMG_1, T1.PN_DATE, T1.PN_TIME, T1.PN_STATUS, "
    "T1.PN_STATUSCLOSE, T1.US_NAME, T2.FNAME "
    "FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS AS T1 "
    "LEFT JOIN ZARVODB.dbo.EMPLOYEE AS T2 ON T1.US_NAME = T2.US_NAME "
    "WHERE T1.PN_STATUS IN ('P') ORDER BY T1.PN_ID DESC";

// Leaves out 'P', the one status kPromotionList selects, so the promotion status is not among the
// news groups.
inline constexpr std::string_view kNewsStatusCodes =
    "SELECT PNS_STATUS, PNS_STATUSNAME FROM CONFIG.dbo.NEWQZT_PN_STATUS WHERE PNS_STATUS NOT IN ('P')";

inline constexpr std::string_view kNewsTypeCodes = "SELECT PNT_TYPE, PNT_TYPENAME FROM CONFIG.dbo.NEWQZT_PN_TYPE";

// The codes of the joined status and type tables are selected beside their names, so the columns
// do not follow the field order of Promotion: US_NAME is column 16, but FNAME is column 21, after
// the four lookup columns 17 to 20.
inline constexpr std::string_view kNewsList =
    "SELECT T1.PN_ID, T1.PN_NAME, T1.PN_DETAIL, T1.PN_IMG_1, T1.PN_DATE, T1.PN_TIME, "
    "T1.PN_ALLDETAIL_1, T1.PN_STATUS, T1.PN_TYPE, T1.PN_IMG_2, T1.PN_IMG_3, T1.PN_IMG_4, "
    "T1.PN_ALLDETAIL_2, T1.PN_ALLDETAIL_3, T1.PN_ALLDETAIL_4, T1.PN_STATUSCLOSE, T1.US_NAME, "
    "T3.PNS_STATUS, T3.PNS_STATUSNAME, T4.PNT_TYPE, T4.PNT_TYPENAME, T2.FNAME, "
    "T1.US_NAMEEDIT, T1.PN_DATEEDIT, T1.PN_TIMEEDIT "
    "FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS AS T1 "
    "LEFT JOIN ZARVODB.dbo.EMPLOYEE AS T2 ON T1.US_NAME = T2.US_NAME "
    "LEFT JOIN CONFIG.dbo.NEWQZT_PN_STATUS AS T3 ON T1.PN_STATUS = T3.PNS_STATUS "
    "LEFT JOIN CONFIG.dbo.NEWQZT_PN_TYPE AS T4 ON T1.PN_TYPE = T4.PNT_TYPE "
    "WHERE T1.PN_STATUS IN ('PN','S','ON') ORDER BY T1.PN_ID DESC";

// The brands the catalogue admits, in this order wherever they are listed.
#define ZARVO_CATALOGUE_BRANDS \
  "('BAJ', 'CYC', 'GPX', 'HON', 'KTM', 'KWS', 'MTP', 'RYE', 'RYU', 'SCO', 'STL', 'SZK', 'VSP', 'YMH')"

// The stock subquery is summed to one row per brand and technical name before the join, so several
// stock rows cannot multiply the product rows and inflate SUM(PRODUCT_NUM). A product without
// stock stays, with NULL in columns 0 and 1; its own technical name is column 8. The price is part
// of the grouping, so one model at two prices gives two rows. Families join on brand and family
// number together, as the number alone may repeat between brands. Sorting keeps a brand's rows
// adjacent but does not order the families within it.
inline constexpr std::string_view kCatalogue =
    "SELECT d.PRODUCT_TECHNAME, d.cnt1, SUM(a.PRODUCT_NUM) AS PRODUCT_NUM, a.BRAND_NO, b.BRAND_NAME, "
    "a.SERIE_NO, a.FML_NO, c.FML_NAME, a.PRODUCT_TECHNAME, a.PRODUCT_NAME1, a.STD_SALEPRICE "
    "FROM ZARVODB.dbo.PRODUCT_PRODUCTDATA AS a "
    "LEFT OUTER JOIN (SELECT BRAND_NO, BRAND_NAME FROM ZARVODB.dbo.product_basebrand "
    "WHERE SERIE_NO = '002' AND BRAND_NO IN " ZARVO_CATALOGUE_BRANDS
    ") AS b "
    "ON a.BRAND_NO = b.BRAND_NO "
    "LEFT OUTER JOIN (SELECT SERIE_NO, BRAND_NO, FML_NO, FML_NAME FROM ZARVODB.dbo.PRODUCT_FAMILY "
    "WHERE SERIE_NO = '002' AND BRAND_NO IN " ZARVO_CATALOGUE_BRANDS
    ") AS c "
    "ON a.FML_NO = c.FML_NO AND a.BRAND_NO = c.BRAND_NO "
    "LEFT OUTER JOIN (SELECT BRAND_NO, PRODUCT_TECHNAME, sum(cnt1) AS cnt1 "
    "FROM ZARVODB.dbo.report_temp_stock WHERE BRAND_NO IS NOT NULL AND PTYPE_NO LIKE 'N' "
    "GROUP BY BRAND_NO, PRODUCT_TECHNAME) AS d "
    "ON a.BRAND_NO = d.BRAND_NO AND a.PRODUCT_TECHNAME = d.PRODUCT_TECHNAME "
    "WHERE a.SERIE_NO = '002' AND a.BRAND_NO IN " ZARVO_CATALOGUE_BRANDS
    " "
    "AND a.STD_SALEPRICE NOT IN ('0') AND a.PRODUCT_TECHNAME <> '' AND a.FML_NO <> '' "
    "GROUP BY d.PRODUCT_TECHNAME, d.cnt1, a.BRAND_NO, b.BRAND_NAME, a.SERIE_NO, a.FML_NO, "
    "c.FML_NAME, a.PRODUCT_TECHNAME, a.PRODUCT_NAME1, a.STD_SALEPRICE "
    "ORDER BY a.BRAND_NO, b.BRAND_NAME";

#undef ZARVO_CATALOGUE_BRANDS

// Names the brands to leave out, whereas kCatalogue names those it admits. A brand new to the
// table therefore appears here at once, but has no catalogue rows until its code joins the other
// list.
inline constexpr std::string_view kBrandList =
    "SELECT BRAND_NO, BRAND_NAME FROM ZARVODB.dbo.product_basebrand "
    "WHERE serie_no = '002' AND BRAND_NO NOT IN ('AIM', 'AJ', 'EMB', 'JUM', 'LIO', 'MOD', 'SAG', "
    "'SUR', 'TAD', 'TNT', 'TRM', 'TYT', 'YAD', 'PP', 'ELT', 'VCA', 'ATV', 'SR', 'SUN', 'BST', 'ZIP', "
    "'BAC', 'BEN', 'CGV', 'DIP', 'HAR', 'JRD', 'KWY', 'LIF', 'NKT', 'ZON', 'SBI', 'SYM', 'TGR') "
    "ORDER BY BRAND_NAME";

}  // namespace zarvo::pagedata::sql
