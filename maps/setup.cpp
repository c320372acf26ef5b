/*
 * Prepares a kit for maps, keeping an archive cache already set and skipping extracts without a
 * fetcher.
 */
#include "maps/setup.h"

#include "fetch/fetcher.h"
#include "maps/extract.h"
#include "maps/tiles.h"

namespace stash {

void setupMaps(Kit& kit) {
  if (!kit.archives)
    kit.archives = std::make_shared<archiveCache>();
  if (kit.fetcher)
    installExtract(*kit.fetcher);
}

}  // namespace stash
