// Movement replicators end to end through real controls: an authority
// server, an owner client whose inputs move its object and a proxy client
// that watches it, over the local socket and over UDP on 127.0.0.1, every
// control sending with 100 ms of simulated lag and 5% simulated loss.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tarnvex_replication_helpers.h"

namespace {

typedef TVex_Replicate_Movement<float, 2> Move2;

constexpr std::uint8_t kMoveRules =
    TVEX_RULE_AUTHORITY_TO_PROXY | TVEX_RULE_AUTHORITY_TO_OWNER | TVEX_RULE_OWNER_TO_AUTHORITY;
constexpr std::uint8_t kBits = 23;
constexpr float kThreshold = 25.0f;  // the setup's default
constexpr std::uint32_t kLagMs = 100;
constexpr float kLoss = 0.05f;
constexpr std::uint32_t kInputMs = 50;  // the owner's input rate
// Units per ms: 100 units per second along x, 50 along y.
constexpr double kVx = 0.1;
constexpr double kVy = 0.05;
constexpr float kTeleportBy = 300.0f;

struct Vec {
  double x = 0, y = 0;
};

double dist(Vec a, Vec b) { return std::hypot(a.x - b.x, a.y - b.y); }

// One moving object on one control.
struct Mover : TVex_MoveUpdateListener<float> {
  Mover() {
    node.beginReplicationSetup(1);
    rep = new Move2(kBits, 0, kMoveRules, 0, -1, -1);
    node.addReplicator(rep, true);
    node.endReplicationSetup();
    rep->setUpdateListener(this);
  }

  // Authority: each input once, integrated in the owner's time so that both
  // sides follow the same motion.
  void onInputReceived(TVex_BitStream& s, std::uint32_t time, std::uint32_t) override {
    Vec v;
    v.x = s.getFloat(kBits);
    v.y = s.getFloat(kBits);
    if (applied && static_cast<std::int32_t>(time - lastInputTime) <= 0) return;
    double gap = applied ? double(time - lastInputTime) : 0.0;
    inputPos.x += vel.x * gap;
    inputPos.y += vel.y * gap;
    vel = v;
    lastInputTime = time;
    applied = true;
    setState(inputPos);
  }
  void onInputSent(TVex_BitStream*) override {}
  // Owner: the authority's state at the input it took last, then the inputs
  // it has not taken replayed on top. History times are the replicator's
  // own clock, so only their differences are used.
  void onCorrectionReceived(float* p, float*, float*, std::uint32_t) override {
    ++corrections;
    Vec at{p[0], p[1]};
    std::uint32_t time = 0, t0 = 0;
    void* cursor = nullptr;
    bool any = false;
    Vec v;
    while (TVex_BitStream* in = rep->getNextInputHistoryEntry(&time, &cursor)) {
      Vec next;
      next.x = in->getFloat(kBits);
      next.y = in->getFloat(kBits);
      if (any) {
        at.x += v.x * double(time - t0);
        at.y += v.y * double(time - t0);
      }
      any = true;
      t0 = time;
      v = next;
    }
    // The closing call gives the replicator's time now: the prediction is
    // taken to now.
    if (any) {
      at.x += v.x * double(time - t0);
      at.y += v.y * double(time - t0);
    }
    inputTime = TarnVex::getTime();
    pos = at;
  }

  // Authority: the state holds from now on.
  void setState(Vec p) {
    pos = p;
    stateAt = TarnVex::getTime();
    const float fp[2] = {float(p.x), float(p.y)};
    const float fv[2] = {float(vel.x), float(vel.y)};
    rep->updateState(fp, fv, nullptr);
  }
  // Authority: where the object is now.
  Vec now() const {
    double since = double(std::uint32_t(TarnVex::getTime() - stateAt));
    return Vec{pos.x + vel.x * since, pos.y + vel.y * since};
  }
  Vec shown() {
    float out[2];
    rep->getExtrapolatedPosition(0, out);
    return Vec{out[0], out[1]};
  }

