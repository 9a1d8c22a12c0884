// Shared by the fuzz targets that drive whole controls: one quiet library
// object for the process, and local-socket addresses.
#ifndef TARNVEX_FUZZ_CONTROLS_H
#define TARNVEX_FUZZ_CONTROLS_H

#include <cstdint>

#include "tarnvex/tarnvex.h"

inline TarnVex* library() {
  static TarnVex* lib = [] {
    TarnVex* l = new TarnVex();
    l->Init();
    l->setLogLevel(0);
    return l;
  }();
  return lib;
}

inline TVex_Address local(std::uint16_t port) {
  TVex_Address a;
  a.setType(eTVex_AddressLocal);
  a.setPort(port);
  return a;
}

#endif
