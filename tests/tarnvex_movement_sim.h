// A simulated game for the movement replicators: an authority (the server),
// an owner client that moves its object by inputs and a proxy client that
// watches it, joined by links with lag and seeded loss, on a simulated clock.
//
// It stands in for the node record: an executable includes this header in
// exactly one file, which then defines every tvex_nodelink function, so the
// library's own node link is not linked in. The fake node captures what the
// replicators send.
#ifndef TARNVEX_MOVEMENT_SIM_H
#define TARNVEX_MOVEMENT_SIM_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_replicator_movement_private.h"
#include "tarnvex_replicator_nodelink.h"

struct Sent {
  bool direct;
  std::uint32_t cid;  // 0 for sendData
  eTVex_SendMode mode;
  std::uint32_t ref;
  std::uint8_t rules;
  std::unique_ptr<TVex_BitStream> data;
};

struct FakeNode {
  eTVex_NodeRole role = eTVex_RoleAuthority;
  std::uint32_t est = 0xFFFFFFFFu;
  std::vector<Sent> sent;
  TVex_Node* node() { return reinterpret_cast<TVex_Node*>(this); }
};

inline FakeNode* fakeOf(TVex_Node* n) { return reinterpret_cast<FakeNode*>(n); }

namespace tvex_nodelink {

void sendReplicatorEvent(TVex_Node* node, TVex_BitStream* data, std::uint16_t, std::uint8_t rules,
                         eTVex_SendMode mode, std::uint32_t ref) {
  fakeOf(node)->sent.push_back(Sent{false, 0, mode, ref, rules, std::unique_ptr<TVex_BitStream>(data)});
}

void sendReplicatorEventDirect(TVex_Node* node, TVex_BitStream* data, std::uint16_t, std::uint32_t cid,
                               eTVex_SendMode mode, std::uint32_t ref) {
  fakeOf(node)->sent.push_back(Sent{true, cid, mode, ref, 0, std::unique_ptr<TVex_BitStream>(data)});
}

std::uint32_t* lastUpdateSlot(TVex_Node*, std::uint32_t, std::uint16_t) { return nullptr; }

eTVex_NodeRole nodeRole(TVex_Node* node) { return fakeOf(node)->role; }

std::uint32_t estimatedTimeUntilPossibleUpdate(TVex_Node* node) { return fakeOf(node)->est; }

}  // namespace tvex_nodelink

// The tests' way into a replicator's private record.
struct TVex_MovementAccess {
  template <class T, int S>
  static TVex_Replicate_Movement_Private<T, S>* priv(TVex_Replicate_Movement<T, S>& r) {
    return r.m_priv;
  }
};