  TVex_Node node;
  Move2* rep = nullptr;
  Vec pos, vel;  // authority: at stateAt (owner: its prediction at inputTime)
  std::uint32_t stateAt = 0;
  // Authority: the object at the last input's time.
  Vec inputPos;
  std::uint32_t lastInputTime = 0;
  bool applied = false;
  // Owner.
  std::uint32_t inputTime = 0;
  int corrections = 0;
};

class MoveControl : public GameControl {
 public:
  explicit MoveControl(std::string name) : GameControl(std::move(name)) {}
  void onNodeDynamic(std::uint32_t, std::uint32_t classId, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {
    movers.emplace_back(new Mover());
    movers.back()->node.registerNodeDynamic(classId, this);
  }
  void drainMovers() {
    for (auto& m : movers) {
      while (m->node.checkEventWaiting()) m->node.getNextEvent(nullptr, nullptr, nullptr, nullptr);
    }
  }
  std::vector<std::unique_ptr<Mover>> movers;
};

class MovementE2E : public Replication {
 protected:
  RecordingControl* makeControl(const std::string& name) override { return new MoveControl(name); }
  MoveControl* ctl(RecordingControl* c) { return static_cast<MoveControl*>(c); }

  void TearDown() override {
    // Nodes go before their controls.
    if (m_server) ctl(m_server.get())->movers.clear();
    if (m_client) ctl(m_client.get())->movers.clear();
    for (auto& c : m_extraClients) ctl(c.get())->movers.clear();
    Replication::TearDown();
  }

  void setUpGame(int slot) {
    start(slot);
    ASSERT_FALSE(HasFatalFailure());
    proxyCtl = ctl(addClient("proxy", false));
    for (MoveControl* c : {ctl(m_server.get()), ctl(m_client.get()), proxyCtl}) c->TVex_registerClass("Mover", 0);
    connect(client(), &ownerCid, &ownerSid);
    ASSERT_FALSE(HasFatalFailure());
    connect(proxyCtl, &proxyCid, &proxySid);
    ASSERT_FALSE(HasFatalFailure());
    MoveControl* s = ctl(m_server.get());
    s->movers.emplace_back(new Mover());
    authority = s->movers.back().get();
    ASSERT_TRUE(authority->node.registerNodeDynamic(s->TVex_getClassID("Mover"), s));
    authority->node.setOwner(ownerSid, true);
    authority->setState(Vec{});
    ASSERT_TRUE(enter(client(), ownerCid, 1, TVEX_TARN_GRANTED));
    ASSERT_TRUE(enter(proxyCtl, proxyCid, 1, TVEX_TARN_GRANTED));
    ASSERT_TRUE(run([&] { return ctl(m_client.get())->movers.size() == 1 && proxyCtl->movers.size() == 1; }));
    owner = ctl(m_client.get())->movers[0].get();
    proxy = proxyCtl->movers[0].get();
    ASSERT_EQ(owner->node.getRole(), eTVex_RoleOwner);
    ASSERT_EQ(proxy->node.getRole(), eTVex_RoleProxy);
    for (MoveControl* c : {ctl(m_server.get()), ctl(m_client.get()), proxyCtl}) {
      c->TVex_simulateLag(0, kLagMs);
      c->TVex_simulateLoss(0, kLoss);
    }
  }

  // One frame: every main loop, then the owner's input when it is due.
  void frame() {
    tick();
    for (MoveControl* c : {ctl(m_server.get()), ctl(m_client.get()), proxyCtl}) c->drainMovers();
    std::uint32_t now = TarnVex::getTime();
    if (std::int32_t(now - nextInput) >= 0) {
      double gap = double(now - owner->inputTime);
      owner->pos.x += owner->vel.x * gap;
      owner->pos.y += owner->vel.y * gap;
      owner->vel = wish;
      owner->inputTime = now;
      TVex_BitStream* in = new TVex_BitStream(8);
      in->addFloat(float(wish.x), kBits);
      in->addFloat(float(wish.y), kBits);
      const float p[2] = {float(owner->pos.x), float(owner->pos.y)};
      owner->rep->updateInput(p, in);
      nextInput = now + kInputMs;
    }
  }
  // The owner's prediction now.
  Vec ownerNow() const {
    double since = double(std::uint32_t(TarnVex::getTime() - owner->inputTime));
    return Vec{owner->pos.x + owner->vel.x * since, owner->pos.y + owner->vel.y * since};
  }

