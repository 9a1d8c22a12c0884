#include "tarnvex_extrapolator.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(MoveExtrapolator, ResetThenExtrapolateGivesZero) {
  MoveExtrapolator<float, 3> x;
  float p[3] = {1, 2, 3}, v[3] = {1, 1, 1}, a[3] = {1, 1, 1};
  x.set(TVEX_MOVEPART_ALL, p, v, a, 77);
  x.id = 42;
  x.reset();
  x.extrapolateTo(5000);
  float out[3];
  std::uint32_t t = 0;
  x.getExtrapolated(out, &t);
  for (float o : out) EXPECT_EQ(o, 0.0f);
  EXPECT_EQ(t, 5000u);
  x.getOrigin(out, &t);
  for (float o : out) EXPECT_EQ(o, 0.0f);
  EXPECT_EQ(t, 0u);
  EXPECT_EQ(x.id, 42u);
  EXPECT_FALSE(x.valid);
}

TEST(MoveExtrapolator, FloatForwardAndBackward) {
  MoveExtrapolator<float, 1> x;
  float p = 10, v = 0.01f, a = 0;
  x.set(TVEX_MOVEPART_ALL, &p, &v, &a, 1000);
  EXPECT_TRUE(x.valid);
  float out;
  x.extrapolateTo(1500);
  x.getExtrapolated(&out, nullptr);
  EXPECT_EQ(out, 15.0f);
  x.extrapolateTo(500);
  x.getExtrapolated(&out, nullptr);
  EXPECT_EQ(out, 5.0f);
}