namespace movesim {

enum class Path { Constant, Circle, StopsAndReversals, Teleport };

inline const char* pathName(Path p) {
  switch (p) {
    case Path::Constant:
      return "constant velocity";
    case Path::Circle:
      return "circle r=100";
    case Path::StopsAndReversals:
      return "stops and reversals";
    case Path::Teleport:
      return "teleport";
  }
  return "?";
}

struct Config {
  Path path = Path::Constant;
  std::uint32_t seed = 1;
  std::uint32_t lagMs = 100;     // one way, each direction
  double loss = 0.05;            // per packet, each direction
  std::uint32_t frameMs = 16;
  bool jitterFrames = false;     // frames of 10 to 30 ms instead
  std::uint32_t packetMs = 50;   // each link sends 20 packets per second
  std::uint32_t durationMs = 60000;
  std::uint32_t teleportAt = 20000;  // Path::Teleport: the authority moves the object
  float teleportBy = 300.0f;
};

struct Report {
  double rms = 0, p95 = 0, max = 0;  // display against the authority's path now
  double bestDelay = 0;              // ms: the fixed delay that fits best
  double lagRms = 0, lagP95 = 0, lagMax = 0;  // against the path delayed by it
  int pops = 0;                      // frame steps well beyond the object's own
  double bitsPerSecondToProxy = 0;
  double bitsPerSecondFromOwner = 0;
  int corrections = 0;
  std::uint32_t lastCorrectionAt = 0;  // ms, 0 for none
  double correctionsPerSecond = 0;
  std::size_t largestInputUpdateBits = 0;
};

typedef TVex_Replicate_Movement<float, 2> Move2;
typedef TVex_Replicate_Movement_Private<float, 2> Priv2;

struct Vec {
  double x = 0, y = 0;
};

// The owner's wish at time t, units per ms.
inline Vec wish(Path p, std::uint32_t t) {
  const double speed = 0.1;
  switch (p) {
    case Path::Constant:
    case Path::Teleport:
      return Vec{speed, 0.05};
    case Path::Circle: {
      const double r = 100.0, w = speed / r;
      return Vec{-speed * std::sin(w * t), speed * std::cos(w * t)};
    }
    case Path::StopsAndReversals: {
      // Segments of 0.5 to 2 s: forward, stop, back, sideways.
      static const Vec legs[] = {{speed, 0}, {0, 0}, {-speed, 0}, {0, speed}, {0, 0}, {0, -speed}, {speed, speed}};
      static const std::uint32_t lengths[] = {1500, 500, 2000, 800, 700, 1200, 1000};
      std::uint32_t cycle = 0;
      for (std::uint32_t l : lengths) cycle += l;
      std::uint32_t at = t % cycle;
      for (int i = 0; i < 7; ++i) {
        if (at < lengths[i]) return legs[i];
        at -= lengths[i];
      }
      return Vec{};
    }
  }
  return Vec{};
}

struct Packet {
  std::uint32_t at;  // arrival
  bool lost;
  std::vector<Sent> events;
};

// One direction of one link.
struct Link {
  std::deque<Packet> inFlight;
  std::deque<std::uint32_t> arrivals;  // of the last second, for the receiver's estimate
  std::uint32_t lastArrival = 0;
  std::uint64_t bits = 0;
  std::uint32_t lastUpdate = 0;  // the sender's last-update time for its replicator
};

class Sim;

// The authority applies each input once, in the owner's time, so both sides
// integrate the same motion.
struct AuthorityListener : TVex_MoveUpdateListener<float> {
  Sim* sim = nullptr;
  void onInputReceived(TVex_BitStream& s, std::uint32_t time, std::uint32_t) override;
  void onInputSent(TVex_BitStream*) override {}
  void onCorrectionReceived(float*, float*, float*, std::uint32_t) override {}
};

// The owner takes a correction over and replays what the authority has not
// taken yet.
struct OwnerListener : TVex_MoveUpdateListener<float> {
  Sim* sim = nullptr;
  void onInputReceived(TVex_BitStream&, std::uint32_t, std::uint32_t) override {}
  void onInputSent(TVex_BitStream*) override {}
  void onCorrectionReceived(float* pos, float* vel, float* acc, std::uint32_t) override;
};

class Sim {
 public:
  explicit Sim(const Config& c)
      : m_cfg(c),
        m_rng(c.seed),
        m_authority(23, 0, kRules, 0, -1, -1),
        m_owner(23, 0, kRules, 0, -1, -1),
        m_proxy(23, 0, kRules, 0, -1, -1) {
    m_an.role = eTVex_RoleAuthority;
    m_on.role = eTVex_RoleOwner;
    m_pn.role = eTVex_RoleProxy;
    m_authority.setNode(m_an.node());
    m_owner.setNode(m_on.node());
    m_proxy.setNode(m_pn.node());
    m_al.sim = this;
    m_ol.sim = this;
    m_authority.setUpdateListener(&m_al);
    m_owner.setUpdateListener(&m_ol);
    // Server side: link 1 to the owner, 2 to the proxy. Clients: link 1 to the server.
    m_authority.onConnectionAdded(1, eTVex_RoleOwner);
    m_authority.onConnectionAdded(2, eTVex_RoleProxy);
    m_owner.onConnectionAdded(1, eTVex_RoleAuthority);
    m_proxy.onConnectionAdded(1, eTVex_RoleAuthority);
    const float zero[2] = {0, 0};
    m_authority.updateState(zero, zero, zero);
  }

