#include "maps/setup.h"

#include "maps/tiles.h"

namespace stash {

void setupMaps(Kit& kit) {
  if (!kit.archives)
    kit.archives = std::make_shared<archiveCache>();
}

}  // namespace stash
