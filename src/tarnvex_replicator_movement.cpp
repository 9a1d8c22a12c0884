// The nine movement replicators and their three setups, instantiated once
// here and exported.
#include "tarnvex_replicator_movement_private.h"

template class TVex_RSetupMovement<float>;
template class TVex_RSetupMovement<std::int32_t>;
template class TVex_RSetupMovement<std::uint32_t>;

#define TVEX_MOVEMENT_INSTANTIATE(T, SIZE) template class TVex_Replicate_Movement<T, SIZE>;
TVEX_MOVEMENT_FOR_ALL(TVEX_MOVEMENT_INSTANTIATE)
#undef TVEX_MOVEMENT_INSTANTIATE
