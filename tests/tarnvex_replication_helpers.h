// Helpers of the replication tests: a game object with one replicator of
// every kind, a control that plays server or client (classes, level
// decisions, node callbacks, node events recorded as text), and a fixture
// that steps the main loops and drains every node's events.
#ifndef TARNVEX_REPLICATION_HELPERS_H
#define TARNVEX_REPLICATION_HELPERS_H

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "tarnvex/tarnvex.h"
#include "tarnvex_connection.h"
#include "tarnvex_control_private.h"
#include "tarnvex_node_private.h"
#include "tarnvex_packet.h"

constexpr std::uint8_t kBothWays = TVEX_RULE_AUTHORITY_TO_PROXY | TVEX_RULE_AUTHORITY_TO_OWNER;

// Slots of a GameObject's table: a test may widen it (on both sides) past
// the slots whose sent sets fit a word.
inline std::uint16_t g_gameObjectSlots = 5;

// A replicated object: 32-bit health, a float position, a flag and a name
// from the authority, and an input that its owner sends.
struct GameObject {
  // Delays on the health item change nothing on the wire.
  explicit GameObject(std::string label = "", std::int16_t hpMinDelay = -1, std::int16_t hpMaxDelay = -1)
      : label(std::move(label)) {
    node.beginReplicationSetup(g_gameObjectSlots);
    node.addReplicationInt(&hp, 32, true, 0, kBothWays, hpMinDelay, hpMaxDelay);
    node.addReplicationFloat(&x, 23, 0, kBothWays, -1, -1);
    node.addReplicationBool(&alive, 0, kBothWays, -1, -1);
    node.addReplicationString(name, sizeof(name), 0, kBothWays, -1, -1);
    node.addReplicationInt(&input, 8, false, 0, TVEX_RULE_OWNER_TO_AUTHORITY, -1, -1);
    node.endReplicationSetup();
  }
  std::string state() const {
    return std::to_string(hp) + "/" + std::to_string(x) + "/" + (alive ? "1" : "0") + "/" + name;
  }
  void set(std::int32_t h, float px, bool a, const char* n) {
    hp = h;
    x = px;
    alive = a;
    std::strncpy(name, n, sizeof(name) - 1);
  }

  std::string label;
  std::int32_t hp = 0;
  float x = 0;
  bool alive = false;
  char name[16] = "";
  std::int32_t input = 0;
  TVex_Node node;
  std::vector<std::string> events;  // "kind cid [payload bits]"
};

inline std::uint32_t privateLocalId(TVex_Node* node) { return TVex_Node_Private::of(node)->local_id; }

// Server or client of the replication tests.
class GameControl : public RecordingControl {
 public:
  explicit GameControl(std::string name) : RecordingControl(std::move(name)) {}

  // Registers the classes in this order; returns their ids.
  std::vector<std::uint32_t> registerClasses(const std::vector<std::string>& names, std::uint32_t flags = 0) {
    std::vector<std::uint32_t> ids;
    for (const std::string& n : names) ids.push_back(TVex_registerClass(n.c_str(), flags));
    return ids;
  }

  GameObject* add(const std::string& label) {
    objects.emplace_back(new GameObject(label));
    return objects.back().get();
  }
  GameObject* find(const std::string& label) {
    for (auto& o : objects) {
      if (o->label == label) return o.get();
    }
    return nullptr;
  }
  GameObject* byNetworkId(std::uint32_t id) {
    for (auto& o : objects) {
      if (o->node.getNetworkID() == id && o->node.getControl()) return o.get();
    }
    return nullptr;
  }
  void destroy(GameObject* o) {
    for (auto it = objects.begin(); it != objects.end(); ++it) {
      if (it->get() == o) {
        objects.erase(it);
        return;
      }
    }
  }

  // Level decisions; default: accept.
  std::function<bool(std::uint32_t id, std::uint8_t level, TVex_BitStream* reply)> tarnHandler;
  // Called for every sync request event; default: answer success at once.
  std::function<void(GameObject* o, std::uint32_t cid)> syncHandler;
  // What onNodeDynamic registers: "ok", "none" or "wrongclass".
  std::string dynamicMode = "ok";
  // Proxies created by the callbacks that are dropped when their node is removed.
  bool deleteRemoved = true;

  bool onTarnRequest(std::uint32_t id, std::uint8_t level, TVex_BitStream* reply) override {
    events.push_back("tarnrequest " + std::to_string(id) + " " + std::to_string(level));
    return tarnHandler ? tarnHandler(id, level, reply) : true;
  }
  void onTarnResult(std::uint32_t id, int result, std::uint8_t level, TVex_BitStream* reason) override {
    events.push_back("tarnresult " + std::to_string(id) + " " + std::to_string(result) + " " + std::to_string(level) +
                     " [" + remainingBits(reason) + "]");
  }
  void onNodeDynamic(std::uint32_t id, std::uint32_t classId, TVex_BitStream* data, eTVex_NodeRole role,
                     std::uint32_t networkId) override {
    events.push_back("dynamic " + std::to_string(id) + " " + std::to_string(classId) + " " + std::to_string(role) +
                     " " + std::to_string(networkId) + (data ? " [" + remainingBits(data) + "]" : " null"));
    if (dynamicMode == "none") return;
    GameObject* o = add("dyn" + std::to_string(networkId));
    o->node.registerNodeDynamic(dynamicMode == "wrongclass" ? classId + 1 : classId, this);
  }
  void onNodeTag(std::uint32_t id, std::uint32_t classId, TVex_BitStream* data, eTVex_NodeRole role,
                 std::uint32_t tag) override {
    events.push_back("tag " + std::to_string(id) + " " + std::to_string(classId) + " " + std::to_string(role) + " " +
                     std::to_string(tag) + (data ? " [" + remainingBits(data) + "]" : " null"));
    GameObject* o = add("tag" + std::to_string(tag));
    o->node.registerNodeByTag(classId, tag, eTVex_RoleProxy, this);
  }

