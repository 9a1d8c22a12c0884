#include "tarnvex_spline.h"

#include "tarnvex_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <type_traits>
#include <cstdint>
#include <limits>

namespace {

// The Catmull-Rom segment in its basis-function form, independent of the
// polynomial form the curve evaluates.
double basisForm(double p0, double p1, double p2, double p3, double t) {
  const double t2 = t * t, t3 = t2 * t;
  return 0.5 * ((-t3 + 2 * t2 - t) * p0 + (3 * t3 - 5 * t2 + 2) * p1 + (-3 * t3 + 4 * t2 + t) * p2 +
                (t3 - t2) * p3);
}

template <class T, int N>
Spline<T, N> makeSpline(const T (&p)[4][N]) {
  Spline<T, N> s;
  s.setPoints(p[0], p[1], p[2], p[3]);
  return s;
}

TEST(Spline, FreshCurveIsAtZero) {
  Spline<std::int32_t, 3> s;
  std::int32_t out[3] = {5, 5, 5};
  s.evaluate(0.3f, out);
  for (std::int32_t o : out) EXPECT_EQ(o, 0);
}

// The ends come back exactly, also for integers that float cannot hold.
TEST(Spline, EndpointsExactForEveryKind) {
  const float f[4][2] = {{0.1f, -7}, {1.0e-7f, 3.3f}, {16777217.0f, -2.5f}, {9, 9}};
  Spline<float, 2> sf = makeSpline(f);
  const std::int32_t s[4][2] = {{0, 5}, {2147483001, -2147483647 - 1}, {16777217, 2147483647}, {1, 1}};
  Spline<std::int32_t, 2> si = makeSpline(s);
  const std::uint32_t u[4][2] = {{0, 5}, {0xFFFFFFF1u, 16777217u}, {0xFFFFFFFFu, 0x80000001u}, {1, 1}};
  Spline<std::uint32_t, 2> su = makeSpline(u);
  float of[2];
  std::int32_t oi[2];
  std::uint32_t ou[2];
  sf.evaluate(0.0f, of);
  si.evaluate(0.0f, oi);
  su.evaluate(0.0f, ou);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(of[i], f[1][i]);
    EXPECT_EQ(oi[i], s[1][i]);
    EXPECT_EQ(ou[i], u[1][i]);
  }
  sf.evaluate(1.0f, of);
  si.evaluate(1.0f, oi);
  su.evaluate(1.0f, ou);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(of[i], f[2][i]);
    EXPECT_EQ(oi[i], s[2][i]);
    EXPECT_EQ(ou[i], u[2][i]);
  }
}

TEST(Spline, MidpointByKind) {
  const float f[4][1] = {{0}, {0}, {10}, {20}};
  float of;
  makeSpline(f).evaluate(0.5f, &of);
  EXPECT_EQ(of, 4.375f);  // 0.5 * (0 + 5 + 5 - 1.25)

  const std::int32_t s[4][1] = {{0}, {0}, {10}, {20}};
  const std::int32_t m[4][1] = {{0}, {0}, {-10}, {-20}};
  std::int32_t oi;
  makeSpline(s).evaluate(0.5f, &oi);
  EXPECT_EQ(oi, 4);
  makeSpline(m).evaluate(0.5f, &oi);
  EXPECT_EQ(oi, -4);

  const std::uint32_t u[4][1] = {{0}, {0}, {10}, {20}};
  std::uint32_t ou;
  makeSpline(u).evaluate(0.5f, &ou);
  EXPECT_EQ(ou, 4u);
}

// The curve against the basis form at interior points, per component.
TEST(Spline, InteriorMatchesCatmullRom) {
  const float p[4][3] = {{1, -4, 100}, {3, 0, 120}, {8, 2, 90}, {6, 10, 95}};
  Spline<float, 3> s = makeSpline(p);
  for (float t : {0.125f, 0.25f, 0.5f, 0.75f, 0.9f}) {
    float out[3];
    s.evaluate(t, out);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(out[i], (float)basisForm(p[0][i], p[1][i], p[2][i], p[3][i], t)) << t << " " << i;
  }
}

// Near the ends the interior formula must meet the exact endpoints, and its
// slope there is (P2 - P0) / 2 at the start and (P3 - P1) / 2 at the end.
TEST(Spline, ContinuityAndEndTangents) {
  const float p[4][2] = {{1, 50}, {3, 40}, {8, 45}, {6, 80}};
  Spline<float, 2> s = makeSpline(p);
  const float h = 1.0f / 1024;  // exact in binary
  float a[2], b[2], c[2], d[2];
  s.evaluate(0.0f, a);
  s.evaluate(h, b);
  s.evaluate(1.0f - h, c);
  s.evaluate(1.0f, d);
  for (int i = 0; i < 2; ++i) {
    const double start = (p[2][i] - p[0][i]) / 2.0, end = (p[3][i] - p[1][i]) / 2.0;
    EXPECT_NEAR((b[i] - a[i]) / h, start, 0.05) << i;
    EXPECT_NEAR((d[i] - c[i]) / h, end, 0.05) << i;
    EXPECT_NEAR(b[i], p[1][i], 0.1);
    EXPECT_NEAR(c[i], p[2][i], 0.1);
  }
}

