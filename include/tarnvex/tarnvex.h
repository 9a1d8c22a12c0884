// Umbrella header: the whole public interface of the library.
#ifndef TARNVEX_H
#define TARNVEX_H

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_types.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex/tarnvex_address.h"
#include "tarnvex/tarnvex_bitstream.h"

#endif
