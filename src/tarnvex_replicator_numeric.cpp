// The 72 numeric replicators, instantiated once here and exported.
#include <typeinfo>

#include "tarnvex_replicator_numeric_private.h"

#define TVEX_NUMERIC_INSTANTIATE(T, SIZE) template class TVex_Replicate_Numeric<T, SIZE>;
TVEX_NUMERIC_FOR_ALL(TVEX_NUMERIC_INSTANTIATE)
#undef TVEX_NUMERIC_INSTANTIATE

namespace {

// packData of the exact class, into a batch.
template <class T, int SIZE>
std::uint32_t writeToBatch(TVex_ReplicatorBasic* replicator, TVex_BitBatch& batch) {
  auto* r = static_cast<TVex_Replicate_Numeric<T, SIZE>*>(replicator);
  std::uint8_t bits = static_cast<const TVex_RSetupNumeric*>(r->getSetup())->getRelevantBits();
  return tvexWriteElements<typename TVex_Replicate_Numeric<T, SIZE>::E, SIZE>(batch, r->getValue(), bits);
}

struct BatchWriterEntry {
  const std::type_info* type;
  TVex_BatchWriter writer;
};

#define TVEX_NUMERIC_WRITER(T, SIZE) {&typeid(TVex_Replicate_Numeric<T, SIZE>), &writeToBatch<T, SIZE>},
const BatchWriterEntry kBatchWriters[] = {TVEX_NUMERIC_FOR_ALL(TVEX_NUMERIC_WRITER)};
#undef TVEX_NUMERIC_WRITER

}  // namespace

TVex_BatchWriter tvexBatchWriterFor(const TVex_ReplicatorBasic* replicator) {
  if (!replicator) return nullptr;
  // The exact class only: a subclass may pack differently.
  const std::type_info& type = typeid(*replicator);
  for (const BatchWriterEntry& entry : kBatchWriters) {
    if (*entry.type == type) return entry.writer;
  }
  return nullptr;
}