  Report run() {
    std::vector<double> shownX, shownY, trueX, trueY;
    std::uint32_t t = 0;
    std::uint32_t nextInput = 0;
    std::uniform_int_distribution<std::uint32_t> jitter(10, 30);
    while (t < m_cfg.durationMs) {
      std::uint32_t dt = m_cfg.jitterFrames ? jitter(m_rng) : m_cfg.frameMs;
      t += dt;
      m_now = t;
      deliverAll();
      // Authority: its own motion between inputs, and the teleport pad.
      if (m_cfg.path == Path::Teleport && !m_teleported && t >= m_cfg.teleportAt) {
        m_teleported = true;
        m_teleportFrame = shownX.size();
        teleport();
      }
      setEstimates();
      m_authority.Process(eTVex_RoleAuthority, dt);
      m_owner.Process(eTVex_RoleOwner, dt);
      m_proxy.Process(eTVex_RoleProxy, dt);
      m_ownerTime += dt;
      if (t >= nextInput) {
        newOwnerInput();
        nextInput = t + m_cfg.packetMs;
      }
      sendPackets(t, dt);
      // What each side shows now.
      float shown[2];
      m_proxy.getExtrapolatedPosition(0, shown);
      shownX.push_back(shown[0]);
      shownY.push_back(shown[1]);
      double since = double(t - m_appliedAt);
      trueX.push_back(m_apos.x + m_avel.x * since);
      trueY.push_back(m_apos.y + m_avel.y * since);
      m_frameTimes.push_back(t);
      m_splinets.push_back(TVex_MovementAccess::priv(m_proxy)->m_splinet);
    }
    return measure(shownX, shownY, trueX, trueY);
  }

  // Authority listener: one input of the owner.
  void applyInput(TVex_BitStream& s, std::uint32_t time) {
    Vec v;
    v.x = s.getFloat(23);
    v.y = s.getFloat(23);
    if (m_applied && static_cast<std::int32_t>(time - m_lastInputTime) <= 0) return;  // already applied
    double gap = m_applied ? double(time - m_lastInputTime) : 0.0;
    // The path so far in the owner's time, then the new velocity.
    m_inputPos.x += m_avel.x * gap;
    m_inputPos.y += m_avel.y * gap;
    m_apos = m_inputPos;
    m_avel = v;
    m_lastInputTime = time;
    m_applied = true;
    pushAuthorityState();
  }

  // Owner listener: the authority's state at the input it took last.
  void correct(const float* pos) {
    ++m_corrections;
    m_lastCorrectionAt = m_now;
    Vec p{pos[0], pos[1]};
    std::uint32_t time = 0;
    void* cursor = nullptr;
    bool any = false;
    std::uint32_t t0 = 0;
    Vec v;
    while (TVex_BitStream* in = m_owner.getNextInputHistoryEntry(&time, &cursor)) {
      Vec next;
      next.x = in->getFloat(23);
      next.y = in->getFloat(23);
      if (any) {
        p.x += v.x * double(time - t0);
        p.y += v.y * double(time - t0);
      }
      any = true;
      t0 = time;
      v = next;
    }
    if (any) {
      p.x += v.x * double(m_ownerInputTime - t0);
      p.y += v.y * double(m_ownerInputTime - t0);
    }
    m_opos = p;
  }

 private:
  static constexpr std::uint8_t kRules =
      TVEX_RULE_AUTHORITY_TO_PROXY | TVEX_RULE_AUTHORITY_TO_OWNER | TVEX_RULE_OWNER_TO_AUTHORITY;

  void pushAuthorityState() {
    m_appliedAt = m_now;
    const float pos[2] = {float(m_apos.x), float(m_apos.y)};
    const float vel[2] = {float(m_avel.x), float(m_avel.y)};
    m_authority.updateState(pos, vel, nullptr);
  }

