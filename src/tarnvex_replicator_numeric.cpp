// The 72 numeric replicators, instantiated once here and exported.
#include "tarnvex_replicator_numeric_private.h"

#define TVEX_NUMERIC_INSTANTIATE(T, SIZE) template class TVex_Replicate_Numeric<T, SIZE>;
TVEX_NUMERIC_FOR_ALL(TVEX_NUMERIC_INSTANTIATE)
#undef TVEX_NUMERIC_INSTANTIATE
