#pragma once
// Grouping of the catalogue rows: brand -> model family -> rows, in first-seen order,
// keyed by exact texts. Linear in the number of rows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pagedata/records.hpp"

namespace zarvo::pagedata {

// The grouping key of a catalogue row: its brand name and family name, compared byte
// for byte.
struct brandFamilyKey {
  std::string brand;
  std::string family;
  bool operator==(const brandFamilyKey&) const = default;
};

// The grouping as positions: families hold the indexes of their rows, brand groups the
// indexes of their families. A brand name listed twice gets two groups holding the same
// families.
struct CatalogueLayout {
  struct Family {
    std::string name;
    std::int64_t totalCount = 0;
    std::vector<std::size_t> rows;
  };
  struct Brand {
    std::string name;
    std::vector<std::size_t> families;
  };
  std::vector<Family> families;
  std::vector<Brand> brands;
};

// The grouping below, without copying any row.
CatalogueLayout layoutCatalogue(const std::vector<MotorcycleFuel>& rows, const std::vector<std::string>& brands);

// One BrandGroup per name of `brands` (in its order, repeats included) under which a
// family exists; families whose brand name is not in `brands` go nowhere.
std::vector<BrandGroup> groupCatalogue(const std::vector<MotorcycleFuel>& rows, const std::vector<std::string>& brands);

}  // namespace zarvo::pagedata
