// The 72 interpolating replicators and their three setups, instantiated once
// here and exported.
#include "tarnvex_replicator_interpolate_private.h"

template class TVex_RSetupInterpolate<float>;
template class TVex_RSetupInterpolate<std::int32_t>;
template class TVex_RSetupInterpolate<std::uint32_t>;

#define TVEX_INTERPOLATE_INSTANTIATE(T, SIZE) template class TVex_Interpolate<T, SIZE>;
TVEX_NUMERIC_FOR_ALL(TVEX_INTERPOLATE_INSTANTIATE)
#undef TVEX_INTERPOLATE_INSTANTIATE
