#include "tarnvex_extrapolator.h"

#include <cfloat>
#include <cmath>
#include <cstring>

float moveToElement(double x, float fallback) {
  if (!std::isfinite(x)) return fallback;
  // Beyond the float range the narrowing conversion is undefined.
  if (x > FLT_MAX) return FLT_MAX;
  if (x < -FLT_MAX) return -FLT_MAX;
  return (float)x;
}

// Nearest integer, halves upward, saturated to the int64 range. The + 0.5 is
// taken in extended precision so that it is exact for every double of
// interest: in double, 0.49999999999999994 + 0.5 rounds up to 1.
static std::int64_t roundHalfUp(double x) {
  long double r = std::floor((long double)x + 0.5L);
  if (r >= 9223372036854775807.0L) return INT64_MAX;
  if (r <= -9223372036854775808.0L) return INT64_MIN;
  return (std::int64_t)r;
}

std::int32_t moveToElement(double x, std::int32_t fallback) {
  if (!std::isfinite(x)) return fallback;
  std::int64_t r = roundHalfUp(x);
  if (r > INT32_MAX) return INT32_MAX;
  if (r < INT32_MIN) return INT32_MIN;
  return (std::int32_t)r;
}

// Same rounding as the signed kind, then wrapped: truncating toward zero
// instead would turn an exact -3 into -2 and make a two-unit dead zone at 0.
std::uint32_t moveToElement(double x, std::uint32_t fallback) {
  if (!std::isfinite(x)) return fallback;
  return (std::uint32_t)(std::uint64_t)roundHalfUp(x);
}

float moveAbs(float v) { return std::fabs(v); }

std::uint32_t moveAbs(std::uint32_t v) {
  std::uint32_t sign = (v & 0x80000000u) ? 0xFFFFFFFFu : 0u;
  return (v ^ sign) - sign;
}

std::int32_t moveAbs(std::int32_t v) { return (std::int32_t)moveAbs((std::uint32_t)v); }

float moveDifference(float a, float b) { return std::fabs(a - b); }

float moveDifference(std::uint32_t a, std::uint32_t b) { return (float)moveAbs(a - b); }

float moveDifference(std::int32_t a, std::int32_t b) {
  return moveDifference((std::uint32_t)a, (std::uint32_t)b);
}

template <class T, int SIZE>
void MoveExtrapolator<T, SIZE>::set(std::uint32_t flags, const T* p, const float* v, const float* a,
                                    std::uint32_t time) {
  if (flags & TVEX_MOVEPART_POS) std::memcpy(pos, p, sizeof(pos));
  if (flags & TVEX_MOVEPART_VEL) std::memcpy(vel, v, sizeof(vel));
  if (flags & TVEX_MOVEPART_ACC) std::memcpy(acc, a, sizeof(acc));
  t0 = time;
  valid = true;
}

template <class T, int SIZE>
void MoveExtrapolator<T, SIZE>::getExtrapolated(T* out, std::uint32_t* time) const {
  std::memcpy(out, xpos, sizeof(xpos));
  if (time) *time = t1;
}

template <class T, int SIZE>
void MoveExtrapolator<T, SIZE>::getOrigin(T* out, std::uint32_t* time) const {
  std::memcpy(out, pos, sizeof(pos));
  if (time) *time = t0;
}

template <class T, int SIZE>
void MoveExtrapolator<T, SIZE>::extrapolateTo(std::uint32_t time) {
  const double dt = (double)(std::int32_t)(time - t0);
  for (int i = 0; i < SIZE; ++i) {
    double x = (double)pos[i] + (double)vel[i] * dt;
    x += ((double)acc[i] * dt * dt) * 0.5;
    // A non-finite velocity or acceleration leaves the object where it was.
    xpos[i] = moveToElement(x, pos[i]);
  }
  t1 = time;
}

template <class T, int SIZE>
void MoveExtrapolator<T, SIZE>::reset() {
  for (int i = 0; i < SIZE; ++i) {
    pos[i] = 0;
    vel[i] = 0.0f;
    acc[i] = 0.0f;
    xpos[i] = 0;
  }
  t0 = 0;
  t1 = 0;
  valid = false;
}

TVEX_MOVE_KINDS(template, struct MoveExtrapolator)
