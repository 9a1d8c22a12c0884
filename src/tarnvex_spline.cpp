/*
 * Runs a cubic through four stored points and reads it between the middle two. The constructor
 * zeroes the points and setPoints replaces all four; evaluate and getPoint only read them and
 * convert each result back to the element type through moveToElement.
 */
#include "tarnvex_spline.h"

#include "tarnvex/tarnvex_export.h"

template <class T, int SIZE>
Spline<T, SIZE>::Spline() {
  for (std::uint32_t p = 0; p < POINTS; ++p)
    for (int i = 0; i < SIZE; ++i) m_points[p][i] = 0.0;
}

template <class T, int SIZE>
void Spline<T, SIZE>::setPoints(const T* p0, const T* p1, const T* p2, const T* p3) {
  const T* src[POINTS] = {p0, p1, p2, p3};
  for (std::uint32_t p = 0; p < POINTS; ++p)
    for (int i = 0; i < SIZE; ++i) m_points[p][i] = (double)src[p][i];
}

template <class T, int SIZE>
void Spline<T, SIZE>::evaluate(float t, T* out) const {
  // Exact ends: the curve must start and finish on the given positions.
  if (t == 0.0f) {
    getPoint(1, out);
    return;
  }
  if (t == 1.0f) {
    getPoint(2, out);
    return;
  }
  const double t1 = t;
  const double t2 = t1 * t1;
  const double t3 = t1 * t2;
  for (int i = 0; i < SIZE; ++i) {
    const double p0 = m_points[0][i], p1 = m_points[1][i];
    const double p2 = m_points[2][i], p3 = m_points[3][i];
    // With points 0, 0, 10, 10 and t = 0.5 the bracket is 0 + 5 + 7.5 - 2.5 = 10, so r is 5.
    double r = 0.5 * (2.0 * p1 + (p2 - p0) * t1 + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t2 +
                      (3.0 * p1 - p0 - 3.0 * p2 + p3) * t3);
    // A non-finite t has no point on the curve; stay at its start.
    out[i] = moveToElement(r, moveToElement(p1, (T)0));
  }
}

template <class T, int SIZE>
void Spline<T, SIZE>::getPoint(std::uint32_t index, T* out) const {
  TVEX_ASSERT_MSG(index < POINTS, "0");
  for (int i = 0; i < SIZE; ++i) out[i] = moveToElement(m_points[index][i], (T)0);
}

// The header declares these instantiations extern, so the member definitions above must be
// instantiated here for other sources to link.
TVEX_MOVE_KINDS(template, class Spline)
