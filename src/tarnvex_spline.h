// Smoothing curve of a movement proxy: a Catmull-Rom segment from P1 (t = 0)
// to P2 (t = 1) shaped by P0 and P3. Internal: element kinds float,
// std::int32_t and std::uint32_t, 1 to 3 dimensions, instantiated in
// tarnvex_spline.cpp.
#ifndef TARNVEX_SPLINE_H
#define TARNVEX_SPLINE_H

#include <cstdint>

#include "tarnvex_extrapolator.h"

template <class T, int SIZE>
class Spline {
  static_assert(sizeof(T) == 4, "movement elements are 32-bit");
  static_assert(SIZE >= 1 && SIZE <= 3, "movement has 1 to 3 dimensions");

 public:
  static const std::uint32_t POINTS = 4;

  Spline();

  void setPoints(const T* p0, const T* p1, const T* p2, const T* p3);
  // Curve point at t, converted to T (integers round to nearest). t is not
  // clamped: outside [0, 1] the same cubic continues.
  void evaluate(float t, T* out) const;
  // Control point index (0 to 3), converted to T; any other index is a
  // programming error and ends the process.
  void getPoint(std::uint32_t index, T* out) const;

 private:
  // Double, not float: integer positions above 2^24 must come back unchanged
  // at the ends of the curve, or the display would jump at the hand-over.
  double m_points[POINTS][SIZE];
};

TVEX_MOVE_KINDS(extern template, class Spline)

#endif
