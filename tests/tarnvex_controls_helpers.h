// A library object and any number of controls whose main loops a test pumps
// under the clock seam, for the group, bandwidth and discovery tests. UDP
// tests pass their own ports (each test its own).
#ifndef TARNVEX_CONTROLS_HELPERS_H
#define TARNVEX_CONTROLS_HELPERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "tarnvex/tarnvex.h"
#include "tarnvex_core.h"

// Records the discovery callbacks too; a request is answered when
// discoverHandler says so (default: no answer).
class DiscoveringControl : public RecordingControl {
 public:
  explicit DiscoveringControl(const std::string& name) : RecordingControl(name) {}

  std::function<bool(TVex_BitStream* request, TVex_BitStream* reply)> discoverHandler;

  struct Request {
    TVex_Address from;
    std::string bits;
  };
  struct Found {
    TVex_Address responder;
    std::string bits;
  };
  std::vector<Request> requests;
  std::vector<Found> found;

  bool onDiscoverRequest(const TVex_Address* sender, TVex_BitStream* request, TVex_BitStream* reply) override {
    requests.push_back({*sender, remainingBits(request)});
    return discoverHandler ? discoverHandler(request, reply) : false;
  }
  void onDiscovered(const TVex_Address* responder, TVex_BitStream* reply) override {
    found.push_back({*responder, remainingBits(reply)});
  }
};

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testLogClear();
    tvexSetTimeOffsetForTesting(0);
    m_lib.reset(new TarnVex(testLogCapture));
    m_lib->setLogLevel(2);
    ASSERT_TRUE(m_lib->Init());
  }
  void TearDown() override {
    m_controls.clear();
    m_lib.reset();
    tvexHoldTimeForTesting(false);
    tvexSetTimeOffsetForTesting(0);
  }

  // A control the fixture keeps; its sockets are the test's to open.
  DiscoveringControl* add(const std::string& name) {
    m_controls.emplace_back(new DiscoveringControl(name));
    return m_controls.back().get();
  }

  // Every control's input, then every control's output; then the clock
  // moves on by m_stepMs (the reader thread gets a moment for UDP).
  void step() {
    for (auto& c : m_controls) c->TVex_processInput(eTVex_NoBlock);
    for (auto& c : m_controls) c->TVex_processOutput();
    TarnVex::Sleep(1);
    advance(m_held ? 0 : m_stepMs);
  }
  bool pumpUntil(const std::function<bool()>& done, int maxSteps = 1000) {
    for (int i = 0; i < maxSteps; ++i) {
      if (done()) return true;
      step();
    }
    return done();
  }
  void pump(int steps) {
    for (int i = 0; i < steps; ++i) step();
  }
  void advance(std::uint32_t ms) {
    m_offset += ms;
    tvexSetTimeOffsetForTesting(m_offset);
  }
  // From here on the library clock moves only by advance(): not with real
  // time, not by steps, not while a step works. A check within one second
  // holds however slow the run.
  void holdClock() {
    m_held = true;
    tvexHoldTimeForTesting(true);
  }

  static TVex_Address udpAddress(std::uint16_t port) {
    TVex_Address a;
    a.setAddress(eTVex_AddressUDP, 0, ("127.0.0.1:" + std::to_string(port)).c_str());
    return a;
  }
  static TVex_Address localAddress(std::uint16_t port) {
    TVex_Address a;
    a.setAddress(eTVex_AddressLocal, 0, (":" + std::to_string(port)).c_str());
    return a;
  }

  // Connects client to the server at address; true once both sides are up.
  bool connect(DiscoveringControl* client, DiscoveringControl* server, const TVex_Address& address,
               std::uint32_t* clientId = nullptr, std::uint32_t* serverId = nullptr) {
    std::size_t spawnedBefore = std::size_t(server->count("spawned "));
    std::uint32_t id = client->TVex_Connect(address, nullptr);
    if (id == 0) return false;
    std::string accepted = "result " + std::to_string(id) + " 0 []";
    bool ok = pumpUntil([&] { return client->has(accepted) && std::size_t(server->count("spawned ")) > spawnedBefore; });
    if (clientId) *clientId = id;
    if (serverId && ok) {
      // The newest spawned connection on the server.
      for (const std::string& e : server->events) {
        if (e.compare(0, 8, "spawned ") == 0) *serverId = std::uint32_t(std::stoul(e.substr(8)));
      }
    }
    return ok;
  }

  std::unique_ptr<TarnVex> m_lib;
  std::vector<std::unique_ptr<DiscoveringControl>> m_controls;
  std::uint32_t m_stepMs = 10;
  std::uint32_t m_offset = 0;
  bool m_held = false;
};

#endif