// Two curves laid end to end over five points join with equal position and
// slope, so a display moving from one to the next does not kink.
TEST(Spline, ConsecutiveSegmentsJoinSmoothly) {
  const float q[5] = {0, 2, 7, 4, 9};
  const float p1[4][1] = {{q[0]}, {q[1]}, {q[2]}, {q[3]}};
  const float p2[4][1] = {{q[1]}, {q[2]}, {q[3]}, {q[4]}};
  Spline<float, 1> s1 = makeSpline(p1), s2 = makeSpline(p2);
  const float h = 1.0f / 1024;
  float e1, e1h, e2, e2h;
  s1.evaluate(1.0f, &e1);
  s1.evaluate(1.0f - h, &e1h);
  s2.evaluate(0.0f, &e2);
  s2.evaluate(h, &e2h);
  EXPECT_EQ(e1, e2);
  EXPECT_NEAR((e1 - e1h) / h, (e2h - e2) / h, 0.05);
}

// The parameter is not clamped: equally spaced points give a line, and the
// line goes on outside [0, 1].
TEST(Spline, ParameterIsNotClamped) {
  const std::int32_t p[4][1] = {{0}, {10}, {20}, {30}};
  Spline<std::int32_t, 1> s = makeSpline(p);
  const struct {
    float t;
    std::int32_t want;
  } cases[] = {{-1.0f, 0}, {2.0f, 30}, {0.25f, 13}, {0.26f, 13}, {1.5f, 25}};
  for (const auto& c : cases) {
    std::int32_t out;
    s.evaluate(c.t, &out);
    EXPECT_EQ(out, c.want) << c.t;
  }
}

// Far outside the segment integer results saturate or wrap, never convert
// undefinedly; a non-finite parameter stays at the start.
TEST(Spline, OutOfRangeAndNonFiniteParameters) {
  const std::int32_t p[4][1] = {{2147483000}, {2147483100}, {2147483200}, {2147483300}};
  Spline<std::int32_t, 1> s = makeSpline(p);
  std::int32_t out;
  s.evaluate(1e6f, &out);
  EXPECT_EQ(out, INT32_MAX);
  s.evaluate(-1e30f, &out);
  EXPECT_EQ(out, INT32_MIN);
  s.evaluate(std::numeric_limits<float>::quiet_NaN(), &out);
  EXPECT_EQ(out, 2147483100);
  s.evaluate(std::numeric_limits<float>::infinity(), &out);
  EXPECT_EQ(out, 2147483100);

  const std::uint32_t u[4][1] = {{0xFFFFFF00u}, {0xFFFFFFF0u}, {0x1E0u}, {0x2D0u}};
  Spline<std::uint32_t, 1> su = makeSpline(u);
  std::uint32_t ou;
  su.evaluate(0.5f, &ou);  // the points are not unwrapped: a large finite value, no fault
  EXPECT_EQ(ou, (std::uint32_t)(std::int64_t)std::floor(
                    basisForm(0xFFFFFF00u, 0xFFFFFFF0u, 0x1E0u, 0x2D0u, 0.5) + 0.5));
}

TEST(Spline, PointAccessByIndex) {
  const std::uint32_t u[4][3] = {{1, 2, 3}, {0xFFFFFFFFu, 5, 6}, {7, 16777217u, 9}, {10, 11, 0x80000000u}};
  Spline<std::uint32_t, 3> s = makeSpline(u);
  for (std::uint32_t k = 0; k < 4; ++k) {
    std::uint32_t out[3];
    s.getPoint(k, out);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], u[k][i]) << k << " " << i;
  }
}

TEST(SplineDeathTest, PointIndexBeyondThreeEndsTheProcess) {
  Spline<float, 1> s;
  float out;
  EXPECT_EXIT(
      {
        tvexSetLogTargets(nullptr, [](const char* line) { std::fputs(line, stderr); });
        s.getPoint(4, &out);
      },
      ::testing::ExitedWithCode(1), "Assertion failed: 0, file tarnvex_spline.cpp");
}

// Every instantiation the movement family uses: ends and midpoint.
template <class T, int N>
struct Kind {
  typedef T Elem;
  static const int SIZE = N;
};

template <class P>
class SplineKinds : public ::testing::Test {};

typedef ::testing::Types<Kind<float, 1>, Kind<float, 2>, Kind<float, 3>, Kind<std::int32_t, 1>,
                         Kind<std::int32_t, 2>, Kind<std::int32_t, 3>, Kind<std::uint32_t, 1>,
                         Kind<std::uint32_t, 2>, Kind<std::uint32_t, 3>>
    AllKinds;
TYPED_TEST_SUITE(SplineKinds, AllKinds);

TYPED_TEST(SplineKinds, EndsAndMidpointOnEveryComponent) {
  typedef typename TypeParam::Elem T;
  const int N = TypeParam::SIZE;
  T p[4][N], out[N];
  for (int i = 0; i < N; ++i) {
    p[0][i] = 0;
    p[1][i] = 0;
    p[2][i] = (T)(10 * (i + 1));
    p[3][i] = (T)(20 * (i + 1));
  }
  Spline<T, N> s = makeSpline(p);
  s.evaluate(0.5f, out);
  for (int i = 0; i < N; ++i) {
    // 4.375, 8.75, 13.125; integers round them to 4, 9, 13.
    const double exact = 4.375 * (i + 1);
    const T want = std::is_integral<T>::value ? (T)std::floor(exact + 0.5) : (T)exact;
    EXPECT_EQ(out[i], want) << i;
  }
  s.evaluate(1.0f, out);
  for (int i = 0; i < N; ++i) EXPECT_EQ(out[i], p[2][i]);
}

}  // namespace