TEST(MoveExtrapolator, SignedRoundsToNearest) {
  MoveExtrapolator<std::int32_t, 1> x;
  std::int32_t p = 10;
  float v = -0.0254f, a = 0;
  x.set(TVEX_MOVEPART_ALL, &p, &v, &a, 0);
  x.extrapolateTo(500);  // 10 - 12.7 = -2.7
  EXPECT_EQ(x.xpos[0], -3);
  p = -5;
  v = 0;
  x.set(TVEX_MOVEPART_POS | TVEX_MOVEPART_VEL, &p, &v, nullptr, 0);
  for (std::uint32_t t : {0u, 1u, 500u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    x.extrapolateTo(t);
    EXPECT_EQ(x.xpos[0], -5) << t;
  }
}

TEST(MoveExtrapolator, PartialSetLeavesOtherPartsAndMovesOrigin) {
  MoveExtrapolator<std::int32_t, 2> x;
  std::int32_t p[2] = {1, 2}, p2[2] = {100, 200};
  float v[2] = {0.5f, -0.5f}, a[2] = {0.25f, 0.125f};
  x.set(TVEX_MOVEPART_ALL, p, v, a, 10);
  x.xpos[0] = 9;
  x.t1 = 99;
  x.set(TVEX_MOVEPART_POS, p2, nullptr, nullptr, 20);  // null arrays must not be read
  EXPECT_EQ(x.pos[0], 100);
  EXPECT_EQ(x.pos[1], 200);
  EXPECT_EQ(x.vel[0], 0.5f);
  EXPECT_EQ(x.vel[1], -0.5f);
  EXPECT_EQ(x.acc[0], 0.25f);
  EXPECT_EQ(x.acc[1], 0.125f);
  EXPECT_EQ(x.t0, 20u);
  EXPECT_EQ(x.xpos[0], 9);  // set leaves the extrapolation alone
  EXPECT_EQ(x.t1, 99u);
  x.set(0, nullptr, nullptr, nullptr, 30);
  EXPECT_EQ(x.t0, 30u);
  EXPECT_EQ(x.pos[0], 100);
}

// Constant velocity and acceleration, values exact in binary, per component.
TEST(MoveExtrapolator, ConstantAccelerationIsExact) {
  struct Case {
    std::uint32_t t0, t;
    double dt;
  } cases[] = {
      {1000, 1040, 40},
      {1000, 960, -40},
      {0xFFFFFF00u, 0x00000100u, 512},   // across the clock wrap
      {0x00000100u, 0xFFFFFF00u, -512},  // backwards across it
      {0, 0, 0},
  };
  const float p[3] = {7, -3, 0}, v[3] = {0.25f, -2.0f, 0}, a[3] = {0.125f, 0, -0.5f};
  for (const Case& c : cases) {
    MoveExtrapolator<float, 3> x;
    x.set(TVEX_MOVEPART_ALL, p, v, a, c.t0);
    x.extrapolateTo(c.t);
    EXPECT_EQ(x.t1, c.t);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(x.xpos[i], (float)(p[i] + v[i] * c.dt + 0.5 * a[i] * c.dt * c.dt)) << c.t0 << " " << i;

    std::int32_t ip[3] = {7, -3, 0};
    MoveExtrapolator<std::int32_t, 3> xi;
    xi.set(TVEX_MOVEPART_ALL, ip, v, a, c.t0);
    xi.extrapolateTo(c.t);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(xi.xpos[i], (std::int32_t)(ip[i] + v[i] * c.dt + 0.5 * a[i] * c.dt * c.dt)) << c.t0 << " " << i;
  }
}

template <class T>
struct LineCase {
  T pos;
  float vel;
  std::uint32_t dt;
  T want;
};

template <class T, std::size_t N>
void checkLines(const LineCase<T> (&cases)[N]) {
  for (const LineCase<T>& c : cases) {
    MoveExtrapolator<T, 1> x;
    float a = 0;
    x.set(TVEX_MOVEPART_ALL, &c.pos, &c.vel, &a, 50);
    x.extrapolateTo(50 + c.dt);
    EXPECT_EQ(x.xpos[0], c.want) << c.pos;
  }
}

// Integer positions keep every unit near the 32-bit range (a float path
// would lose them above 2^24) and saturate or wrap by kind.
TEST(MoveExtrapolator, IntegerPositionsNearTheRange) {
  const LineCase<std::int32_t> scases[] = {
      {2147483000, 0.5f, 100, 2147483050},
      {2147483000, 1.0f, 1000, INT32_MAX},  // saturates
      {-2147483000, -1.0f, 1000, INT32_MIN},
      {16777217, 0.0f, 5, 16777217},
      {-16777217, 1.0f, 2, -16777215},
  };
  checkLines(scases);
  const LineCase<std::uint32_t> ucases[] = {
      {0xFFFFFF00u, 1.0f, 0x200, 0x100u},  // wraps past 2^32
      {4294967001u, 0.5f, 100, 4294967051u},
      {0, -1.0f, 3, 0xFFFFFFFDu},          // wraps below 0
      {16777217u, 0.0f, 5, 16777217u},
  };
  checkLines(ucases);
}

// Non-finite or absurd motion must neither convert undefinedly nor move the
// object to a meaningless place.
TEST(MoveExtrapolator, NonFiniteMotionKeepsPosition) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float b : bad) {
    float zero = 0;
    MoveExtrapolator<std::int32_t, 1> xi;
    std::int32_t ip = 123;
    xi.set(TVEX_MOVEPART_ALL, &ip, &b, &zero, 0);
    xi.extrapolateTo(100);
    EXPECT_EQ(xi.xpos[0], 123);
    MoveExtrapolator<std::uint32_t, 1> xu;
    std::uint32_t up = 0xFFFFFFF0u;
    xu.set(TVEX_MOVEPART_ALL, &up, &zero, &b, 0);
    xu.extrapolateTo(100);
    EXPECT_EQ(xu.xpos[0], 0xFFFFFFF0u);
    MoveExtrapolator<float, 1> xf;
    float fp = 2.5f;
    xf.set(TVEX_MOVEPART_ALL, &fp, &b, &zero, 0);
    xf.extrapolateTo(100);
    EXPECT_EQ(xf.xpos[0], 2.5f);
  }
  // Finite but beyond every range: saturate.
  float huge = 3e38f, zero = 0;
  MoveExtrapolator<std::int32_t, 1> xi;
  std::int32_t ip = 0;
  xi.set(TVEX_MOVEPART_ALL, &ip, &huge, &zero, 0);
  xi.extrapolateTo(0x7FFFFFFF);
  EXPECT_EQ(xi.xpos[0], INT32_MAX);
  xi.extrapolateTo(0x80000000u);  // dt = -2^31
  EXPECT_EQ(xi.xpos[0], INT32_MIN);
  MoveExtrapolator<float, 1> xf;
  float fp = 0;
  xf.set(TVEX_MOVEPART_ALL, &fp, &huge, &huge, 0);
  xf.extrapolateTo(1000);
  EXPECT_EQ(xf.xpos[0], FLT_MAX);
}