  // The object jumps where it is now; the inputs go on from there.
  void teleport() {
    double since = double(m_now - m_appliedAt);
    m_apos.x += m_avel.x * since + m_cfg.teleportBy;
    m_apos.y += m_avel.y * since;
    m_inputPos.x += m_cfg.teleportBy;
    pushAuthorityState();
  }

  void newOwnerInput() {
    Vec v = wish(m_cfg.path, m_now);
    double gap = double(m_ownerTime - m_ownerInputTime);
    m_opos.x += m_ovel.x * gap;
    m_opos.y += m_ovel.y * gap;
    m_ovel = v;
    m_ownerInputTime = m_ownerTime;
    TVex_BitStream* in = new TVex_BitStream(8);
    in->addFloat(float(v.x), 23);
    in->addFloat(float(v.y), 23);
    const float pos[2] = {float(m_opos.x), float(m_opos.y)};
    m_owner.updateInput(pos, in);
  }

  std::uint32_t estimate(Link& from) {
    while (!from.arrivals.empty() && m_now - from.arrivals.front() >= 1000) from.arrivals.pop_front();
    if (from.arrivals.empty()) return 0xFFFFFFFFu;
    std::int32_t t = static_cast<std::int32_t>(1000 / from.arrivals.size()) -
                     static_cast<std::int32_t>(m_now - from.lastArrival);
    return t < 0 ? 0u : static_cast<std::uint32_t>(t);
  }

  void setEstimates() {
    m_an.est = estimate(m_ownerToServer);
    m_on.est = estimate(m_serverToOwner);
    m_pn.est = estimate(m_serverToProxy);
  }

  void queue(Link& link, std::vector<Sent> events) {
    Packet p;
    p.at = m_now + m_cfg.lagMs;
    p.lost = std::bernoulli_distribution(m_cfg.loss)(m_rng);
    for (Sent& e : events) link.bits += e.data->getBitCount();
    p.events = std::move(events);
    link.inFlight.push_back(std::move(p));
  }

  // Events of the authority for one link.
  std::vector<Sent> takeFor(FakeNode& n, std::uint32_t cid) {
    std::vector<Sent> out, keep;
    for (Sent& e : n.sent) (e.direct && e.cid != cid ? keep : out).push_back(std::move(e));
    n.sent.swap(keep);
    return out;
  }

  void sendPackets(std::uint32_t t, std::uint32_t dt) {
    // Each link sends when its 50 ms slot passes, at its own phase.
    auto due = [&](std::uint32_t phase) { return (t + phase) / m_cfg.packetMs != (t + phase - dt) / m_cfg.packetMs; };
    if (due(0)) {
      m_owner.onPreSendData(1, eTVex_RoleAuthority, &m_ownerToServer.lastUpdate);
      std::vector<Sent> ev = takeFor(m_on, 0);
      for (Sent& e : ev) m_largestInput = std::max<std::size_t>(m_largestInput, e.data->getBitCount());
      queue(m_ownerToServer, std::move(ev));
    }
    if (due(17)) {
      m_authority.onPreSendData(1, eTVex_RoleOwner, &m_serverToOwner.lastUpdate);
      queue(m_serverToOwner, takeFor(m_an, 1));
    }
    if (due(33)) {
      m_authority.onPreSendData(2, eTVex_RoleProxy, &m_serverToProxy.lastUpdate);
      queue(m_serverToProxy, takeFor(m_an, 2));
    }
  }

  struct Outcome {
    std::uint32_t at;
    Move2* sender;
    std::uint32_t cid;
    bool lost;
    Sent event;
  };

