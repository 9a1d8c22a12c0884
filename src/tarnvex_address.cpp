#include "tarnvex/tarnvex_address.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarnvex_core.h"
#include "tarnvex_mutex.h"
#include "tarnvex_platform.h"
#include "tarnvex_string.h"
#include "tarnvex_thread.h"
#include "tarnvex_tls.h"

TVEX_DEFINE_ALLOCATORS(TVex_Address)

namespace {

// Interval at which a synchronous resolution looks at the result.
constexpr std::uint32_t kResolvePollMs = 5;
constexpr int kTextBufferSize = 256;  // TlsData::address_buffer

}  // namespace

class TVex_Address_Private;

// One lookup, shared by the address and its resolver thread. A host-name
// lookup can block for seconds and a thread cannot be stopped safely, so the
// address never waits for it and never kills it: it clears owner and drops
// its reference, and the thread, which only ever touches this record, frees
// it when it is done.
struct ResolveJob {
  std::atomic<int> refs{2};  // the address and the thread
  // Set by the thread once it has its pointer to this record; after that the
  // thread no longer reads the address object.
  std::atomic<bool> taken{false};
  Mutex mutex;  // guards owner and the result written through it
  TVex_Address_Private* owner = nullptr;
  STRING host;

  static void release(ResolveJob* job) {
    if (job->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) tvexDelete(job);
  }
};

class TVex_Address_Private : public ThreadBase {
 public:
  explicit TVex_Address_Private(TVex_Address* address)
      : m_address(address), m_resolveState(TVex_Address::kResolveNotTried), m_job(nullptr) {}

  ~TVex_Address_Private() override { abandonJob(); }

  // Detaches the current lookup: its result no longer lands here.
  void abandonJob() {
    ResolveJob* job = m_job;
    if (!job) return;
    // The thread reads m_job once at its start; wait for that (a matter of
    // scheduling, not of the lookup) before m_job changes or this object
    // goes away.
    while (!job->taken.load(std::memory_order_acquire) && isRunning()) tvex_platform::sleepMs(1);
    bool threadHasIt = job->taken.load(std::memory_order_acquire);
    m_job = nullptr;
    job->mutex.lock();
    job->owner = nullptr;
    job->mutex.unlock();
    kill();
    if (!threadHasIt) ResolveJob::release(job);  // the body never ran
    ResolveJob::release(job);
  }

  int state() const { return m_resolveState.load(std::memory_order_acquire); }

  // Outlives this part, which it deletes first.
  TVex_Address* m_address;
  STRING m_hostname;
  std::atomic<int> m_resolveState;
  ResolveJob* m_job;  // the lookup whose result lands here, or null

