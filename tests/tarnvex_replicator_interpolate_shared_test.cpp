#include <gtest/gtest.h>

#include <cstdint>
#include <typeinfo>

#include "tarnvex/tarnvex.h"

// Links the shared library only: every interpolating instantiation and setup
// must be usable from an application's own code.
namespace {

template <class T, int SIZE>
int exercise() {
  typedef TVex_Interpolate<T, SIZE> R;
  typedef typename R::E E;
  TVex_RSetupInterpolate<E> setup(16, 0, TVEX_RULE_AUTHORITY_TO_PROXY, E(100), 0, -1, -1, 0.5f);
  E values[SIZE] = {};
  R* sender = new R(values, &setup);
  sender->setValue(std::uint8_t(SIZE - 1), E(40));
  TVex_BitStream wire(0);
  sender->packData(&wire);

  E local[SIZE] = {};
  R receiver(local, 16, 0, TVEX_RULE_AUTHORITY_TO_PROXY, E(100), nullptr, 0, -1, -1, 0.5f);
  receiver.unpackData(&wire, true, 0);  // first update: taken at once
  receiver.setRecVal(std::uint8_t(SIZE - 1), E(0));
  receiver.Process(eTVex_RoleProxy, 0);

  // The receiver owns its setup, which a copy would share: copy the sender.
  TVex_Replicator* copy = sender->Duplicate(nullptr);
  bool sameClass = copy && typeid(*copy) == typeid(R);
  delete copy;
  TVex_ReplicatorSetup* setupCopy = setup.Duplicate();
  bool setupOk = setupCopy && dynamic_cast<TVex_RSetupInterpolate<E>*>(setupCopy);
  delete setupCopy;
  delete sender;

  bool ok = receiver.getFlags() == (0x0D | TVEX_REPLICATOR_RECEIVED) && receiver.getSize() == SIZE &&
            receiver.getValue(std::uint8_t(SIZE - 1)) == E(20) && sameClass && setupOk;
  return ok ? 1 : 0;
}

TEST(InterpolateShared, AllInstantiationsLinkAndWork) {
  int passed = 0;
#define TVEX_EXERCISE(T, SIZE) passed += exercise<T, SIZE>();
  TVEX_NUMERIC_FOR_ALL(TVEX_EXERCISE)
#undef TVEX_EXERCISE
  EXPECT_EQ(passed, 72);
}

}  // namespace
