/*
 * Groups catalogue rows in one pass into positions, then picks out the brands asked for.
 * layoutCatalogue does the grouping with indexes alone; groupCatalogue follows those indexes to
 * build groups that own copies of their rows.
 */
#include "pagedata/catalogue_grouping.hpp"

#include <boost/container_hash/hash.hpp>

#include <unordered_map>

namespace zarvo::pagedata {
namespace {

// Both fields feed the hash, in step with the defaulted equality, so equal keys hash alike.
struct KeyHash {
  std::size_t operator()(const brandFamilyKey& k) const {
    std::size_t seed = std::hash<std::string>{}(k.brand);
    boost::hash_combine(seed, k.family);
    return seed;
  }
};

}  // namespace

CatalogueLayout layoutCatalogue(const std::vector<MotorcycleFuel>& rows, const std::vector<std::string>& brands) {
  CatalogueLayout layout;
  // Families in the order their key was first seen; the families of each brand name in
  // the same order.
  std::unordered_map<brandFamilyKey, std::size_t, KeyHash> familyOfKey;
  // The keys are views into the BrandName texts of rows, which must stay unchanged while this map
  // is in use.
  std::unordered_map<std::string_view, std::vector<std::size_t>> familiesOfBrand;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // The value offered is the position the family takes if it is new, so the push_back below must
    // follow before the next row. Rows (A,X), (A,Y), (A,X) give family X at 0 with rows 0 and 2,
    // and family Y at 1 with row 1.
    auto [it, isNew] = familyOfKey.try_emplace(brandFamilyKey{row.BrandName, row.ModelFName}, layout.families.size());
    if (isNew) {
      layout.families.push_back(CatalogueLayout::Family{row.ModelFName, 0, {}});
      familiesOfBrand[row.BrandName].push_back(it->second);
    }
    auto& family = layout.families[it->second];
    family.totalCount += row.Count;
    family.rows.push_back(i);
  }
  for (const std::string& name : brands) {
    auto it = familiesOfBrand.find(name);
    if (it == familiesOfBrand.end()) continue;
    // The index list is copied, not moved, because the same name may come again in brands.
    layout.brands.push_back(CatalogueLayout::Brand{name, it->second});
  }
  return layout;
}

std::vector<BrandGroup> groupCatalogue(const std::vector<MotorcycleFuel>& rows,
                                       const std::vector<std::string>& brands) {
  CatalogueLayout layout = layoutCatalogue(rows, brands);
  std::vector<BrandGroup> groups;
  groups.reserve(layout.brands.size());
  for (const auto& brand : layout.brands) {
    BrandGroup group{brand.name, {}};
    group.Families.reserve(brand.families.size());
    for (std::size_t f : brand.families) {
      const auto& family = layout.families[f];
      FamilyGroup copy{family.name, family.totalCount, {}};
      copy.Motorcycles.reserve(family.rows.size());
      for (std::size_t r : family.rows) copy.Motorcycles.push_back(rows[r]);
      group.Families.push_back(std::move(copy));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace zarvo::pagedata
