// Private state of the library object: socket registry, reader thread, locks,
// the host's own addresses.
#ifndef TARNVEX_PRIVATE_H
#define TARNVEX_PRIVATE_H

class TarnVex_Private {
 public:
  TarnVex_Private() = default;
};

#endif