// Random float states against the closed form in long double, across the
// clock wrap and backwards in time.
TEST(MoveExtrapolator, FloatMatchesClosedForm) {
  std::mt19937 rng(20240515u);
  std::uniform_real_distribution<float> pos(-1e5f, 1e5f), vel(-2.0f, 2.0f), acc(-0.01f, 0.01f);
  std::uniform_int_distribution<std::int32_t> dt(-5000, 5000);
  std::uniform_int_distribution<std::uint32_t> base(0xFFFFEC00u, 0xFFFFFFFFu);
  for (int n = 0; n < 2000; ++n) {
    float p[3], v[3], a[3];
    for (int i = 0; i < 3; ++i) {
      p[i] = pos(rng);
      v[i] = vel(rng);
      a[i] = acc(rng);
    }
    std::uint32_t t0 = base(rng);
    std::int32_t d = dt(rng);
    MoveExtrapolator<float, 3> x;
    x.set(TVEX_MOVEPART_ALL, p, v, a, t0);
    x.extrapolateTo(t0 + (std::uint32_t)d);
    for (int i = 0; i < 3; ++i) {
      long double want = (long double)p[i] + (long double)v[i] * d + 0.5L * a[i] * d * d;
      long double tol = 1e-6L * std::fabs(want) + 1e-3L;
      EXPECT_NEAR((long double)x.xpos[i], want, tol) << "t0 " << t0 << " dt " << d;
    }
  }
}

struct RoundCase {
  double x;
  std::int32_t s;   // int32 kind
  std::uint32_t u;  // uint32 kind
};

// Largest integer not above x + 0.5; the unsigned kind keeps its low 32 bits.
TEST(MoveToElement, RoundingTable) {
  const RoundCase cases[] = {
      {-2.7, -3, 0xFFFFFFFDu},
      {-2.5, -2, 0xFFFFFFFEu},
      {-0.4, 0, 0},
      {-0.6, -1, 0xFFFFFFFFu},
      {-1.6, -2, 0xFFFFFFFEu},
      {-3.2, -3, 0xFFFFFFFDu},
      {-3.0, -3, 0xFFFFFFFDu},  // an exact integer comes back unchanged
      {2.5, 3, 3},
      {2.4999, 2, 2},
      {0.49999999999999994, 0, 0},  // + 0.5 in double would round up to 1
      {0.49999997, 0, 0},
      {2147483647.4, INT32_MAX, 2147483647u},
      {2147483647.6, INT32_MAX, 2147483648u},
      {3e9, INT32_MAX, 3000000000u},
      {-2147483648.4, INT32_MIN, 0x80000000u},
      {-3e9, INT32_MIN, 1294967296u},  // 2^32 - 3e9
      {4294967296.0, INT32_MAX, 0},
      {4294967297.2, INT32_MAX, 1},
      {1e30, INT32_MAX, 0xFFFFFFFFu},  // int64 saturated, low bits
      {-1e30, INT32_MIN, 0},
  };
  for (const RoundCase& c : cases) {
    EXPECT_EQ(moveToElement(c.x, (std::int32_t)77), c.s) << c.x;
    EXPECT_EQ(moveToElement(c.x, (std::uint32_t)77), c.u) << c.x;
  }
}

TEST(MoveToElement, NonFiniteGivesFallbackAndFloatSaturates) {
  for (double x : {kNaN, kInf, -kInf}) {
    EXPECT_EQ(moveToElement(x, (std::int32_t)-9), -9);
    EXPECT_EQ(moveToElement(x, (std::uint32_t)9), 9u);
    EXPECT_EQ(moveToElement(x, 1.25f), 1.25f);
  }
  EXPECT_EQ(moveToElement(1e39, 0.0f), FLT_MAX);
  EXPECT_EQ(moveToElement(-1e39, 0.0f), -FLT_MAX);
  EXPECT_EQ(moveToElement(1.0 / 3.0, 0.0f), 1.0f / 3.0f);
}

