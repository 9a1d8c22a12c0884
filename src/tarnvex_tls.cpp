#include "tarnvex_tls.h"

#include <cstdlib>

namespace {

// Freed by the thread_local destructor when the thread ends, the main thread
// included. Allocated with the OS allocator, not the library's functions.
struct TlsHolder {
  TlsData* record = nullptr;
  ~TlsHolder() {
    std::free(record);
    record = nullptr;
  }
};

thread_local TlsHolder t_holder;

}  // namespace

TlsData* getTlsData() {
  if (!t_holder.record) t_holder.record = static_cast<TlsData*>(std::calloc(1, sizeof(TlsData)));
  return t_holder.record;
}

TlsData* peekTlsData() { return t_holder.record; }
