#pragma once

#include "raster.h"

namespace assetgen {

// Opaque picture 0, 1 or 2 (overlays 5, 6 and 7): alpha 1 everywhere.
raster::Picture renderPicture(int index);

}  // namespace assetgen
