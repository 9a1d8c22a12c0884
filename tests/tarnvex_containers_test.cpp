/*
 * Checks the LIST, DEQUE and ARRAY containers against expected contents and, for LIST and DEQUE,
 * against standard containers that mirror them through long seeded random runs. ListModel applies
 * an operation to a LIST<int> and to its own record of values, nodes and cursor, and check() then
 * compares the two. The DEQUE run keeps a std::deque next to the queue and compares every element
 * after each step. The CountedMemory tests let their containers go out of scope before they expect
 * TestMemory::liveBlocks to be zero. Misuse that must end the process is run as death tests with
 * the exact message expected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iostream>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tarnvex_array.h"
#include "tarnvex_deque.h"
#include "tarnvex_list.h"
#include "tarnvex_test_helpers.h"

namespace {

using IntList = LIST<int>;
using Node = IntList::Node;

// Mirrors a LIST<int>: the values with their nodes, in order, and where the
// cursor must be. Every operation runs on both, then check() compares the
// whole structure without moving the cursor.
class ListModel {
 public:
  using Entry = std::pair<int, Node*>;

  // The cursor is expected to move only when the list was empty, to the new node. Emptiness is
  // read before the entry is pushed, or the test could not tell the first append from later ones.
  Node* append(int v) {
    Node* n = list.append(v);
    if (model.empty()) cursor = n;
    model.push_back({v, n});
    return n;
  }

  Node* prepend(int v) {
    Node* n = list.prepend(v);
    if (model.empty()) cursor = n;
    model.push_front({v, n});
    return n;
  }

  // ref may be any pointer when the list is empty: it must be ignored.
  Node* insertAfter(Node* ref, int v) {
    Node* n = list.insertAfter(ref, v);
    if (model.empty()) {
      model.push_back({v, n});
      cursor = n;
    } else {
      // std::list inserts in front of the given iterator, so the position one past ref puts the
      // entry behind it. If ref is the last entry, that position is end() and the entry is
      // appended.
      model.insert(std::next(at(ref)), {v, n});
      // In a list with elements the cursor must land on the reference node, not on the new one;
      // insertBefore() has the same rule.
      cursor = ref;
    }
    return n;
  }

  Node* insertBefore(Node* ref, int v) {
    Node* n = list.insertBefore(ref, v);
    if (model.empty()) {
      model.push_back({v, n});
      cursor = n;
    } else {
      model.insert(at(ref), {v, n});
      cursor = ref;
    }
    return n;
  }

  // The expected result, the node that followed the removed one or null at the end, is taken from
  // the model before the entry is erased. After list.remove() the old pointer is not read again.
  Node* remove(Node* node) {
    auto it = at(node);
    auto following = std::next(it);
    Node* expected = following == model.end() ? nullptr : following->second;
    model.erase(it);
    // Removing the node under the cursor leaves no current node; removing another one leaves the
    // cursor where it was.
    if (cursor == node) cursor = nullptr;
    Node* got = list.remove(node);
    EXPECT_EQ(got, expected);
    return got;
  }

  Node* removeValue(int v) {
    for (const Entry& e : model) {
      // Returning at once matters, because remove() erases the entry that e refers to and the loop
      // could not go on from it.
      if (e.first == v) return remove(e.second);
    }
    EXPECT_EQ(list.removeValue(v), nullptr);
    return nullptr;
  }

  // Moves the cursor as well as reading the end of the list, and an empty list sets it to null.
  // last() mirrors this at the other end.
  Node* first() {
    cursor = model.empty() ? nullptr : model.front().second;
    Node* got = list.first();
    EXPECT_EQ(got, cursor);
    return got;
  }

  Node* last() {
    cursor = model.empty() ? nullptr : model.back().second;
    Node* got = list.last();
    EXPECT_EQ(got, cursor);
    return got;
  }

  void clear() {
    list.clear();
    model.clear();
    cursor = nullptr;
  }

  // Walks from the front, so the cost grows with i. The index must be below the model's size,
  // because the result is dereferenced.
  Node* nodeAt(std::size_t i) const { return std::next(model.begin(), static_cast<long>(i))->second; }

  // Links both ways, ends, values, count, cursor; find() walks from the
  // real first node and must find the first occurrence of every value.
  void check() const {
    // A failed ASSERT leaves only check(), not the test that called it. The count comes first so
    // that the walk below compares lists of equal length.
    ASSERT_EQ(list.getCount(), static_cast<int>(model.size()));
    // The cursor is read before the find() calls below, so that a difference seen at the end can
    // be blamed on find().
    EXPECT_EQ(list.getCurrent(), cursor);
    Node* prev = nullptr;
    for (const Entry& e : model) {
      ASSERT_NE(e.second, nullptr);
      EXPECT_EQ(e.second->getData(), e.first);
      EXPECT_EQ(e.second->prev, prev);
      if (prev) {
        EXPECT_EQ(prev->next, e.second);
      }
      prev = e.second;
    }
    // After the loop prev is the last node, whose next must be null. With an empty model prev is
    // still null and there is nothing to look at.
    if (prev) {
      EXPECT_EQ(prev->next, nullptr);
    }
    for (auto it = model.begin(); it != model.end(); ++it) {
      bool firstOccurrence = true;
      // An entry is the first of its value when no earlier one holds it. In 5, 1, 5 the third
      // entry is skipped, since find(5) has to return the first node.
      for (auto before = model.begin(); before != it; ++before) firstOccurrence &= before->first != it->first;
      if (firstOccurrence) {
        EXPECT_EQ(list.find(it->first), it->second);
      }
    }
    // The tests store values from 0 upwards, so -1 stands for a value that is missing from the
    // list.
    EXPECT_EQ(list.find(-1), nullptr);
    EXPECT_EQ(list.getCurrent(), cursor) << "find moved the cursor";
  }

  std::vector<int> values() const {
    std::vector<int> out;
    for (const Entry& e : model) out.push_back(e.first);
    return out;
  }

  // Public so that tests can call the list past the model with operations that must change
  // nothing, and then let check() prove it.
  IntList list;
  std::list<Entry> model;
  Node* cursor = nullptr;

 private:
  // Matches by node address and not by value, since a list may hold the same value several times.
  std::list<Entry>::iterator at(Node* node) {
    for (auto it = model.begin(); it != model.end(); ++it) {
      if (it->second == node) return it;
    }
    ADD_FAILURE() << "node not in the model";
    return model.end();
  }
};

// A pointer that must never be followed: the reference given for an
// insertion into an empty list.
Node* staleNode() {
  static Node junk;
  // Both links are set again at each call and lead back to the node itself, so code that followed
  // one would stay on junk and not meet a null.
  junk.next = junk.prev = &junk;
  return &junk;
}

}  // namespace

TEST(List, EdgeCases) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a case can reach the
    // list through m alone.
    void (*run)(ListModel& m);
    std::vector<int> expected;
  } cases[] = {
      {"remove the only node",
       [](ListModel& m) {
         m.append(1);
         EXPECT_EQ(m.remove(m.nodeAt(0)), nullptr);
       },
       {}},
      {"remove the first of three",
       [](ListModel& m) {
         for (int v : {1, 2, 3}) m.append(v);
         Node* second = m.nodeAt(1);
         EXPECT_EQ(m.remove(m.nodeAt(0)), second);
       },
       {2, 3}},
      {"remove the middle", [](ListModel& m) {
         for (int v : {1, 2, 3}) m.append(v);
         m.remove(m.nodeAt(1));
       },
       {1, 3}},
      {"remove the last", [](ListModel& m) {
         for (int v : {1, 2, 3}) m.append(v);
         m.remove(m.nodeAt(2));
       },
       {1, 2}},
      {"insertAfter the last", [](ListModel& m) {
         m.append(1);
         m.append(2);
         // Inserting behind the last node must also move the list's end. If it did not, the append
         // of 4 would link behind 2 and the order 1, 2, 3, 4 would be lost.
         m.insertAfter(m.nodeAt(1), 3);
         m.append(4);
       },
       {1, 2, 3, 4}},
      {"insertBefore the first", [](ListModel& m) {
         m.append(2);
         m.append(3);
         // The same proof for the front: prepending 0 must meet the new first node 1, not the old
         // first node 2.
         m.insertBefore(m.nodeAt(0), 1);
         m.prepend(0);
       },
       {0, 1, 2, 3}},
      {"insertAfter into empty with a stale reference", [](ListModel& m) { m.insertAfter(staleNode(), 7); }, {7}},
      {"insertBefore into empty with a stale reference", [](ListModel& m) { m.insertBefore(staleNode(), 7); }, {7}},
      {"removeValue of a duplicate", [](ListModel& m) {
         for (int v : {5, 1, 5, 2}) m.append(v);
         // The node to be returned is noted before the removal shifts the positions. Of 5, 1, 5, 2
         // the first 5 goes, the node holding 1 comes back, and 1, 5, 2 remain.
         Node* following = m.nodeAt(1);
         EXPECT_EQ(m.removeValue(5), following);
       },
       {1, 5, 2}},
      {"removeValue of a missing value", [](ListModel& m) {
         m.append(1);
         m.removeValue(9);
       },
       {1}},
      {"removing the cursor node clears the cursor", [](ListModel& m) {
         for (int v : {1, 2, 3}) m.append(v);
         // Puts the cursor on the node holding 3, which is the one removed next.
         m.last();
         m.remove(m.nodeAt(2));
         EXPECT_EQ(m.list.getCurrent(), nullptr);
       },
       {1, 2}},
      {"removing another node keeps the cursor", [](ListModel& m) {
         for (int v : {1, 2, 3}) m.append(v);
         m.first();
         m.remove(m.nodeAt(2));
         EXPECT_EQ(m.list.getCurrent(), m.nodeAt(0));
       },
       {1, 2}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to failures reported from inside check(), which would otherwise look
    // alike for all cases.
    SCOPED_TRACE(c.name);
    ListModel m;
    c.run(m);
    m.check();
    EXPECT_EQ(m.values(), c.expected);
  }
}

TEST(List, NullReferenceAndNullNode) {
  ListModel m;
  m.append(1);
  m.first();
  // These calls go to the list directly, because null arguments must change nothing and the model
  // has nothing to record. check() then confirms that the node, the count and the cursor are as
  // before.
  EXPECT_EQ(m.list.insertAfter(nullptr, 2), nullptr);
  EXPECT_EQ(m.list.insertBefore(nullptr, 2), nullptr);
  EXPECT_EQ(m.list.remove(nullptr), nullptr);
  m.check();
}

TEST(List, RemovingANodeOfAnotherListIsFatal) {
  // The threadsafe style starts the test binary afresh for the child process, instead of running
  // the statement straight after a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tvexTestCaptureLog();
        IntList a;
        IntList b;
        a.append(1);
        b.append(2);
        b.append(3);
        a.remove(b.first());
      },
      ::testing::ExitedWithCode(1),
      "LOG<! ERROR: Assertion failed: LIST::remove: node is not in this list, file tarnvex_list\\.h");
}

TEST(List, RemoveWhileWalkingEmptiesTheList) {
  IntList list;
  for (int i = 0; i < 5; ++i) list.append(i);
  Node* node = list.first();
  int removed = 0;
  while (node) {
    // The walk goes on from the returned successor, since the removed node may not be read any
    // more. The removal of the fifth node returns null and ends the loop.
    node = list.remove(node);
    ++removed;
  }
  EXPECT_EQ(removed, 5);
  EXPECT_EQ(list.getCount(), 0);
  EXPECT_EQ(list.first(), nullptr);
  EXPECT_EQ(list.last(), nullptr);
  EXPECT_EQ(list.getCurrent(), nullptr);
}

TEST(List, RandomOperationsAgainstModel) {
  const std::uint32_t seed = 20240611;
  std::cout << "LIST model seed: " << seed << std::endl;
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 rng(seed);
  // A plain remainder of std::mt19937 output gives the same sequence with every standard library,
  // which the standard distributions do not promise. A printed seed therefore replays the run.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  ListModel m;
  std::size_t longest = 0;
  for (int step = 0; step < 5000; ++step) {
    int v = static_cast<int>(pick(8));  // few values, so duplicates are common
    bool empty = m.model.empty();
    Node* ref = empty ? staleNode() : m.nodeAt(pick(m.model.size()));
    // An empty list draws from the first six cases, which need no existing node. Otherwise 4 of 11
    // cases insert and 4 remove, but removeValue may find nothing, so the list tends to grow.
    switch (pick(empty ? 6 : 11)) {
      case 0: m.append(v); break;
      case 1: m.prepend(v); break;
      case 2: m.insertAfter(ref, v); break;
      case 3: m.insertBefore(ref, v); break;
      case 4: m.first(); break;
      case 5: m.last(); break;
      case 6:
      case 7: m.remove(ref); break;
      case 8: m.removeValue(v); break;
      case 9: m.removeValue(v); break;
      case 10:
        // A clear comes about once in 440 steps, 1 in 11 times 1 in 40, which leaves room for long
        // lists in between.
        if (pick(40) == 0) m.clear();
        break;
    }
    m.check();
    longest = std::max(longest, m.model.size());
    // Stops at the first failure, because every later step would work on a list and a model that
    // have already parted.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "first failure at step " << step << " (seed " << seed << ")";
      return;
    }
  }
  EXPECT_GE(longest, 20u) << "the sequence never built a long list";
}

TEST_F(CountedMemory, ListFailedAllocationLeavesListUnchanged) {
  {
    // The inner scope destroys the list before the live blocks are counted below.
    ListModel m;
    m.append(1);
    m.append(2);
    m.first();
    TestMemory::failAllocations = true;
    // The four calls bypass the model, since a failed insertion must leave values, links and
    // cursor alone. Failing is switched off again before check() compares them.
    EXPECT_EQ(m.list.append(3), nullptr);
    EXPECT_EQ(m.list.prepend(3), nullptr);
    EXPECT_EQ(m.list.insertAfter(m.nodeAt(1), 3), nullptr);
    EXPECT_EQ(m.list.insertBefore(m.nodeAt(1), 3), nullptr);
    TestMemory::failAllocations = false;
    m.check();
  }
  EXPECT_EQ(TestMemory::liveBlocks, 0);
}

namespace {

// Counts constructions and destructions and remembers the destruction order.
struct Tracked {
  static inline int alive = 0;
  static inline std::vector<int> destroyed;
  // The id is the number of objects alive just before, so three elements built from zero get 0, 1
  // and 2.
  Tracked() : id(alive++) {}
  // Without a copy constructor a container has to build its elements in place; it may assign to
  // them afterwards.
  Tracked(const Tracked&) = delete;
  // The id is not copied, so the destruction record still tells the objects apart after a fill has
  // given them equal values.
  Tracked& operator=(const Tracked& other) {
    value = other.value;
    return *this;
  }
  ~Tracked() {
    destroyed.push_back(id);
    --alive;
  }
  int id;
  int value = 5;  // a class element starts constructed, not zeroed over
};

}  // namespace

TEST_F(CountedMemory, DequeRandomOperationsAgainstModel) {
  const std::uint32_t seed = 20270102;
  std::cout << "DEQUE model seed: " << seed << std::endl;
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 rng(seed);
  struct Wide {
    std::uint32_t id;
    std::uint8_t pad[60];
  };
  std::deque<std::uint32_t> model;
  std::size_t longest = 0;
  // Advances after a successful push alone, so each stored element has an id of its own and a
  // misplaced one shows up.
  std::uint32_t next = 1;
  {
    DEQUE<Wide> queue;
    for (int step = 0; step < 20000; ++step) {
      // Growing and draining phases, so that the ring wraps at every size.
      const bool filling = (step / 500) % 2 == 0;
      const std::uint32_t r = rng() % 10;
      // While filling, 6 of 10 draws push, 2 pop the front and 1 pops the back. While draining, 3
      // push, 5 pop the front and 1 pops the back. The last draw clears the queue once in 50.
      if (r < (filling ? 6u : 3u)) {
        // A failed growth leaves the queue as it was.
        TestMemory::failAllocations = rng() % 16 == 0;
        Wide w{};
        w.id = next;
        // Marks the last byte of the element with the low byte of the id, so that 300 is stored as
        // 44. An element copied only in part would fail the comparison below.
        w.pad[59] = std::uint8_t(next);
        Wide* added = queue.pushBack(w);
        TestMemory::failAllocations = false;
        // The result decides, not the flag: a push that needs no growth may succeed even while
        // allocations fail.
        if (added) {
          ASSERT_EQ(added->id, next);
          model.push_back(next++);
        } else {
          ASSERT_EQ(std::size_t(queue.getCount()), model.size()) << "step " << step;
        }
      } else if (r < 8) {
        // The queue is popped even when it is empty and must then do nothing. The model needs the
        // guard, because popping an empty std::deque is undefined.
        queue.popFront();
        if (!model.empty()) model.pop_front();
      } else if (r < 9) {
        queue.popBack();
        if (!model.empty()) model.pop_back();
      } else if (rng() % 50 == 0) {
        queue.clear();
        model.clear();
      }
      ASSERT_EQ(std::size_t(queue.getCount()), model.size()) << "step " << step;
      for (std::size_t i = 0; i < model.size(); ++i) {
        const Wide& w = queue.at(std::int32_t(i));
        ASSERT_EQ(w.id, model[i]) << "step " << step << " index " << i << " (seed " << seed << ")";
        ASSERT_EQ(w.pad[59], std::uint8_t(model[i]));
      }
      if (!model.empty()) {
        ASSERT_EQ(queue.back().id, model.back());
      }
      longest = std::max(longest, model.size());
    }
  }
  EXPECT_GE(longest, 100u) << "the sequence never built a long queue";
  // The block goes with the queue.
  EXPECT_EQ(TestMemory::liveBlocks, 0);
}

TEST(Array, SetSizeDiscardsAndZeroes) {
  ARRAY<std::uint32_t> a(4, false);
  EXPECT_EQ(a.getSize(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], 0u);
  a.fill(0xDEADBEEFu);
  a[2] = 7;
  EXPECT_EQ(a[1], 0xDEADBEEFu);
  EXPECT_EQ(a[2], 7u);
  // A new size starts from zeroes and keeps nothing, so index 2, which held 7, must read 0 as
  // well.
  a.setSize(6, false);
  EXPECT_EQ(a.getSize(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], 0u) << i;

  // With the second argument true the test makes no claim about the first contents and reads an
  // element only after the fill.
  ARRAY<std::uint8_t> noclear(3, true);
  noclear.fill(9);
  EXPECT_EQ(noclear[2], 9);

  ARRAY<int> unset;
  EXPECT_EQ(unset.getSize(), 0);
  unset.fill(1);  // nothing to fill
}

TEST(Array, ClassElementsAreConstructedAndDestroyed) {
  Tracked::destroyed.clear();
  {
    ARRAY<Tracked> a(3, false);
    EXPECT_EQ(Tracked::alive, 3);
    EXPECT_EQ(a[1].value, 5);
    Tracked source;
    source.value = 11;
    a.fill(source);
    EXPECT_EQ(a[2].value, 11);
    // Forgets earlier destructions, so the record below holds just those made by setSize().
    Tracked::destroyed.clear();
    a.setSize(2, true);
    EXPECT_EQ(Tracked::destroyed, (std::vector<int>{2, 1, 0}));  // last first
    // The elements are new objects with their starting value 5, even with the second argument
    // true; the 11 from the fill is gone.
    EXPECT_EQ(a[0].value, 5);
  }
  EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(CountedMemory, ArrayOfListsFreesItsLists) {
  {
    ARRAY<LIST<int>> buckets(4, false);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(buckets[i].getCount(), 0);
      // Bucket i gets i + 1 values, so the four buckets own 1 + 2 + 3 + 4 = 10 nodes, which
      // setSize() must free along with the lists.
      for (int j = 0; j <= i; ++j) buckets[i].append(j);
    }
    EXPECT_EQ(buckets[3].getCount(), 4);
    buckets.setSize(2, false);
    EXPECT_EQ(buckets[1].getCount(), 0);
    buckets[1].append(1);
  }
  EXPECT_EQ(TestMemory::liveBlocks, 0);
}

class ArrayFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(ArrayFatal, EndsProcessWithExactLine) { expectFatalLine(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Misuse, ArrayFatal,
    ::testing::Values(
        FatalCase{"sizeZero", [] { ARRAY<int> a(0, false); },
                       "! ERROR: !ERROR: ARRAY::setSize(0): invalid size"},
        FatalCase{"sizeNegative",
                       [] {
                         ARRAY<int> a(2, false);
                         // The array is valid first, so the bad size reaches setSize() by a direct
                         // call and not through the constructor.
                         a.setSize(-3, false);
                       },
                       "! ERROR: !ERROR: ARRAY::setSize(-3): invalid size"},
        FatalCase{"indexAtSize",
                       [] {
                         ARRAY<int> a(3, false);
                         // The message gives the index and then the last valid one, so size 3
                         // reads as 3/2.
                         a[3] = 1;
                       },
                       "! ERROR: !ERROR: ARRAY::operator[]: out of boundary access at 3/2"},
        FatalCase{"indexNegative",
                       [] {
                         ARRAY<int> a(3, false);
                         a[-1] = 1;
                       },
                       "! ERROR: !ERROR: ARRAY::operator[]: out of boundary access at -1/2"},
        FatalCase{"notAllocated",
                       [] {
                         ARRAY<int> a;
                         // An array without a size has its own message and does not report a
                         // boundary error.
                         a[0] = 1;
                       },
                       "! ERROR: !ERROR: ARRAY::operator[]: array not allocated"},
        // 2^31-1 elements of 8 bytes do not fit the 32-bit byte count.
        FatalCase{"sizeOverflow", [] { ARRAY<std::uint64_t> a(2147483647, false); },
                       "! ERROR: !ERROR: ARRAY::setSize(2147483647): out of memory"},
        FatalCase{"allocationFails",
                       [] {
                         // The flag makes the replaced allocator fail, so a modest 16 elements end
                         // in the same message as a size that does not fit.
                         TestMemory::failAllocations = true;
                         TarnVex::overrideMemoryHandlers(TestMemory::alloc, TestMemory::release);
                         ARRAY<int> a(16, false);
                       },
                       "! ERROR: !ERROR: ARRAY::setSize(16): out of memory"}),
    fatalCaseName);
