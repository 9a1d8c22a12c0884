// An endpoint of the library: its kind (in-process or UDP), an IPv4 address,
// a port, a control id, and, when a host name was given instead of a dotted
// address, that name and the state of its resolution.
//
// An address belongs to one thread. The resolver thread that
// resolveHostname starts writes only the IP and the resolve state, which the
// owner may read at any time; setAddress abandons a resolution still running.
#ifndef TARNVEX_ADDRESS_H
#define TARNVEX_ADDRESS_H

#include <atomic>
#include <cstdint>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_types.h"

class TVex_Address_Private;

class TVEX_API TVex_Address {
 public:
  TVEX_DECLARE_ALLOCATORS

  // Resolve states returned by checkHostname.
  enum {
    kResolveNotTried = 0,
    kResolveFailed = 1,
    kResolveDone = 2,
    kResolveInProgress = 3
  };

  // IP 0, port 0, control id 0, no host name, kind eTVex_AddressIPNoTransport
  // (an address nobody gave a kind never reaches a socket).
  TVex_Address();
  // Copies as operator= does; the copy's resolve state starts at 0.
  TVex_Address(const TVex_Address& other);
  // Never waits for a resolution that is still running: it is abandoned.
  ~TVex_Address();

  // Kind, control id and "host[:port]". A port after the first ':' replaces
  // the current one (cut to 16 bits; an empty one keeps it). A host that is
  // no dotted IPv4 text leaves IP 0 and a pending resolution. Resets the
  // resolve state to 0. text may be null (an empty host).
  void setAddress(eTVex_AddressType type, std::uint8_t controlID, const char* text);

  // Same kind and control id, then: local compares ports, UDP and
  // IP-without-transport compare IP and port, "any" is always equal, every
  // other kind never. Host names and resolve states do not take part.
  bool operator==(const TVex_Address& other) const;
  // Copies IP, control id, port, host name, kind and the pending flag; keeps
  // this address's own resolve state.
  TVex_Address& operator=(const TVex_Address& other);

  // Bucket of this address among m > 0.
  std::uint32_t computeHashKey(std::uint32_t m) const;

  // Text forms, in the calling thread's own 256-byte buffer, valid until the
  // thread's next call of one of these three; null when the thread's record
  // cannot be had. getAddressHostname is null unless a host name is pending.
  const char* toString() const;
  const char* getAddressIP() const;
  const char* getAddressHostname() const;

  // Host byte order: the first dotted number is the most significant byte.
  std::uint32_t getIP() const;
  // Byte i of the dotted form (0 is the first), 0 for i > 3.
  std::uint8_t getIP(std::uint8_t i) const;
  std::uint16_t getPort() const;
  eTVex_AddressType getType() const;
  std::uint8_t getControlID() const;

  // Sets the IP and clears the host name and the pending flag; the resolve
  // state stays.
  void setIP(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  void setPort(std::uint16_t port);
  void setControlID(std::uint8_t controlID);
  void setType(eTVex_AddressType type);

  // Resolves the pending host name on a thread of its own. async: returns
  // true once the thread runs; poll checkHostname. Otherwise waits up to
  // timeoutMs and returns whether the name was resolved; the thread goes on
  // after a timeout. False (with an error line) while a resolution is in
  // progress or when nothing is pending.
  bool resolveHostname(bool async, std::uint32_t timeoutMs);
  // One of the resolve states above.
  int checkHostname() const;

 private:
  friend class TVex_Address_Private;
  // The host name and resolver state, made only once a host name is given
  // (or copied in): an address that only ever holds an IP allocates nothing.
  TVex_Address_Private* hostPart();

  // Written by the resolver thread: the IP before the state that publishes it.
  std::atomic<std::uint32_t> m_ip;
  std::uint16_t m_port;
  eTVex_AddressType m_type;
  std::uint8_t m_controlID;
  bool m_resolvePending;
  // setAddress was given a text: "nothing to resolve" names it.
  bool m_named;
  TVex_Address_Private* m_private;
};

#endif
