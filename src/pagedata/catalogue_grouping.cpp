#include "pagedata/catalogue_grouping.hpp"

#include <boost/container_hash/hash.hpp>

#include <unordered_map>

namespace zarvo::pagedata {
namespace {

struct KeyHash {
  std::size_t operator()(const brandFamilyKey& k) const {
    std::size_t seed = std::hash<std::string>{}(k.brand);
    boost::hash_combine(seed, k.family);
    return seed;
  }
};

}  // namespace

std::vector<db::BrandGroup> groupCatalogue(const std::vector<db::MotorcycleFuel>& rows,
                                           const std::vector<std::string>& brands) {
  // Rows per key, and the keys in the order they were first seen.
  std::unordered_map<brandFamilyKey, std::vector<const db::MotorcycleFuel*>, KeyHash> rowsOfKey;
  std::vector<const brandFamilyKey*> keyOrder;
  for (const auto& row : rows) {
    auto [it, isNew] = rowsOfKey.try_emplace(brandFamilyKey{row.BrandName, row.ModelFName});
    it->second.push_back(&row);
    if (isNew) keyOrder.push_back(&it->first);
  }

  std::unordered_map<std::string, std::vector<db::FamilyGroup>> familiesOfBrand;
  for (const brandFamilyKey* key : keyOrder) {
    const auto& members = rowsOfKey.at(*key);
    db::FamilyGroup family;
    family.FamilyName = key->family;
    family.Motorcycles.reserve(members.size());
    for (const db::MotorcycleFuel* row : members) {
      family.TotalCount += row->Count;
      family.Motorcycles.push_back(*row);
    }
    familiesOfBrand[key->brand].push_back(std::move(family));
  }

  // A name the brand list holds more than once gets a group each time; the families
  // are copied for all but the last of them and moved into that one.
  std::unordered_map<std::string_view, std::size_t> usesLeft;
  for (const std::string& name : brands) ++usesLeft[name];
  std::vector<db::BrandGroup> groups;
  for (const std::string& name : brands) {
    auto it = familiesOfBrand.find(name);
    if (it == familiesOfBrand.end()) continue;
    if (--usesLeft[name] == 0)
      groups.push_back(db::BrandGroup{name, std::move(it->second)});
    else
      groups.push_back(db::BrandGroup{name, it->second});
  }
  return groups;
}

}  // namespace zarvo::pagedata
