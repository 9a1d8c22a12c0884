// Kinematic state of a movement replicator: a position with velocity and
// acceleration holding at an origin time, and its extrapolation to any other
// time. Internal: element kinds float, std::int32_t and std::uint32_t, 1 to 3
// dimensions, instantiated in tarnvex_extrapolator.cpp.
#ifndef TARNVEX_EXTRAPOLATOR_H
#define TARNVEX_EXTRAPOLATOR_H

#include <cmath>
#include <cstdint>

// Parts of a state that MoveExtrapolator::set takes.
enum {
  TVEX_MOVEPART_POS = 0x01,
  TVEX_MOVEPART_VEL = 0x02,
  TVEX_MOVEPART_ACC = 0x04,
  TVEX_MOVEPART_ALL = 0x07
};

// Float result to element kind. Integers round to nearest with halves
// upward; int32 saturates, uint32 keeps the low 32 bits (positions of that
// kind wrap). A non-finite result yields `fallback`, since no conversion of it
// would mean anything.
float moveToElement(double x, float fallback);
std::int32_t moveToElement(double x, std::int32_t fallback);
std::uint32_t moveToElement(double x, std::uint32_t fallback);

// Absolute value per element kind. The integer kinds read the 32-bit value as
// signed two's complement, so a difference of unsigned positions counts as a
// signed difference; -2147483648 keeps its bits (as uint32 it reads 2^31).
float moveAbs(float v);
std::int32_t moveAbs(std::int32_t v);
std::uint32_t moveAbs(std::uint32_t v);

// Magnitude of a - b for one component as the distance tests use it: float
// in single precision; integer kinds take the wrapping 32-bit difference,
// read as signed, and its magnitude as an unsigned number.
float moveDifference(float a, float b);
float moveDifference(std::int32_t a, std::int32_t b);
float moveDifference(std::uint32_t a, std::uint32_t b);

// Euclidean distance between two positions, summed and rooted in single
// precision. A non-finite component gives a non-finite result; callers decide
// what that means.
template <class T, int SIZE>
inline float moveDistance(const T* a, const T* b) {
  float sum = 0.0f;
  for (int i = 0; i < SIZE; ++i) {
    float d = moveDifference(a[i], b[i]);
    sum += d * d;
  }
  return std::sqrt(sum);
}

template <class T, int SIZE>
struct MoveExtrapolator {
  static_assert(sizeof(T) == 4, "movement elements are 32-bit");
  static_assert(SIZE >= 1 && SIZE <= 3, "movement has 1 to 3 dimensions");

  T pos[SIZE];     // position at t0
  float vel[SIZE]; // units per ms
  float acc[SIZE]; // units per ms^2
  T xpos[SIZE];    // position last extrapolated, at t1
  std::uint32_t t0;
  std::uint32_t t1;
  std::uint32_t id;  // connection of a per-connection copy; unused locally
  // False after reset (and when the owner marks a copy lost): the peer holds
  // nothing we can count on. A base time of 0 cannot serve as that mark, since
  // 0 is an ordinary time on a wrapping clock.
  bool valid;

  MoveExtrapolator() : id(0) { reset(); }

  // Copies the parts named by flags (TVEX_MOVEPART_*); arrays whose bit is
  // clear are not read. t0 becomes time in every case; xpos and t1 stay.
  void set(std::uint32_t flags, const T* p, const float* v, const float* a, std::uint32_t time);
  void getExtrapolated(T* out, std::uint32_t* time) const;
  void getOrigin(T* out, std::uint32_t* time) const;
  // xpos = pos + vel*dt + acc*dt*dt/2 with dt the signed 32-bit wrapping
  // difference time - t0, so times before t0 extrapolate backwards.
  void extrapolateTo(std::uint32_t time);
  // Zeroes the state and both times and voids it; id stays.
  void reset();
};

// The nine element kind and size pairs of the movement family. Prefix is
// `extern template` in headers and `template` in the one source that
// instantiates.
#define TVEX_MOVE_KINDS(Prefix, Template) \
  Prefix Template<float, 1>;              \
  Prefix Template<float, 2>;              \
  Prefix Template<float, 3>;              \
  Prefix Template<std::int32_t, 1>;       \
  Prefix Template<std::int32_t, 2>;       \
  Prefix Template<std::int32_t, 3>;       \
  Prefix Template<std::uint32_t, 1>;      \
  Prefix Template<std::uint32_t, 2>;      \
  Prefix Template<std::uint32_t, 3>;

TVEX_MOVE_KINDS(extern template, struct MoveExtrapolator)

#endif