  void deliver(Link& link, Move2& to, eTVex_NodeRole fromRole, Move2& from, std::uint32_t senderCid) {
    while (!link.inFlight.empty() && link.inFlight.front().at <= m_now) {
      Packet p = std::move(link.inFlight.front());
      link.inFlight.pop_front();
      if (!p.lost) {
        link.arrivals.push_back(m_now);
        link.lastArrival = m_now;
        to.onPacketReceived(1);
        for (Sent& e : p.events) {
          e.data->setReadState(BitStreamState{0, 0});
          to.onDataReceived(1, fromRole, *e.data, true, m_now - m_cfg.lagMs);
        }
      }
      // The sender learns the outcome of its notified events one lag later.
      for (Sent& e : p.events)
        if (e.mode == eTVex_UnreliableNotify)
          m_outcomes.push_back(Outcome{m_now + m_cfg.lagMs, &from, senderCid, p.lost, std::move(e)});
    }
  }

  void deliverAll() {
    deliver(m_ownerToServer, m_authority, eTVex_RoleOwner, m_owner, 1);
    deliver(m_serverToOwner, m_owner, eTVex_RoleAuthority, m_authority, 1);
    deliver(m_serverToProxy, m_proxy, eTVex_RoleAuthority, m_authority, 2);
    std::vector<Outcome> later;
    for (Outcome& o : m_outcomes) {
      if (o.at > m_now) {
        later.push_back(std::move(o));
        continue;
      }
      o.event.data->setReadState(BitStreamState{0, 0});
      if (o.lost) {
        o.sender->onDataLost(o.cid, o.event.ref, o.event.data.get());
      } else {
        o.sender->onDataAcked(o.cid, o.event.ref, o.event.data.get());
      }
    }
    m_outcomes.swap(later);
  }

  static double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
  }