  MoveControl* proxyCtl = nullptr;
  std::uint32_t ownerCid = 0, ownerSid = 0, proxyCid = 0, proxySid = 0;
  Mover* authority = nullptr;
  Mover* owner = nullptr;
  Mover* proxy = nullptr;
  Vec wish;
  std::uint32_t nextInput = 0;
};
INSTANTIATE_TEST_SUITE_P(Transports, MovementE2E, ::testing::Values(Transport::Local, Transport::Udp),
                         transportName);

TEST_P(MovementE2E, ProxyFollowsTheAuthorityDelayedAndTheOwnerConverges) {
  setUpGame(transport() == Transport::Local ? 1400 : 1401);
  ASSERT_FALSE(HasFatalFailure());
  seedSimulation(transport() == Transport::Local ? 1515u : 1516u);
  const std::uint32_t start = TarnVex::getTime();
  auto since = [&] { return std::uint32_t(TarnVex::getTime() - start); };
  wish = Vec{kVx, kVy};

  struct Sample {
    std::uint32_t t;
    Vec truth, shown;
  };
  std::vector<Sample> samples;
  const std::uint32_t kTeleportAt = 3000, kStopAt = 5000, kEnd = 6000;
  bool teleported = false;
  while (since() < kEnd) {
    if (!teleported && since() >= kTeleportAt) {
      teleported = true;
      // The pad moves the object; the owner's inputs go on from there.
      Vec p = authority->now();
      p.x += kTeleportBy;
      authority->inputPos.x += kTeleportBy;
      authority->setState(p);
    }
    if (since() >= kStopAt) wish = Vec{};
    frame();
    samples.push_back(Sample{since(), authority->now(), proxy->shown()});
  }
  ASSERT_TRUE(teleported);

  // The latency as the proxy's link measures it: half its round trip.
  const TVex_ConnStats& st = proxyCtl->TVex_getConnectionStats(proxyCid);
  const double latency = st.averagePing / 2.0;
  std::printf("proxy link: average ping %u ms, %u packets per second received\n", unsigned(st.averagePing),
              unsigned(st.packetsReceivedPerSecond));
  EXPECT_GE(latency, double(kLagMs));
  EXPECT_LE(latency, double(kLagMs) + 4.0 * m_stepMs);

  // The authority's path at time t (samples are one step apart).
  auto truthAt = [&](double t) {
    Vec best = samples.front().truth;
    for (const Sample& s : samples) {
      if (double(s.t) > t) break;
      best = s.truth;
    }
    return best;
  };

  // Bounds from the setup: the authority lets a proxy's picture drift up to
  // the threshold before it sends; the proxy's display clock runs behind the
  // last packet by at most a packet interval, and packets (two a loss
  // apart) come at least every 100 ms; the steps quantise every time by one
  // step on each side.
  const double speed = std::hypot(kVx, kVy);
  const double slackMs = 2.0 * kInputMs + 2.0 * m_stepMs;
  const double bound = kThreshold + speed * slackMs;
  // A pop: a frame step the motion and the display clock's catch-up cannot
  // explain (more than the object covers in the slack).
  const double popStep = speed * (m_stepMs + slackMs);
  double worst = 0;
  int pops = 0;
  std::uint32_t worstAt = 0;
  bool sawTeleport = false;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    // Settling first; the teleport gets its curve and the lag to show up.
    if (s.t < 1000) continue;
    bool afterTeleport = s.t >= kTeleportAt && s.t < kTeleportAt + 1000;
    // The teleport is the one jump allowed (the proxy bridges it with its
    // curve); the error check resumes once it is shown.
    if (afterTeleport) {
      sawTeleport = sawTeleport || dist(s.shown, truthAt(double(kTeleportAt) - latency)) > kTeleportBy / 2;
      continue;
    }
    double step = dist(s.shown, samples[i - 1].shown);
    if (step > popStep) {
      ++pops;
      std::printf("pop at %u ms: %.2f\n", s.t, step);
    }
    double e = dist(s.shown, truthAt(double(s.t) - latency));
    if (e > worst) {
      worst = e;
      worstAt = s.t;
    }
  }
  std::printf("largest proxy error %.2f at %u ms (bound %.2f), owner corrections %d\n", worst, worstAt, bound,
              owner->corrections);
  EXPECT_LE(worst, bound);
  EXPECT_EQ(pops, 0);
  EXPECT_TRUE(sawTeleport);
  // The teleport is the one disagreement: the owner was corrected, and now
  // that both stand still it is where the authority is (the authority
  // corrects beyond the threshold only).
  EXPECT_GE(owner->corrections, 1);
  Vec a = authority->now(), o = ownerNow();
  std::printf("owner (%.2f, %.2f) authority (%.2f, %.2f)\n", o.x, o.y, a.x, a.y);
  EXPECT_LE(dist(a, o), kThreshold);
  EXPECT_LE(dist(proxy->shown(), a), kThreshold);
}

}  // namespace