  // The application's node event loop.
  void drainEvents() {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      GameObject* o = objects[i].get();
      bool removed = false;
      while (o->node.checkEventWaiting()) {
        eTVex_Event kind;
        std::uint32_t cid = 0;
        TVex_BitStream* data = o->node.getNextEvent(&kind, nullptr, &cid, nullptr);
        o->events.push_back(std::to_string(kind) + " " + std::to_string(cid) +
                            (data ? " [" + remainingBits(data) + "]" : ""));
        if (kind == eTVex_EventSyncRequest) {
          events.push_back("sync " + o->label);
          if (syncHandler) {
            syncHandler(o, cid);
          } else {
            o->node.setSyncResult(cid, true, nullptr);
          }
        }
        if (kind == eTVex_EventRemoved) {
          events.push_back("removed " + o->label);
          removed = true;
        }
      }
      if (removed && deleteRemoved && o->node.getRole() != eTVex_RoleAuthority) {
        objects.erase(objects.begin() + static_cast<std::ptrdiff_t>(i));
        --i;
      }
    }
  }

  TVex_Connection* connection(std::uint32_t id) { return TVex_Control_Private::of(this)->findConnection(id); }

  std::vector<std::unique_ptr<GameObject>> objects;
};

class Replication : public TwoControls {
 protected:
  RecordingControl* makeControl(const std::string& name) override { return new GameControl(name); }
  GameControl* server() { return static_cast<GameControl*>(m_server.get()); }
  GameControl* client() { return static_cast<GameControl*>(m_client.get()); }

  void TearDown() override {
    if (HasFailure()) {
      // The library's last words help more than the assertion alone.
      std::vector<std::string> lines = testLogLines();
      std::size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
      for (std::size_t i = from; i < lines.size(); ++i) std::fprintf(stderr, "log: %s\n", lines[i].c_str());
      if (m_server) {
        for (const std::string& e : m_server->events) std::fprintf(stderr, "server: %s\n", e.c_str());
      }
      if (m_client) {
        for (const std::string& e : m_client->events) std::fprintf(stderr, "client: %s\n", e.c_str());
      }
    }
    // Nodes go before their controls.
    if (m_server) server()->objects.clear();
    if (m_client) client()->objects.clear();
    for (auto& c : m_extraClients) static_cast<GameControl*>(c.get())->objects.clear();
    TwoControls::TearDown();
  }

  // One step of every main loop, then every control's node events.
  void tick() {
    step();
    std::vector<GameControl*> all{server(), client()};
    for (auto& c : m_extraClients) all.push_back(static_cast<GameControl*>(c.get()));
    for (GameControl* c : all) {
      if (!c) continue;
      c->TVex_processReplicators(m_stepMs);
      c->drainEvents();
    }
  }
  bool run(const std::function<bool()>& done, int maxSteps = 3000) {
    for (int i = 0; i < maxSteps; ++i) {
      if (done()) return true;
      tick();
    }
    return done();
  }
  void run(int steps) {
    for (int i = 0; i < steps; ++i) tick();
  }

  // Connects the fixture's client; its connection id on both sides.
  void connect(GameControl* c, std::uint32_t* clientSide, std::uint32_t* serverSide) {
    std::size_t before = server()->events.size();
    *clientSide = c->TVex_Connect(serverAddress(), nullptr);
    ASSERT_NE(*clientSide, 0u);
    ASSERT_TRUE(run([&] { return c->count("result " + std::to_string(*clientSide) + " 0") == 1; }));
    *serverSide = 0;
    for (std::size_t i = before; i < server()->events.size(); ++i) {
      if (server()->events[i].compare(0, 8, "request ") == 0) *serverSide = std::stoul(server()->events[i].substr(8));
    }
    ASSERT_TRUE(run([&] { return server()->count("spawned " + std::to_string(*serverSide)) == 1; }));
  }
  // Asks for a level and waits for the client's result line.
  bool enter(GameControl* c, std::uint32_t id, std::uint8_t level, int result) {
    if (!c->TVex_requestTarnMode(id, level)) return false;
    std::string prefix = "tarnresult " + std::to_string(id) + " " + std::to_string(result) + " ";
    int before = c->count(prefix);
    return run([&] { return c->count(prefix) > before; });
  }
};

#endif
