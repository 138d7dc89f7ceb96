#pragma once
// Grouping of the catalogue rows: brand -> model family -> rows, in first-seen order,
// keyed by exact texts. Linear in the number of rows.
#include <string>
#include <vector>

#include "db/records.hpp"

namespace zarvo::pagedata {

// The grouping key of a catalogue row: its brand name and family name, compared byte
// for byte.
struct brandFamilyKey {
  std::string brand;
  std::string family;
  bool operator==(const brandFamilyKey&) const = default;
};

// One BrandGroup per name of `brands` (in its order, repeats included) under which a
// family exists; families whose brand name is not in `brands` go nowhere.
std::vector<db::BrandGroup> groupCatalogue(const std::vector<db::MotorcycleFuel>& rows,
                                           const std::vector<std::string>& brands);

}  // namespace zarvo::pagedata
