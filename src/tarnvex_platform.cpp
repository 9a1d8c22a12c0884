#include "tarnvex_platform.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Sockets section.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <new>

#include "tarnvex/tarnvex_export.h"

namespace tvex_platform {

namespace {

struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool signalled;
};

static_assert(sizeof(pthread_mutex_t) <= sizeof(MutexHandle::storage), "mutex storage too small");
static_assert(sizeof(Event) <= sizeof(EventHandle::storage), "event storage too small");
static_assert(sizeof(pthread_t) <= sizeof(std::uint64_t), "thread id too wide");

pthread_mutex_t* asMutex(MutexHandle* m) { return reinterpret_cast<pthread_mutex_t*>(m->storage); }
Event* asEvent(EventHandle* e) { return reinterpret_cast<Event*>(e->storage); }

// A mutex and a condition whose timed waits follow the monotonic clock, so a
// change of the wall clock neither shortens nor stretches them.
bool initMonotonicCondition(pthread_mutex_t* mutex, pthread_cond_t* cond) {
  if (pthread_mutex_init(mutex, nullptr) != 0) return false;
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  ok = ok && pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0;
  ok = ok && pthread_cond_init(cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!ok) pthread_mutex_destroy(mutex);
  return ok;
}

timespec deadlineAfter(std::uint32_t ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(ms / 1000u);
  t.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

}  // namespace

std::uint32_t tickMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void sleepMs(std::uint32_t ms) {
  timespec req;
  req.tv_sec = static_cast<time_t>(ms / 1000u);
  req.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

void sleepUs(std::uint32_t us) {
  timespec req;
  req.tv_sec = static_cast<time_t>(us / 1000000u);
  req.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

bool mutexCreate(MutexHandle* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  // A default mutex is neither re-entrant nor owner-checked.
  int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(new (m->storage) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0;
}

void mutexDestroy(MutexHandle* m) { pthread_mutex_destroy(asMutex(m)); }

bool mutexLock(MutexHandle* m) { return pthread_mutex_lock(asMutex(m)) == 0; }

bool mutexUnlock(MutexHandle* m) { return pthread_mutex_unlock(asMutex(m)) == 0; }

bool eventCreate(EventHandle* e) {
  Event* ev = new (e->storage) Event;
  ev->signalled = false;
  return initMonotonicCondition(&ev->mutex, &ev->cond);
}

void eventDestroy(EventHandle* e) {
  Event* ev = asEvent(e);
  pthread_cond_destroy(&ev->cond);
  pthread_mutex_destroy(&ev->mutex);
}

void eventSignal(EventHandle* e) {
  Event* ev = asEvent(e);
  pthread_mutex_lock(&ev->mutex);
  ev->signalled = true;
  pthread_cond_signal(&ev->cond);
  pthread_mutex_unlock(&ev->mutex);
}

bool eventWait(EventHandle* e, std::uint32_t timeoutMs) {
  Event* ev = asEvent(e);
  timespec deadline = deadlineAfter(timeoutMs);
  pthread_mutex_lock(&ev->mutex);
  while (!ev->signalled) {
    if (timeoutMs == kWaitForever) {
      pthread_cond_wait(&ev->cond, &ev->mutex);
      continue;
    }
    if (pthread_cond_timedwait(&ev->cond, &ev->mutex, &deadline) == ETIMEDOUT) break;
  }
  bool signalled = ev->signalled;
  ev->signalled = false;
  pthread_mutex_unlock(&ev->mutex);
  return signalled;
}

bool threadStart(ThreadHandle* t, void* (*entry)(void*), void* arg) {
  pthread_t th;
  t->valid = false;
  if (pthread_create(&th, nullptr, entry, arg) != 0) return false;
  t->id = static_cast<std::uint64_t>(th);
  t->valid = true;
  return true;
}

void threadJoin(ThreadHandle* t) {
  if (!t->valid) return;
  pthread_join(static_cast<pthread_t>(t->id), nullptr);
  t->valid = false;
}

void threadDetach(ThreadHandle* t) {
  if (!t->valid) return;
  pthread_detach(static_cast<pthread_t>(t->id));
  t->valid = false;
}

void threadRaisePriority() {
  // Lowering the nice value needs a privilege; without it the thread keeps
  // its priority. Real-time classes are never used: they can starve the game.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -1);
}

std::uint32_t threadCurrentId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

void threadYield() { sched_yield(); }

// ---------------------------------------------------------------------------
// Sockets (UDP over IPv4) and the reader thread's wake-ups.
// ---------------------------------------------------------------------------

namespace {

sockaddr_in makeAddress(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

bool setIntOption(int fd, int level, int name) {
  int one = 1;
  return setsockopt(fd, level, name, &one, sizeof(one)) == 0;
}

struct Signal {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  std::uint32_t generation;
};
static_assert(sizeof(Signal) <= sizeof(SignalHandle::storage), "signal storage too small");
Signal* asSignal(SignalHandle* s) { return reinterpret_cast<Signal*>(s->storage); }

}  // namespace

int udpOpen() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return fd >= 0 ? fd : kInvalidSocket;
}

void socketClose(int fd) {
  if (fd >= 0) close(fd);
}

bool socketSetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// SO_REUSEPORT is never set: on Linux it splits unicast datagrams between
// the sockets that share the port.
bool socketSetReuseAddress(int fd) { return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR); }

bool socketSetBroadcast(int fd) { return setIntOption(fd, SOL_SOCKET, SO_BROADCAST); }

bool socketBind(int fd, std::uint32_t ip, std::uint16_t port) {
  sockaddr_in sa = makeAddress(ip, port);
  return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
}

bool socketLocalPort(int fd, std::uint16_t* port) {
  sockaddr_in sa;
  socklen_t len = sizeof(sa);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return false;
  *port = ntohs(sa.sin_port);
  return true;
}

bool socketSendTo(int fd, const void* data, std::uint32_t length, std::uint32_t ip, std::uint16_t port) {
  sockaddr_in sa = makeAddress(ip, port);
  for (;;) {
    ssize_t n = sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (n >= 0) return static_cast<std::uint32_t>(n) == length;
    if (errno != EINTR) return false;
  }
}

namespace {

// One datagram; false when none waits or the read failed.
bool recvOne(int fd, char* buffer, std::uint32_t capacity, RecvInfo* info) {
  for (;;) {
    sockaddr_in sa;
    socklen_t salen = sizeof(sa);
    std::memset(&sa, 0, sizeof(sa));
    // MSG_TRUNC makes the result the datagram's real length, so an oversized
    // datagram is told apart from one that just fills the buffer.
    ssize_t n = recvfrom(fd, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &salen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    std::uint32_t full = static_cast<std::uint32_t>(n);
    info->fullLength = full;
    info->length = full < capacity ? full : capacity;
    info->ip = ntohl(sa.sin_addr.s_addr);
    info->port = ntohs(sa.sin_port);
    return true;
  }
}

#if defined(__linux__)
// Cleared for good when the running kernel lacks the call.
std::atomic<bool> g_haveRecvmmsg{true};
#endif

std::uint32_t readIntOption(int fd, int name) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(fd, SOL_SOCKET, name, &value, &len) != 0 || value < 0) return 0;
  return static_cast<std::uint32_t>(value);
}

void setBufferOption(int fd, int forced, int plain, std::uint32_t bytes) {
  int value = bytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(bytes);
  // The force option needs a privilege; without it the plain one is capped.
  if (forced >= 0 && setsockopt(fd, SOL_SOCKET, forced, &value, sizeof(value)) == 0) return;
  (void)setsockopt(fd, SOL_SOCKET, plain, &value, sizeof(value));
}

}  // namespace

std::int32_t socketRecvBatch(int fd, char* buffers, std::uint32_t capacity, RecvInfo* info, std::int32_t count) {
  if (count > kMaxRecvBatch) count = kMaxRecvBatch;
  if (count <= 0) return 0;
#if defined(__linux__)
  if (g_haveRecvmmsg.load(std::memory_order_relaxed)) {
    mmsghdr msgs[kMaxRecvBatch];
    iovec iov[kMaxRecvBatch];
    sockaddr_in from[kMaxRecvBatch];
    std::memset(msgs, 0, sizeof(mmsghdr) * static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
      iov[i].iov_base = buffers + static_cast<std::size_t>(i) * capacity;
      iov[i].iov_len = capacity;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    for (;;) {
      // MSG_TRUNC: each msg_len is the datagram's real length.
      int n = recvmmsg(fd, msgs, static_cast<unsigned int>(count), MSG_TRUNC | MSG_DONTWAIT, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOSYS) {
        g_haveRecvmmsg.store(false, std::memory_order_relaxed);
        break;
      }
      if (n <= 0) return 0;
      for (int i = 0; i < n; ++i) {
        std::uint32_t full = msgs[i].msg_len;
        info[i].fullLength = full;
        info[i].length = full < capacity ? full : capacity;
        bool named = msgs[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) && from[i].sin_family == AF_INET;
        info[i].ip = named ? ntohl(from[i].sin_addr.s_addr) : 0;
        info[i].port = named ? ntohs(from[i].sin_port) : 0;
      }
      return n;
    }
  }
#endif
  std::int32_t n = 0;
  while (n < count && recvOne(fd, buffers + static_cast<std::size_t>(n) * capacity, capacity, &info[n])) ++n;
  return n;
}

void socketSingleReadsForTesting(bool single) {
#if defined(__linux__)
  g_haveRecvmmsg.store(!single, std::memory_order_relaxed);
#else
  (void)single;
#endif
}

void socketSetBufferSizes(int fd, std::uint32_t bytes, std::uint32_t* receiveGranted, std::uint32_t* sendGranted) {
#if defined(SO_RCVBUFFORCE) && defined(SO_SNDBUFFORCE)
  setBufferOption(fd, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
  setBufferOption(fd, SO_SNDBUFFORCE, SO_SNDBUF, bytes);
#else
  setBufferOption(fd, -1, SO_RCVBUF, bytes);
  setBufferOption(fd, -1, SO_SNDBUF, bytes);
#endif
  *receiveGranted = readIntOption(fd, SO_RCVBUF);
  *sendGranted = readIntOption(fd, SO_SNDBUF);
}

int socketLastError() { return errno; }

void pollSetInit(PollSet* set) {
  set->entries = nullptr;
  set->capacity = 0;
  set->count = 0;
}

void pollSetFree(PollSet* set) {
  tvexFree(set->entries);
  pollSetInit(set);
}

void pollSetClear(PollSet* set) { set->count = 0; }

bool pollSetAdd(PollSet* set, int fd) {
  if (set->count == set->capacity) {
    std::int32_t grown = set->capacity < 8 ? 8 : set->capacity * 2;
    pollfd* bigger = static_cast<pollfd*>(tvexAlloc(sizeof(pollfd) * static_cast<std::size_t>(grown)));
    if (!bigger) return false;
    if (set->count > 0) std::memcpy(bigger, set->entries, sizeof(pollfd) * static_cast<std::size_t>(set->count));
    tvexFree(set->entries);
    set->entries = bigger;
    set->capacity = grown;
  }
  pollfd* e = static_cast<pollfd*>(set->entries) + set->count;
  e->fd = fd;
  e->events = POLLIN;
  e->revents = 0;
  ++set->count;
  return true;
}

int pollSetWait(PollSet* set, std::uint32_t timeoutMs) {
  int n = poll(static_cast<pollfd*>(set->entries), static_cast<nfds_t>(set->count), static_cast<int>(timeoutMs));
  return n < 0 ? -1 : n;
}

int pollSetFd(const PollSet* set, std::int32_t index) { return static_cast<const pollfd*>(set->entries)[index].fd; }

bool pollSetReadable(const PollSet* set, std::int32_t index) {
  // POLLNVAL (a closed descriptor) is left out: reading it gives nothing.
  return (static_cast<const pollfd*>(set->entries)[index].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

bool wakeCreate(WakeHandle* w) {
  w->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return w->fd >= 0;
}

void wakeDestroy(WakeHandle* w) {
  if (w->fd >= 0) close(w->fd);
  w->fd = -1;
}

void wakeSignal(WakeHandle* w) {
  if (w->fd < 0) return;
  std::uint64_t one = 1;
  // A full counter already wakes the poll, so a failed write loses nothing.
  ssize_t n = write(w->fd, &one, sizeof(one));
  (void)n;
}

void wakeDrain(WakeHandle* w) {
  if (w->fd < 0) return;
  std::uint64_t value;
  ssize_t n = read(w->fd, &value, sizeof(value));
  (void)n;
}

bool signalCreate(SignalHandle* s) {
  Signal* sig = new (s->storage) Signal;
  sig->generation = 0;
  return initMonotonicCondition(&sig->mutex, &sig->cond);
}

void signalDestroy(SignalHandle* s) {
  Signal* sig = asSignal(s);
  pthread_cond_destroy(&sig->cond);
  pthread_mutex_destroy(&sig->mutex);
}

std::uint32_t signalGeneration(SignalHandle* s) {
  Signal* sig = asSignal(s);
  pthread_mutex_lock(&sig->mutex);
  std::uint32_t g = sig->generation;
  pthread_mutex_unlock(&sig->mutex);
  return g;
}

void signalBroadcast(SignalHandle* s) {
  Signal* sig = asSignal(s);
  pthread_mutex_lock(&sig->mutex);
  ++sig->generation;
  pthread_cond_broadcast(&sig->cond);
  pthread_mutex_unlock(&sig->mutex);
}

bool signalWait(SignalHandle* s, std::uint32_t seen, std::uint32_t timeoutMs) {
  Signal* sig = asSignal(s);
  timespec deadline = deadlineAfter(timeoutMs);
  pthread_mutex_lock(&sig->mutex);
  while (sig->generation == seen) {
    if (pthread_cond_timedwait(&sig->cond, &sig->mutex, &deadline) == ETIMEDOUT) break;
  }
  bool changed = sig->generation != seen;
  pthread_mutex_unlock(&sig->mutex);
  return changed;
}

bool parseIPv4(const char* text, std::uint32_t* ip) {
  in_addr_t a = inet_addr(text);
  if (a == INADDR_NONE) return false;
  *ip = ntohl(a);
  return true;
}

bool resolveIPv4(const char* host, std::uint32_t* ip) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return false;
  bool found = false;
  for (addrinfo* a = result; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
      *ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      found = true;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

namespace {

// The IPv4 interfaces that are up, with their netmasks when masks is not null.
std::int32_t collectIPv4Interfaces(std::uint32_t* ips, std::uint32_t* masks, std::int32_t max, bool withLoopback) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  std::int32_t n = 0;
  for (ifaddrs* i = list; i && n < max; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (!withLoopback && (i->ifa_flags & IFF_LOOPBACK))) continue;
    ips[n] = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (masks) {
      const sockaddr* m = i->ifa_netmask;
      masks[n] = m && m->sa_family == AF_INET ? ntohl(reinterpret_cast<const sockaddr_in*>(m)->sin_addr.s_addr) : 0;
    }
    ++n;
  }
  freeifaddrs(list);
  return n;
}

}  // namespace

std::int32_t localIPv4Addresses(std::uint32_t* out, std::int32_t max) {
  return collectIPv4Interfaces(out, nullptr, max, false);
}

std::int32_t localIPv4Interfaces(std::uint32_t* ips, std::uint32_t* netmasks, std::int32_t max) {
  return collectIPv4Interfaces(ips, netmasks, max, true);
}

// ---------------------------------------------------------------------------
// Files opened with the C runtime.
// ---------------------------------------------------------------------------

bool fileStatus(std::FILE* file, bool* regular, std::uint64_t* size) {
  if (!file) return false;
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return false;
  *regular = S_ISREG(st.st_mode);
  *size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

bool fileSeek(std::FILE* file, std::uint64_t offset) {
  if (!file || offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace tvex_platform
