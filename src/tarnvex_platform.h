// The one place that talks to the operating system: clock, sleep, threads,
// recursive mutexes, wake events, the sockets section and what the C
// runtime's file functions cannot tell at the end. No other file includes an
// OS header for these services.
#ifndef TARNVEX_PLATFORM_H
#define TARNVEX_PLATFORM_H

#include <cstdint>
#include <cstdio>

namespace tvex_platform {

// Monotonic milliseconds, truncated to 32 bits (wraps after about 49.7 days).
std::uint32_t tickMs();
// Sleeps the whole time even when signals interrupt it.
void sleepMs(std::uint32_t ms);
void sleepUs(std::uint32_t us);

// Recursive mutex owned by the thread that holds it. The handle is opaque
// storage owned by the caller; it needs no destructor, so a handle in static
// storage survives exit-time destruction.
struct MutexHandle {
  alignas(16) unsigned char storage[64];
};
bool mutexCreate(MutexHandle* m);
void mutexDestroy(MutexHandle* m);
bool mutexLock(MutexHandle* m);
// False when the calling thread does not hold the mutex (nothing changes).
bool mutexUnlock(MutexHandle* m);

// Auto-reset event: a signal wakes one wait, or the next one when nobody
// waits, so a wake-up sent before the wait starts is not lost.
struct EventHandle {
  alignas(16) unsigned char storage[128];
};
bool eventCreate(EventHandle* e);
void eventDestroy(EventHandle* e);
void eventSignal(EventHandle* e);
constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
// True when signalled, false when timeoutMs (unless kWaitForever) passed first.
bool eventWait(EventHandle* e, std::uint32_t timeoutMs);

// Joinable thread running entry(arg).
struct ThreadHandle {
  std::uint64_t id;
  bool valid;
};
bool threadStart(ThreadHandle* t, void* (*entry)(void*), void* arg);
void threadJoin(ThreadHandle* t);
void threadDetach(ThreadHandle* t);
// Best effort: raises the calling thread's priority one step, never real-time.
void threadRaisePriority();
// The kernel's id of the calling thread.
std::uint32_t threadCurrentId();
void threadYield();

// ---------------------------------------------------------------------------
// Sockets (UDP over IPv4) and the reader thread's wake-ups.
//
// Addresses and ports are in host byte order everywhere above this layer;
// the conversion to network order happens here only.
// ---------------------------------------------------------------------------

constexpr int kInvalidSocket = -1;

// A new UDP/IPv4 socket (close-on-exec), or kInvalidSocket.
int udpOpen();
void socketClose(int fd);
bool socketSetNonBlocking(int fd);
bool socketSetReuseAddress(int fd);
bool socketSetBroadcast(int fd);
bool socketBind(int fd, std::uint32_t ip, std::uint16_t port);
// The port the socket is bound to.
bool socketLocalPort(int fd, std::uint16_t* port);
// True when the whole datagram went out.
bool socketSendTo(int fd, const void* data, std::uint32_t length, std::uint32_t ip, std::uint16_t port);

// What one received datagram was: *length bytes of it are in its buffer,
// fullLength is its real size (larger than the buffer: it was cut).
struct RecvInfo {
  std::uint32_t length;
  std::uint32_t fullLength;
  std::uint32_t ip;
  std::uint16_t port;
};
// Datagrams one socketRecvBatch call reads at most.
constexpr std::int32_t kMaxRecvBatch = 64;
// Up to count (at most kMaxRecvBatch) waiting datagrams of a non-blocking
// socket in one system call where the system has one for that (recvmmsg),
// else one by one. Datagram i goes to buffers + i * capacity; a larger one is
// consumed and cut. Returns how many were read: 0 when none waits or the read
// failed.
std::int32_t socketRecvBatch(int fd, char* buffers, std::uint32_t capacity, RecvInfo* info, std::int32_t count);
// Test seam: read one datagram a call as where the batch call is missing.
void socketSingleReadsForTesting(bool single);

// Asks for bytes of receive and of send buffer, with the force options
// where the process may use them (they pass the system's cap), and reads
// back what the system set, in its own count (Linux doubles the figure for
// its bookkeeping).
void socketSetBufferSizes(int fd, std::uint32_t bytes, std::uint32_t* receiveGranted, std::uint32_t* sendGranted);
// errno of the last failed socket call on this thread.
int socketLastError();

// A set of sockets to wait on for readability. Its storage grows through the
// library's memory functions and is kept between waits.
struct PollSet {
  void* entries;
  std::int32_t capacity;
  std::int32_t count;
};
void pollSetInit(PollSet* set);
void pollSetFree(PollSet* set);
void pollSetClear(PollSet* set);
// False (set unchanged) when the storage cannot grow.
bool pollSetAdd(PollSet* set, int fd);
// Number of entries with events, 0 on timeout, -1 on error.
int pollSetWait(PollSet* set, std::uint32_t timeoutMs);
int pollSetFd(const PollSet* set, std::int32_t index);
// Data or an error is waiting: a read will not block.
bool pollSetReadable(const PollSet* set, std::int32_t index);

// A descriptor that a poll can watch and any thread can make readable.
struct WakeHandle {
  int fd;
};
bool wakeCreate(WakeHandle* w);
void wakeDestroy(WakeHandle* w);
void wakeSignal(WakeHandle* w);
// Consumes every signal sent so far.
void wakeDrain(WakeHandle* w);

// Counter of completed events that any number of threads can wait on: a
// waiter remembers the generation it has seen and wakes when it changes.
struct SignalHandle {
  alignas(16) unsigned char storage[128];
};
bool signalCreate(SignalHandle* s);
void signalDestroy(SignalHandle* s);
std::uint32_t signalGeneration(SignalHandle* s);
// Advances the generation and wakes every waiter.
void signalBroadcast(SignalHandle* s);
// True once the generation differs from seen; false after timeoutMs.
bool signalWait(SignalHandle* s, std::uint32_t seen, std::uint32_t timeoutMs);

// Dotted IPv4 text with the rules of inet_addr (short, octal and hexadecimal
// forms). False for text that is no address, and for 255.255.255.255, whose
// value is inet_addr's error value.
bool parseIPv4(const char* text, std::uint32_t* ip);
// Blocking IPv4 lookup of a host name (or dotted text); the first address.
bool resolveIPv4(const char* host, std::uint32_t* ip);
// The IPv4 addresses of the interfaces that are up, loopback excepted, at
// most max of them; returns the count.
std::int32_t localIPv4Addresses(std::uint32_t* out, std::int32_t max);
// The IPv4 interfaces that are up, loopback included, with their netmasks
// (0 where the system gives none), at most max of them; returns the count.
std::int32_t localIPv4Interfaces(std::uint32_t* ips, std::uint32_t* netmasks, std::int32_t max);

// Status of an open file, asked of the file itself so that it names what
// was opened, not what the path names by now. False when the status cannot
// be read; *regular tells whether it is a regular file, *size its bytes.
bool fileStatus(std::FILE* file, bool* regular, std::uint64_t* size);
// Sets the position to offset bytes from the start; false on failure.
bool fileSeek(std::FILE* file, std::uint64_t offset);

}  // namespace tvex_platform

#endif
