// File transfers on a node's links: the transfer record, the per-link
// tables and the bodies of the four file events.
//
// A link keeps its outgoing transfers (ids it hands out, 0 never) apart
// from the offers of its peer (filed under the peer's ids): the peer picks
// its ids, so they must never reach into our own table. Only the head of
// the outgoing queue is offered at a time.
//
// Bodies, all sent reliable ordered:
//   4 request:  name (bit-stream string, at most 511 characters), size:32,
//               id:32, the sender's data appended unaligned
//   5 data:     id:32, count:16, then from the next byte boundary the bytes
//   6 answer:   id:32, accepted:1 (0: refused or aborted); either way
//   7 complete: id:32
#ifndef TARNVEX_NODE_FILETRANSFER_H
#define TARNVEX_NODE_FILETRANSFER_H

#include <cstdint>
#include <cstdio>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_node.h"
#include "tarnvex_idhandler.h"
#include "tarnvex_idmap.h"
#include "tarnvex_list.h"
#include "tarnvex_string.h"

class TVex_BitStream;

// Unanswered offers one link holds. An honest sender offers one file at a
// time and waits for the answer; more are a flood and are dropped.
constexpr std::int32_t kMaxPendingOffers = 16;
// Incoming files one link keeps open at once. Every accepted transfer holds
// its file until it ends: a peer whose offers are all accepted and that
// never sends their data would otherwise hold a descriptor per offer.
constexpr std::int32_t kMaxOpenIncomingFiles = 64;
// Outgoing transfers one link can hold at once; each keeps its file open.
constexpr std::uint32_t kMaxOutgoingTransferId = 65535;
// The name's length field is 9 bits.
constexpr std::uint32_t kMaxFileNameLength = 511;
// The size on the wire is 32 bits.
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFu;
// The count on the wire is 16 bits, and the event around the chunk must
// still fit a stream of 65535 bytes with its header and the id and count.
constexpr std::uint32_t kMaxChunkBytes = 65535 - 16;
// bps is sampled once a period longer than this has passed.
constexpr std::uint32_t kRatePeriodMs = 1000;

// Which transfer a file end event belongs to (NodeEvent::transfer_side).
constexpr std::uint8_t kTransferUnresolved = 0;  // received, not handled yet
constexpr std::uint8_t kTransferOutgoing = 1;
constexpr std::uint8_t kTransferIncoming = 2;

enum class TransferState : std::uint8_t {
  kQueued,   // outgoing, behind the head of the queue
  kOffered,  // outgoing: request sent; incoming: filed, not answered
  kRunning,  // accepted: chunks flow
  kEnded     // its end event was raised; forgotten at release
};

struct FileTransfer {
  TVEX_DECLARE_ALLOCATORS

  FileTransfer(std::uint32_t transferId, std::uint32_t cid, bool isOutgoing, std::uint32_t now);
  // Closes the file and drops the request data; deletes no file.
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  std::uint32_t id;
  std::uint32_t connection;
  std::uint32_t rate_time;     // tick of the last rate sample
  std::uint32_t period_bytes;  // since the last sample; 32 bits, so no period wraps
  float share;                 // outgoing: fraction of a packet's free room per chunk
  std::FILE* file;
  STRING path;  // outgoing: our file; incoming: the reduced name, then the path written
  STRING name;  // outgoing: the name offered
  TVex_FileTransferInfo info;
  TransferState state;
  bool outgoing;
  // Incoming: the file written is a regular file, so an abort may delete it.
  bool removable;
  TVex_BitStream* data;  // outgoing: sent with the request, then freed
};

// The transfers of one link; made with the link's first transfer.
class TVex_LinkTransfers {
 public:
  TVEX_DECLARE_ALLOCATORS

  TVex_LinkTransfers();
  // Closes every file; a partly received one is deleted, since no event
  // will ever tell the application it is incomplete.
  ~TVex_LinkTransfers();
  TVex_LinkTransfers(const TVex_LinkTransfers&) = delete;
  TVex_LinkTransfers& operator=(const TVex_LinkTransfers&) = delete;

  FileTransfer* findOutgoing(std::uint32_t id) const;
  FileTransfer* findIncoming(std::uint32_t id) const;
  std::int32_t pendingOffers() const;
  // Incoming transfers whose file is open.
  std::int32_t openIncomingFiles() const;
  // Takes the transfer out of its tables and frees it.
  void forget(FileTransfer* transfer);

  IdHandler outgoing;               // our ids; 0 reserved
  LIST<FileTransfer*> queue;        // outgoing in the order made; the head is active
  IdMap<FileTransfer*> incoming;    // the peer's offers by the peer's id
  std::uint32_t refused_events;     // the peer's file events dropped as malformed or hostile
  std::uint32_t refused_opens;      // acceptances refused for kMaxOpenIncomingFiles
};

// A file end event the application took; its transfer is forgotten at the
// next checkEventWaiting unless its link went first.
struct FinishedTransfer {
  std::uint32_t connection;
  std::uint32_t link_serial;
  std::uint32_t id;
  std::uint8_t side;

  bool operator==(const FinishedTransfer& o) const {
    return connection == o.connection && link_serial == o.link_serial && id == o.id && side == o.side;
  }
};

namespace tvex_filewire {

// The bodies; null when out of memory. data may be null.
TVex_BitStream* requestBody(const char* name, std::uint32_t size, std::uint32_t id, const TVex_BitStream* data);
TVex_BitStream* dataBody(std::uint32_t id, const char* bytes, std::uint16_t count);
TVex_BitStream* answerBody(std::uint32_t id, bool accepted);
TVex_BitStream* completeBody(std::uint32_t id);
// Bits of a request body: whether it fits one event.
std::uint32_t requestBits(std::uint32_t nameLength, const TVex_BitStream* data);

// The last component of a file name: what follows the last '/' or '\',
// without a leading drive letter ("C:"). Null for "", "." and "..": such
// a name names no file of its own.
const char* lastComponent(const char* name);

}  // namespace tvex_filewire

#endif