TEST(MoveAbs, MostNegativeKeepsItsBits) {
  EXPECT_EQ(moveAbs((std::int32_t)INT32_MIN), INT32_MIN);
  EXPECT_EQ(moveAbs((std::uint32_t)0x80000000u), 0x80000000u);
  EXPECT_EQ(moveAbs((std::int32_t)-7), 7);
  EXPECT_EQ(moveAbs((std::int32_t)7), 7);
  EXPECT_EQ(moveAbs((std::uint32_t)0xFFFFFFF9u), 7u);  // -7 read as signed
  EXPECT_EQ(moveAbs((std::uint32_t)7u), 7u);
  EXPECT_EQ(moveAbs(-0.0f), 0.0f);
  EXPECT_FALSE(std::signbit(moveAbs(-0.0f)));
  EXPECT_EQ(moveAbs(-2.5f), 2.5f);
}

TEST(MoveDistance, PerKind) {
  std::int32_t a[2] = {0, 0}, b[2] = {15, 20}, c[2] = {-15, 21};
  EXPECT_EQ((moveDistance<std::int32_t, 2>(a, b)), 25.0f);
  EXPECT_GT((moveDistance<std::int32_t, 2>(a, c)), 25.0f);
  std::uint32_t u0[1] = {0}, u1[1] = {0xFFFFFFFFu}, uh[1] = {0x80000000u};
  EXPECT_EQ((moveDistance<std::uint32_t, 1>(u0, u1)), 1.0f);  // one unit below, not 2^32-1
  EXPECT_EQ((moveDistance<std::uint32_t, 1>(uh, u0)), 2147483648.0f);
  std::int32_t imin[1] = {INT32_MIN}, izero[1] = {0};
  EXPECT_EQ((moveDistance<std::int32_t, 1>(imin, izero)), 2147483648.0f);
  float f0[3] = {1, 1, 1}, f1[3] = {4, 5, 1};
  EXPECT_EQ((moveDistance<float, 3>(f0, f1)), 5.0f);
  float fn[3] = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
  EXPECT_TRUE(std::isnan(moveDistance<float, 3>(f0, fn)));
}

// Every instantiation the movement family uses: copy, time and one exact
// constant-velocity step on each component.
template <class P>
class MoveExtrapolatorKinds : public ::testing::Test {};

template <class T, int N>
struct Kind {
  typedef T Elem;
  static const int SIZE = N;
};

typedef ::testing::Types<Kind<float, 1>, Kind<float, 2>, Kind<float, 3>, Kind<std::int32_t, 1>,
                         Kind<std::int32_t, 2>, Kind<std::int32_t, 3>, Kind<std::uint32_t, 1>,
                         Kind<std::uint32_t, 2>, Kind<std::uint32_t, 3>>
    AllKinds;
TYPED_TEST_SUITE(MoveExtrapolatorKinds, AllKinds);

TYPED_TEST(MoveExtrapolatorKinds, CopiesAndExtrapolatesEveryComponent) {
  typedef typename TypeParam::Elem T;
  const int N = TypeParam::SIZE;
  MoveExtrapolator<T, N> x;
  T p[N], out[N];
  float v[N], a[N];
  for (int i = 0; i < N; ++i) {
    p[i] = (T)(100 + 10 * i);
    v[i] = 0.5f * (float)(i + 1);
    a[i] = 0.0f;
  }
  x.set(TVEX_MOVEPART_ALL, p, v, a, 0xFFFFFFF0u);
  std::uint32_t t = 0;
  x.getOrigin(out, &t);
  EXPECT_EQ(t, 0xFFFFFFF0u);
  for (int i = 0; i < N; ++i) EXPECT_EQ(out[i], p[i]);
  x.extrapolateTo(0x10);  // dt = 32
  x.getExtrapolated(out, &t);
  EXPECT_EQ(t, 0x10u);
  for (int i = 0; i < N; ++i) EXPECT_EQ(out[i], (T)(100 + 10 * i + 16 * (i + 1))) << i;
}

}  // namespace
