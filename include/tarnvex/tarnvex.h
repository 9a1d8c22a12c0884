// Umbrella header: the whole public interface of the library.
#ifndef TARNVEX_H
#define TARNVEX_H

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_types.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex/tarnvex_address.h"
#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_conngroup.h"
#include "tarnvex/tarnvex_replicator.h"
#include "tarnvex/tarnvex_replicator_bool.h"
#include "tarnvex/tarnvex_replicator_string.h"
#include "tarnvex/tarnvex_replicator_numeric.h"
#include "tarnvex/tarnvex_replicator_interpolate.h"
#include "tarnvex/tarnvex_node.h"
#include "tarnvex/tarnvex_node_interceptor.h"
#include "tarnvex/tarnvex_control.h"
#include "tarnvex/tarnvex_replicator_movement.h"

#endif
