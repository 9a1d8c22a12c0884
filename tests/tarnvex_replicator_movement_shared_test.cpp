// Links the shared library only: every movement instantiation and setup must
// be usable from the public headers alone. A missing exported instantiation
// fails the link of this test.
#include <gtest/gtest.h>

#include <cstdint>

#include "tarnvex/tarnvex.h"

namespace {

template <class T>
struct NullListener : TVex_MoveUpdateListener<T> {
  void onInputReceived(TVex_BitStream&, std::uint32_t, std::uint32_t) override {}
  void onInputSent(TVex_BitStream*) override {}
  void onCorrectionReceived(T*, float*, float*, std::uint32_t) override {}
};

// Runs one instantiation through both constructor forms and then through a base pointer. setup is
// declared before borrowed, so it still exists when borrowed is destroyed.
template <class T, int N>
void oneReplicator() {
  typedef TVex_Replicate_Movement<T, N> R;
  TVex_RSetupMovement<T> setup(16, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  setup.setErrorThreshold(2.0f);
  // The setup's flags are 0, so Duplicate allocates a second object that is ours to delete; a
  // setup flagged as shared would return itself.
  TVex_ReplicatorSetup* copy = setup.Duplicate();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(static_cast<TVex_RSetupMovement<T>*>(copy)->getErrorThreshold(), 2.0f);
  delete copy;

  R borrowed(&setup);
  R owned(12, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  for (R* r : {&borrowed, &owned}) {
    ASSERT_TRUE(r->getFlags() & TVEX_REPLICATOR_INITIALIZED);
    NullListener<T> listener;
    r->setUpdateListener(&listener);
    r->setTimeScale(0.5f);
    float vel[N];
    // Distinct non-zero values expose mixed-up elements. With the scale 0.5 a velocity of 3 is
    // held as 1.5 and reads back as exactly 3, since halving it loses nothing in binary.
    for (int i = 0; i < N; ++i) vel[i] = float(i + 1);
    T pos[N] = {};
    r->overrideState(pos, vel, nullptr, 0);
    float out[N];
    r->getVelocity(out);
    for (int i = 0; i < N; ++i) EXPECT_EQ(out[i], vel[i]) << N;
    r->onConnectionAdded(3, eTVex_RoleProxy);
    r->onConnectionRemoved(3, eTVex_RoleProxy);
    r->getSplinePoint(0.5f, pos);
    EXPECT_EQ(r->peekData(), nullptr);
    // The listener ends with this pass of the loop while the replicator lives on, so its pointer
    // is taken back first.
    r->setUpdateListener(nullptr);
  }
  // The dynamic type is known across the library boundary.
  TVex_Replicator* base = new R(16, 0, 0, 0, -1, -1);
  EXPECT_NE(dynamic_cast<TVex_ReplicatorAdvanced*>(base), nullptr);
  EXPECT_NE(dynamic_cast<R*>(base), nullptr);
  delete base;
}

}  // namespace

TEST(SharedMovement, AllMovementInstantiationsAreExported) {
  TarnVex library;
  oneReplicator<float, 1>();
  oneReplicator<float, 2>();
  oneReplicator<float, 3>();
  oneReplicator<std::int32_t, 1>();
  oneReplicator<std::int32_t, 2>();
  oneReplicator<std::int32_t, 3>();
  oneReplicator<std::uint32_t, 1>();
  oneReplicator<std::uint32_t, 2>();
  oneReplicator<std::uint32_t, 3>();
}