  Report measure(const std::vector<double>& sx, const std::vector<double>& sy, const std::vector<double>& tx,
                 const std::vector<double>& ty) {
    Report r;
    // Settling: the first two seconds are left out.
    std::size_t from = 0;
    while (from < m_frameTimes.size() && m_frameTimes[from] < 2000) ++from;
    auto skip = [&](std::size_t i) {
      // A teleport is allowed its second of catching up.
      return m_teleported && i >= m_teleportFrame && m_frameTimes[i] < m_frameTimes[m_teleportFrame] + 1000;
    };
    std::vector<double> e;
    for (std::size_t i = from; i < sx.size(); ++i)
      if (!skip(i)) e.push_back(std::hypot(sx[i] - tx[i], sy[i] - ty[i]));
    double sq = 0;
    for (double v : e) sq += v * v;
    r.rms = e.empty() ? 0 : std::sqrt(sq / double(e.size()));
    r.p95 = percentile(e, 0.95);
    r.max = e.empty() ? 0 : *std::max_element(e.begin(), e.end());
    // The delay that fits best, at the frame times (true path interpolated).
    auto trueAt = [&](double when, double* x, double* y) {
      auto it = std::lower_bound(m_frameTimes.begin(), m_frameTimes.end(), when);
      std::size_t j = std::size_t(it - m_frameTimes.begin());
      if (j == 0) {
        *x = tx[0];
        *y = ty[0];
        return;
      }
      if (j >= tx.size()) j = tx.size() - 1;
      double t1 = m_frameTimes[j - 1], t2 = m_frameTimes[j];
      double f = t2 > t1 ? (when - t1) / (t2 - t1) : 0;
      *x = tx[j - 1] + (tx[j] - tx[j - 1]) * f;
      *y = ty[j - 1] + (ty[j] - ty[j - 1]) * f;
    };
    double best = 1e300;
    std::vector<double> bestErr;
    for (double tau = 0; tau <= 600; tau += 5) {
      std::vector<double> el;
      double s2 = 0;
      for (std::size_t i = from; i < sx.size(); ++i) {
        if (skip(i)) continue;
        double x, y;
        trueAt(double(m_frameTimes[i]) - tau, &x, &y);
        double d = std::hypot(sx[i] - x, sy[i] - y);
        el.push_back(d);
        s2 += d * d;
      }
      if (s2 < best) {
        best = s2;
        r.bestDelay = tau;
        bestErr.swap(el);
      }
    }
    r.lagRms = bestErr.empty() ? 0 : std::sqrt(best / double(bestErr.size()));
    r.lagP95 = percentile(bestErr, 0.95);
    r.lagMax = bestErr.empty() ? 0 : *std::max_element(bestErr.begin(), bestErr.end());
    // Pops: a frame step of the display beyond three times both the largest
    // step of the true path around the time it shows (its delay back) and
    // the display's own usual step around it, plus a unit. Moving on for a
    // while after a stop is an error, not a pop.
    for (std::size_t i = from + 1; i < sx.size(); ++i) {
      if (skip(i)) continue;
      auto shownStep = [&](std::size_t k) { return std::hypot(sx[k] - sx[k - 1], sy[k] - sy[k - 1]); };
      double step = shownStep(i);
      double shows = double(m_frameTimes[i]) - r.bestDelay;
      double own = 0;
      for (std::size_t k = 1; k < tx.size(); ++k) {
        double at = double(m_frameTimes[k]);
        if (at < shows - 100.0 || at > shows + 100.0) continue;
        own = std::max(own, std::hypot(tx[k] - tx[k - 1], ty[k] - ty[k - 1]));
      }
      std::vector<double> around;
      for (std::size_t k = i > from + 4 ? i - 3 : from + 1; k <= std::min(i + 3, sx.size() - 1); ++k)
        if (k != i) around.push_back(shownStep(k));
      std::sort(around.begin(), around.end());
      double usual = around.empty() ? 0.0 : around[around.size() / 2];
      if (step > 3.0 * std::max(own, usual) + 1.0) {
        ++r.pops;
        if (std::getenv("MOVESIM_DEBUG"))
          std::printf("pop at %u: step %.2f own %.2f usual %.2f splinet %.3f\n", m_frameTimes[i], step, own, usual,
                      m_splinets[i]);
      }
    }
    double seconds = double(m_cfg.durationMs) / 1000.0;
    r.bitsPerSecondToProxy = double(m_serverToProxy.bits) / seconds;
    r.bitsPerSecondFromOwner = double(m_ownerToServer.bits) / seconds;
    r.corrections = m_corrections;
    r.lastCorrectionAt = m_lastCorrectionAt;
    r.correctionsPerSecond = double(m_corrections) / seconds;
    r.largestInputUpdateBits = m_largestInput;
    return r;
  }

  Config m_cfg;
  std::mt19937 m_rng;
  FakeNode m_an, m_on, m_pn;
  Move2 m_authority, m_owner, m_proxy;
  AuthorityListener m_al;
  OwnerListener m_ol;
  Link m_ownerToServer, m_serverToOwner, m_serverToProxy;
  std::vector<Outcome> m_outcomes;
  std::vector<std::uint32_t> m_frameTimes;
  std::vector<float> m_splinets;
  std::uint32_t m_now = 0;
  // Authority: where the object is, from the owner's inputs.
  Vec m_apos, m_avel;  // at m_appliedAt
  Vec m_inputPos;      // at the last input's time
  std::uint32_t m_appliedAt = 0;
  std::uint32_t m_lastInputTime = 0;
  bool m_applied = false;
  bool m_teleported = false;
  std::size_t m_teleportFrame = 0;
  // Owner: its own prediction.
  Vec m_opos, m_ovel;
  std::uint32_t m_ownerTime = 0;
  std::uint32_t m_ownerInputTime = 0;
  int m_corrections = 0;
  std::uint32_t m_lastCorrectionAt = 0;
  std::size_t m_largestInput = 0;
};

inline void AuthorityListener::onInputReceived(TVex_BitStream& s, std::uint32_t time, std::uint32_t) {
  sim->applyInput(s, time);
}

inline void OwnerListener::onCorrectionReceived(float* pos, float*, float*, std::uint32_t) { sim->correct(pos); }

}  // namespace movesim

#endif