 protected:
  std::int32_t run() override {
    ResolveJob* job = m_job;
    job->taken.store(true, std::memory_order_release);
    // From here on this object may be destroyed: only the job is used.
    std::uint32_t ip = 0;
    bool found = tvex_platform::resolveIPv4(job->host.getText(), &ip);
    job->mutex.lock();
    if (TVex_Address_Private* owner = job->owner) {
      if (found) owner->m_address->m_ip.store(ip, std::memory_order_relaxed);
      owner->m_resolveState.store(found ? TVex_Address::kResolveDone : TVex_Address::kResolveFailed,
                                  std::memory_order_release);
    }
    job->mutex.unlock();
    if (found) {
      logMessage("TVex_Address: resolved hostname '%s' to %d.%d.%d.%d", job->host.getText(),
                 static_cast<int>(ip >> 24), static_cast<int>((ip >> 16) & 0xFF),
                 static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
    } else {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_Address: failed to resolve hostname: '%s'", job->host.getText());
    }
    ResolveJob::release(job);
    return 0;
  }
};

namespace {

// Host texts this long are never dotted IPv4: they take the host-name path.
constexpr std::size_t kDottedTextMax = 64;

int byteOf(std::uint32_t ip, int i) { return static_cast<int>((ip >> (24 - 8 * i)) & 0xFF); }

char* textBuffer() {
  TlsData* tls = getTlsData();
  return tls ? tls->address_buffer : nullptr;
}

// atoi's reading of a port, without its undefined overflow: saturated to
// 32 bits, then cut to 16 ("70000" gives 4464, "-1" gives 65535).
std::uint16_t parsePort(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
}

}  // namespace

TVex_Address::TVex_Address()
    : m_ip(0),
      m_port(0),
      m_type(eTVex_AddressIPNoTransport),
      m_controlID(0),
      m_resolvePending(false),
      m_named(false),
      m_private(nullptr) {}

TVex_Address::TVex_Address(const TVex_Address& other) : TVex_Address() { *this = other; }

TVex_Address::~TVex_Address() {
  tvexDelete(m_private);
  m_private = nullptr;
}

TVex_Address_Private* TVex_Address::hostPart() {
  if (!m_private) {
    m_private = tvexNew<TVex_Address_Private>(this);
    if (!m_private) fatalError("TVex_Address(): ouf of memory");
  }
  return m_private;
}

void TVex_Address::setAddress(eTVex_AddressType type, std::uint8_t controlID, const char* text) {
  if (m_private) {
    m_private->abandonJob();
    m_private->m_resolveState.store(kResolveNotTried, std::memory_order_relaxed);
  }
  m_type = type;
  m_controlID = controlID;
  m_resolvePending = false;
  if (!text) text = "";
  const char* colon = std::strchr(text, ':');
  std::size_t hostLength = colon ? std::size_t(colon - text) : std::strlen(text);
  if (colon && colon[1]) m_port = parsePort(colon + 1);
  m_named = hostLength > 0;

  // A dotted address needs no host part; one already made keeps the text.
  char dotted[kDottedTextMax];
  std::uint32_t ip = 0;
  if (!m_private && hostLength < sizeof(dotted)) {
    std::memcpy(dotted, text, hostLength);
    dotted[hostLength] = 0;
    if (tvex_platform::parseIPv4(dotted, &ip)) {
      m_ip.store(ip, std::memory_order_relaxed);
      return;
    }
  }
  TVex_Address_Private* p = hostPart();
  p->m_hostname.assign(text, int(hostLength) + 1);
  if (tvex_platform::parseIPv4(p->m_hostname.getText(), &ip)) {
    m_ip.store(ip, std::memory_order_relaxed);
  } else {
    // Also 255.255.255.255, which the parser cannot tell from its error:
    // the resolver then turns it into the right value.
    m_resolvePending = true;
    m_ip.store(0, std::memory_order_relaxed);
  }
}

bool TVex_Address::operator==(const TVex_Address& other) const {
  if (m_type != other.m_type || m_controlID != other.m_controlID) return false;
  switch (m_type) {
    case eTVex_AddressLocal:
      return m_port == other.m_port;
    case eTVex_AddressIPNoTransport:
    case eTVex_AddressUDP:
      return getIP() == other.getIP() && m_port == other.m_port;
    case eTVex_AddressAny:
      return true;
    default:
      return false;
  }
}

TVex_Address& TVex_Address::operator=(const TVex_Address& other) {
  if (this == &other) return *this;
  m_ip.store(other.getIP(), std::memory_order_relaxed);
  m_controlID = other.m_controlID;
  m_port = other.m_port;
  m_type = other.m_type;
  m_resolvePending = other.m_resolvePending;
  m_named = other.m_named;
  // The host name travels only where there is one to carry.
  if (other.m_private) {
    hostPart()->m_hostname = other.m_private->m_hostname;
  } else if (m_private) {
    m_private->m_hostname = "";
  }
  return *this;
}

std::uint32_t TVex_Address::computeHashKey(std::uint32_t m) const {
  TVEX_ASSERT(m > 0);
  switch (m_type) {
    case eTVex_AddressLocal:
      return m_port % m;
    case eTVex_AddressIPNoTransport:
    case eTVex_AddressUDP:
      return static_cast<std::uint32_t>(m_port + getIP()) % m;
    default:
      return 0;
  }
}

const char* TVex_Address::toString() const {
  char* buf = textBuffer();
  if (!buf) return nullptr;
  int port = m_port;
  if (m_type == eTVex_AddressLocal) {
    std::snprintf(buf, kTextBufferSize, "[local]::%d", port);
  } else if (m_type == eTVex_AddressUDP) {
    if (m_resolvePending && m_private && m_private->state() != kResolveDone) {
      std::snprintf(buf, kTextBufferSize, "[udp]:%s:%d", m_private->m_hostname.getText(), port);
    } else {
      std::uint32_t ip = getIP();
      std::snprintf(buf, kTextBufferSize, "[udp]:%d.%d.%d.%d:%d", byteOf(ip, 0), byteOf(ip, 1), byteOf(ip, 2),
                    byteOf(ip, 3), port);
    }
  } else {
    std::snprintf(buf, kTextBufferSize, "invalid address");
  }
  return buf;
}

const char* TVex_Address::getAddressIP() const {
  char* buf = textBuffer();
  if (!buf) return nullptr;
  std::uint32_t ip = getIP();
  std::snprintf(buf, kTextBufferSize, "%d.%d.%d.%d:%d", byteOf(ip, 0), byteOf(ip, 1), byteOf(ip, 2), byteOf(ip, 3),
                static_cast<int>(m_port));
  return buf;
}

const char* TVex_Address::getAddressHostname() const {
  if (!m_resolvePending || !m_private) return nullptr;
  char* buf = textBuffer();
  if (!buf) return nullptr;
  std::snprintf(buf, kTextBufferSize, "%s:%d", m_private->m_hostname.getText(), static_cast<int>(m_port));
  return buf;
}

std::uint32_t TVex_Address::getIP() const { return m_ip.load(std::memory_order_relaxed); }

std::uint8_t TVex_Address::getIP(std::uint8_t i) const {
  return i > 3 ? 0 : static_cast<std::uint8_t>(byteOf(getIP(), i));
}

std::uint16_t TVex_Address::getPort() const { return m_port; }
eTVex_AddressType TVex_Address::getType() const { return m_type; }
std::uint8_t TVex_Address::getControlID() const { return m_controlID; }

void TVex_Address::setIP(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  m_ip.store((std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d,
             std::memory_order_relaxed);
  if (m_private) m_private->m_hostname = "";
  m_resolvePending = false;
  m_named = false;
}

void TVex_Address::setPort(std::uint16_t port) { m_port = port; }
void TVex_Address::setControlID(std::uint8_t controlID) { m_controlID = controlID; }
void TVex_Address::setType(eTVex_AddressType type) { m_type = type; }

bool TVex_Address::resolveHostname(bool async, std::uint32_t timeoutMs) {
  if (m_private && m_private->state() == kResolveInProgress) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Address::resolveHostname(): already in progress");
    return false;
  }
  if (!m_resolvePending || !m_private) {
    // A dotted text given to setAddress is the IP's own dotted form.
    char dotted[16] = "";
    std::uint32_t ip = getIP();
    if (m_private) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_Address::resolveHostname(): nothing to resolve: %s",
                      m_private->m_hostname.getText());
      return false;
    }
    if (m_named) {
      std::snprintf(dotted, sizeof(dotted), "%d.%d.%d.%d", byteOf(ip, 0), byteOf(ip, 1), byteOf(ip, 2), byteOf(ip, 3));
    }
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Address::resolveHostname(): nothing to resolve: %s", dotted);
    return false;
  }
  TVex_Address_Private* p = m_private;
  // A finished lookup's thread may still be on its way out.
  p->abandonJob();
  ResolveJob* job = tvexNew<ResolveJob>();
  bool ready = job && job->mutex.init() == 0;
  if (ready) {
    job->host = p->m_hostname;  // a failed copy leaves it shorter
    ready = job->host.getLength() == p->m_hostname.getLength();
  }
  if (!ready) {
    tvexDelete(job);
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Address::resolveHostname(): out of memory");
    return false;
  }
  job->owner = p;
  p->m_job = job;
  // In progress from here, not from when the thread begins: a second call
  // cannot start a second thread.
  p->m_resolveState.store(kResolveInProgress, std::memory_order_release);
  if (p->start() != 0) {
    p->m_job = nullptr;
    tvexDelete(job);
    p->m_resolveState.store(kResolveFailed, std::memory_order_release);
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Address::resolveHostname(): could not start the resolver thread");
    return false;
  }
  if (async) return true;
  std::uint32_t t0 = TarnVex::getTime();
  while (p->state() == kResolveInProgress && std::uint32_t(TarnVex::getTime() - t0) < timeoutMs) {
    tvex_platform::sleepMs(kResolvePollMs);
  }
  return p->state() == kResolveDone;
}

int TVex_Address::checkHostname() const { return m_private ? m_private->state() : kResolveNotTried; }
