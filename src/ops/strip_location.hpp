#pragma once
// `zarvo-web images --strip-location`: removes the location metadata of every picture
// stored before the server removed it on upload (images/promotions, images/news), each
// file replaced atomically by its cleaned copy; prints one line per picture it changed
// and a count at the end.
#include "ops/backup.hpp"

namespace zarvo::ops {

// 0 when every picture was read (changed or already clean), 1 when any could not be.
int runStripLocation(const SiteLocation& site);

}  // namespace zarvo::ops
