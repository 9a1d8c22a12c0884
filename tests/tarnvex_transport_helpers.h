// Helpers shared by the transport tests: log capture, serialised bytes, and
// plain loopback UDP sockets that stand for a peer outside the library.
#ifndef TARNVEX_TRANSPORT_HELPERS_H
#define TARNVEX_TRANSPORT_HELPERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnvex/tarnvex_bitstream.h"

// Log lines of every library thread, kept for the test to look through.
class LogCapture {
 public:
  static void callback(const char* line) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(line);
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
  }
  // Lines holding the text.
  static int count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex());
    int n = 0;
    for (const std::string& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  static bool has(const std::string& text) { return count(text) > 0; }
  static std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

inline std::vector<std::uint8_t> serialised(const TVex_BitStream& s) {
  char buf[4200];
  std::uint16_t len = 0;
  if (!s.Serialize(buf, &len, sizeof(buf))) return {};
  return std::vector<std::uint8_t>(buf, buf + len);
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char b[4];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof(b), "%s%02x", out.empty() ? "" : " ", v);
    out += b;
  }
  return out;
}

// Polls cond until it holds or the time is up.
// The bound is generous for loaded sanitizer runs; a wait that succeeds
// ends as soon as the condition holds.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Fixed test ports stay below 32768: the system hands ports from 32768 up
// to sockets bound to port 0, and one such socket in a test running beside
// would make the bind of a fixed port fail.

// A plain UDP socket on 127.0.0.1, outside the library.
class PlainUdp {
 public:
  // port 0: any free port. reuse: set SO_REUSEADDR like the library does.
  explicit PlainUdp(std::uint16_t port = 0, bool reuse = false) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (reuse) {
      int one = 1;
      setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    sockaddr_in sa = address(port);
    m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    socklen_t len = sizeof(sa);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    timeval tv{2, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~PlainUdp() { ::close(m_fd); }
  PlainUdp(const PlainUdp&) = delete;
  PlainUdp& operator=(const PlainUdp&) = delete;

  bool bound() const { return m_bound; }
  std::uint16_t port() const { return m_port; }

  bool sendTo(std::uint16_t port, const void* data, std::size_t n) const {
    sockaddr_in sa = address(port);
    return ::sendto(m_fd, data, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == static_cast<ssize_t>(n);
  }
  bool sendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    return sendTo(port, bytes.data(), bytes.size());
  }
  // One datagram (waits up to 2 s); empty on timeout.
  std::vector<std::uint8_t> receive(std::uint16_t* fromPort = nullptr) const {
    std::uint8_t buf[4096];
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    ssize_t n = ::recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return {};
    if (fromPort) *fromPort = ntohs(sa.sin_port);
    return std::vector<std::uint8_t>(buf, buf + n);
  }

 private:
  static sockaddr_in address(std::uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
  }

  int m_fd;
  bool m_bound;
  std::uint16_t m_port;
};

#endif
