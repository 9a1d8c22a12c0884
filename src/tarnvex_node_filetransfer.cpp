// File transfer between a node and its counterpart on one connection: the
// sender's queue and chunks, the receiver's offers, answers and writes,
// and the end of a transfer on either side.
//
// The receiving side is where a peer's bytes reach the file system. The
// peer picks the transfer ids, the name, the size and every count; none of
// them is used before it is checked: ids only ever name the peer's own
// offers, a name is cut to its last component before anything sees it,
// counts are held against the bytes present and the announced size, and
// only an offer the application accepted gets a file.
#include "tarnvex_node_filetransfer.h"

#include <cstdio>
#include <cstring>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex/tarnvex_node.h"
#include "tarnvex/tarnvex_node_interceptor.h"
#include "tarnvex_core.h"
#include "tarnvex_node_private.h"
#include "tarnvex_noderegistry.h"
#include "tarnvex_platform.h"

TVEX_DEFINE_ALLOCATORS(FileTransfer)
TVEX_DEFINE_ALLOCATORS(TVex_LinkTransfers)

namespace {

constexpr std::uint8_t kIdBits = 32;
constexpr std::uint8_t kSizeBits = 32;
constexpr std::uint8_t kCountBits = 16;
constexpr std::uint16_t kRequestStreamBytes = 64;
// Bytes a received chunk is moved through on its way to the file.
constexpr std::uint16_t kWritePieceBytes = 4096;

const TVex_FileTransferInfo kNoTransfer = {0, 0, 0, nullptr, 0};

std::uint32_t now() { return TarnVex::getTime(); }

bool isEndKind(eTVex_Event kind) { return kind == eTVex_EventFileAborted || kind == eTVex_EventFileComplete; }

void sampleRate(FileTransfer* t, std::uint32_t bytes) {
  t->info.transferred += bytes;
  t->period_bytes += bytes;
  std::uint32_t t_now = now();
  if (static_cast<std::uint32_t>(t_now - t->rate_time) > kRatePeriodMs) {
    t->info.bps = t->period_bytes;
    t->period_bytes = 0;
    t->rate_time = t_now;
  }
}

// False when the file could not be closed cleanly (its last writes failed).
bool closeFile(FileTransfer* t) {
  if (!t->file) return true;
  bool ok = std::fclose(t->file) == 0;
  t->file = nullptr;
  return ok;
}

// A partly received file goes; only a regular file that this transfer
// wrote, never a device or pipe the application chose as its target.
void removePartialFile(FileTransfer* t) {
  closeFile(t);
  if (t->removable) std::remove(t->path.getText());
  t->removable = false;
}

// Bounds a share into (0, 1]; NaN and non-positive shares mean all of the room.
float boundedShare(float share) {
  if (share > 1.0f) return 1.0f;
  if (share > 0.0f) return share;
  logLevelMessage(TVEX_LOG_WARNING, "TVex_Node::sendFile(): share %g outside (0, 1], 1.0 used",
                  static_cast<double>(share));
  return 1.0f;
}

}  // namespace

// ---------------------------------------------------------------- records

FileTransfer::FileTransfer(std::uint32_t transferId, std::uint32_t cid, bool isOutgoing, std::uint32_t t_now)
    : id(transferId),
      connection(cid),
      rate_time(t_now),
      period_bytes(0),
      share(1.0f),
      file(nullptr),
      info{transferId, 0, 0, "", 0},
      state(isOutgoing ? TransferState::kQueued : TransferState::kOffered),
      outgoing(isOutgoing),
      removable(false),
      data(nullptr) {}

FileTransfer::~FileTransfer() {
  closeFile(this);
  delete data;
}

TVex_LinkTransfers::TVex_LinkTransfers() : outgoing(kMaxOutgoingTransferId), refused_events(0), refused_opens(0) {
  // 0 never names a transfer.
  outgoing.reserveIdAt(0);
}

TVex_LinkTransfers::~TVex_LinkTransfers() {
  for (std::uint32_t id = 1; id < outgoing.getCapacity(); ++id) delete static_cast<FileTransfer*>(outgoing.getData(id));
  for (std::int32_t i = 0; i < incoming.getCount(); ++i) {
    FileTransfer* t = incoming.at(i).value;
    if (t->state == TransferState::kRunning && t->info.transferred < t->info.size) removePartialFile(t);
    delete t;
  }
  incoming.clear();
  queue.clear();
}

FileTransfer* TVex_LinkTransfers::findOutgoing(std::uint32_t id) const {
  return id == 0 ? nullptr : static_cast<FileTransfer*>(outgoing.getData(id));
}

FileTransfer* TVex_LinkTransfers::findIncoming(std::uint32_t id) const {
  FileTransfer* const* t = incoming.find(id);
  return t ? *t : nullptr;
}

std::int32_t TVex_LinkTransfers::pendingOffers() const {
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < incoming.getCount(); ++i) {
    if (incoming.at(i).value->state == TransferState::kOffered) ++n;
  }
  return n;
}

std::int32_t TVex_LinkTransfers::openIncomingFiles() const {
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < incoming.getCount(); ++i) {
    if (incoming.at(i).value->file) ++n;
  }
  return n;
}

void TVex_LinkTransfers::forget(FileTransfer* t) {
  if (t->outgoing) {
    queue.removeValue(t);
    outgoing.removeId(t->id);
  } else {
    incoming.erase(t->id);
  }
  delete t;
}

// ---------------------------------------------------------------- bodies

namespace tvex_filewire {

TVex_BitStream* requestBody(const char* name, std::uint32_t size, std::uint32_t id, const TVex_BitStream* data) {
  TVex_BitStream* s = new TVex_BitStream(kRequestStreamBytes);
  if (!s) return nullptr;
  s->addString(name);
  s->addInt(size, kSizeBits);
  s->addInt(id, kIdBits);
  if (data && data->getBitCount() > 0) s->addBitStream(data, false);
  return s;
}

TVex_BitStream* dataBody(std::uint32_t id, const char* bytes, std::uint16_t count) {
  TVex_BitStream* s = new TVex_BitStream(static_cast<std::uint16_t>((kIdBits + kCountBits) / 8 + count));
  if (!s) return nullptr;
  s->addInt(id, kIdBits);
  s->addInt(count, kCountBits);
  if (count > 0) s->addBuffer(bytes, count);
  return s;
}

TVex_BitStream* answerBody(std::uint32_t id, bool accepted) {
  TVex_BitStream* s = new TVex_BitStream(5);
  if (!s) return nullptr;
  s->addInt(id, kIdBits);
  s->addBool(accepted);
  return s;
}

TVex_BitStream* completeBody(std::uint32_t id) {
  TVex_BitStream* s = new TVex_BitStream(4);
  if (!s) return nullptr;
  s->addInt(id, kIdBits);
  return s;
}

std::uint32_t requestBits(std::uint32_t nameLength, const TVex_BitStream* data) {
  return 9u + 8u * nameLength + kSizeBits + kIdBits + (data ? data->getBitCount() : 0u);
}

const char* lastComponent(const char* name) {
  if (!name) return nullptr;
  const char* last = name;
  for (const char* p = name; *p; ++p) {
    if (*p == '/' || *p == '\\') last = p + 1;
  }
  char c = last[0];
  if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && last[1] == ':') last += 2;
  if (last[0] == 0 || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) return nullptr;
  return last;
}

}  // namespace tvex_filewire

// ---------------------------------------------------------------- the node's steps

namespace {

using namespace tvex_filewire;

TVex_LinkTransfers* transfersOf(TVex_Node_ConnState* link) {
  if (!link->transfers) {
    link->transfers = new TVex_LinkTransfers;
    if (link->transfers) link->node->listForWork(link);
  }
  return link->transfers;
}

// Queues one file event on the link; takes body in every outcome.
bool queueFileEvent(TVex_Node_Private& node, TVex_Node_ConnState* link, eTVex_Event kind, TVex_BitStream* body) {
  NodeEvent* event = body ? node.newEvent(link) : nullptr;
  if (!event) {
    delete body;
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node:: out of mem");
    return false;
  }
  event->data = body;
  event->mode = eTVex_ReliableOrdered;
  event->kind = kind;
  return true;
}

// The event goes on about this link's transfer on that side.
bool handled(NodeEvent* event, const TVex_Node_ConnState* link, std::uint8_t side) {
  event->transfer_side = side;
  event->transfer_link = link->serial;
  return true;
}

void requestHead(TVex_Node_Private& node, TVex_Node_ConnState* link);

// A transfer ends, before its end event is told: its file is closed (a
// partly received one deleted on an abort) and the next outgoing file is
// offered when it was our head that ended.
void finishTransfer(TVex_Node_Private& node, TVex_Node_ConnState* link, FileTransfer* t, bool aborted) {
  bool wasHead = t->outgoing && link->transfers->queue.first() && link->transfers->queue.first()->data == t;
  t->state = TransferState::kEnded;
  if (t->outgoing) {
    link->transfers->queue.removeValue(t);
    closeFile(t);
  } else if (aborted) {
    removePartialFile(t);
  }
  if (wasHead) requestHead(node, link);
}

// Raises an end event on this side, as the peer will see it.
void postTransferEnd(TVex_Node_Private& node, TVex_Node_ConnState* link, FileTransfer* t, eTVex_Event kind) {
  TVex_BitStream* body = kind == eTVex_EventFileAborted ? answerBody(t->id, false) : completeBody(t->id);
  NodeEvent* event = body ? new NodeEvent : nullptr;
  if (!event) {
    delete body;
    node.log(TVEX_LOG_ERROR, nullptr, "out of memory");
    return;
  }
  event->connection = link->connection_id;
  event->remote_role = link->remote_role;
  event->data = body;
  event->kind = kind;
  handled(event, link, t->outgoing ? kTransferOutgoing : kTransferIncoming);
  node.dispatchEvent(event);
}

// Our side gives up: the peer is told, then this side.
void abortTransfer(TVex_Node_Private& node, TVex_Node_ConnState* link, FileTransfer* t) {
  queueFileEvent(node, link, eTVex_EventFileAborted, answerBody(t->id, false));
  finishTransfer(node, link, t, true);
  postTransferEnd(node, link, t, eTVex_EventFileAborted);
}

void completeTransfer(TVex_Node_Private& node, TVex_Node_ConnState* link, FileTransfer* t) {
  queueFileEvent(node, link, eTVex_EventFileComplete, completeBody(t->id));
  finishTransfer(node, link, t, false);
  postTransferEnd(node, link, t, eTVex_EventFileComplete);
}

void sendFileRequest(TVex_Node_Private& node, TVex_Node_ConnState* link, FileTransfer* t) {
  TVex_BitStream* body = requestBody(t->name.getText(), t->info.size, t->id, t->data);
  // Without memory it stays queued, data and all; the next packet tries again.
  if (!queueFileEvent(node, link, eTVex_EventFileIncoming, body)) return;
  delete t->data;
  t->data = nullptr;
  t->state = TransferState::kOffered;
}

void requestHead(TVex_Node_Private& node, TVex_Node_ConnState* link) {
  LIST<FileTransfer*>::Node* head = link->transfers->queue.first();
  if (head && head->data->state == TransferState::kQueued) sendFileRequest(node, link, head->data);
}

void sendFileChunk(TVex_Node_Private& node, TVex_Node_ConnState* link, FileTransfer* t, std::int32_t room) {
  if (t->state != TransferState::kRunning) return;
  if (t->info.transferred == t->info.size) {
    completeTransfer(node, link, t);
    return;
  }
  if (room <= 0) return;
  std::uint32_t chunk = static_cast<std::uint32_t>(static_cast<double>(room) * static_cast<double>(t->share));
  // A free byte always takes a byte: a small share of a small room must not stall the transfer.
  if (chunk == 0) chunk = 1;
  std::uint32_t left = t->info.size - t->info.transferred;
  if (chunk > left) chunk = left;
  if (chunk > kMaxChunkBytes) chunk = kMaxChunkBytes;
  char* bytes = static_cast<char*>(tvexAlloc(chunk));
  if (!bytes) {
    node.log(TVEX_LOG_ERROR, nullptr, "out of memory");
    return;
  }
  std::size_t got = 0;
  bool failed = !tvex_platform::fileSeek(t->file, t->info.transferred);
  if (!failed) {
    got = std::fread(bytes, 1, chunk, t->file);
    failed = std::ferror(t->file) != 0;
  }
  if (failed || got == 0) {
    tvexFree(bytes);
    if (failed) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_Node: aborting transfer, unable to read from file: %s", t->path.getText());
    } else {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_Node: aborting transfer, file %s ends at %u of %u bytes",
                      t->path.getText(), static_cast<unsigned>(t->info.transferred),
                      static_cast<unsigned>(t->info.size));
    }
    abortTransfer(node, link, t);
    return;
  }
  TVex_BitStream* body = dataBody(t->id, bytes, static_cast<std::uint16_t>(got));
  tvexFree(bytes);
  // Nothing counted before the chunk is queued: a failure retries with the next packet.
  if (!queueFileEvent(node, link, eTVex_EventFileData, body)) return;
  sampleRate(t, static_cast<std::uint32_t>(got));
}

// Drops a file event of the peer's, with a reason; the log line only at
// powers of two of the link's count, so a flood cannot flood the log.
void refuse(TVex_Node_Private& node, TVex_Node_ConnState* link, const char* reason, std::uint32_t id) {
  std::uint32_t n = 1;
  if (TVex_LinkTransfers* tr = transfersOf(link)) n = ++tr->refused_events;
  if ((n & (n - 1)) != 0) return;
  node.log(TVEX_LOG_WARNING, nullptr, "file event from connection %u dropped: %s (transfer %u; %u dropped)",
           static_cast<unsigned>(link->connection_id), reason, static_cast<unsigned>(id), static_cast<unsigned>(n));
}

void writeFailed(TVex_Node_Private& node, TVex_Node_ConnState* link, FileTransfer* t) {
  logLevelMessage(TVEX_LOG_ERROR, "TVex_Node: aborting transfer, unable to write to file: %s", t->path.getText());
  abortTransfer(node, link, t);
}

// ---------------------------------------------------------------- received events

// Each returns whether the event goes on to the interceptor and the
// application; the event's read position is where the application finds it.

bool receiveRequest(TVex_Node_Private& node, TVex_Node_ConnState* link, NodeEvent* event) {
  TVex_BitStream* s = event->data;
  char name[kMaxFileNameLength + 1];
  s->getString(name, sizeof(name));
  std::uint32_t size = s->getInt(kSizeBits);
  BitStreamState atId = s->getReadState();
  std::uint32_t id = s->getInt(kIdBits);
  if (s->hasReadFailed()) {
    refuse(node, link, "malformed offer", id);
    return false;
  }
  TVex_LinkTransfers* tr = transfersOf(link);
  if (!tr) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node:: out of mem");
    return false;
  }
  if (id == 0) {
    refuse(node, link, "offer with id 0", id);
    return false;
  }
  if (tr->findIncoming(id)) {
    refuse(node, link, "offer repeats an id already offered", id);
    return false;
  }
  if (tr->pendingOffers() >= kMaxPendingOffers) {
    refuse(node, link, "too many unanswered offers", id);
    return false;
  }
  const char* file = lastComponent(name);
  if (!file) {
    refuse(node, link, "offer names no file", id);
    return false;
  }
  // Control bytes would reach the file system, the log and the screen as they came.
  for (char* c = name + (file - name); *c; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '_';
  }
  FileTransfer* t = new FileTransfer(id, link->connection_id, false, now());
  if (t) {
    t->path = file;
    t->info.size = size;
    t->info.path = t->path.getText();
  }
  if (!t || !tr->incoming.insert(id, t)) {
    delete t;
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node:: out of mem");
    return false;
  }
  s->setReadState(atId);
  return handled(event, link, kTransferIncoming);
}

bool receiveData(TVex_Node_Private& node, TVex_Node_ConnState* link, NodeEvent* event) {
  TVex_BitStream* s = event->data;
  std::uint32_t id = s->getInt(kIdBits);
  std::uint32_t count = s->getInt(kCountBits);
  if (s->hasReadFailed()) {
    refuse(node, link, "malformed file data", id);
    return false;
  }
  TVex_LinkTransfers* tr = link->transfers;
  FileTransfer* t = tr ? tr->findIncoming(id) : nullptr;
  // Chunks still in flight when a transfer ended are expected; a chunk for
  // an offer never accepted is the peer's doing. Neither is written.
  if (count == 0 || !t || t->state != TransferState::kRunning || !t->file) return false;
  if (count > s->getBufferMax()) {
    refuse(node, link, "file data claims more bytes than it carries", id);
    return false;
  }
  if (count > t->info.size - t->info.transferred) {
    refuse(node, link, "file data goes past the size offered", id);
    abortTransfer(node, link, t);
    return false;
  }
  char piece[kWritePieceBytes];
  for (std::uint32_t done = 0; done < count;) {
    std::uint32_t want = count - done < kWritePieceBytes ? count - done : kWritePieceBytes;
    std::uint16_t got = s->getBuffer(piece, static_cast<std::uint16_t>(want));
    bool wrote = got == want && std::fwrite(piece, 1, got, t->file) == got && !std::ferror(t->file);
    if (!wrote) {
      writeFailed(node, link, t);
      return false;
    }
    done += got;
  }
  sampleRate(t, count);
  if (t->info.transferred == t->info.size && !closeFile(t)) {
    writeFailed(node, link, t);
    return false;
  }
  s->setReadState(BitStreamState{0, 0});
  return handled(event, link, kTransferIncoming);
}

bool receiveAnswer(TVex_Node_Private& node, TVex_Node_ConnState* link, NodeEvent* event) {
  TVex_BitStream* s = event->data;
  std::uint32_t id = s->getInt(kIdBits);
  bool accepted = s->getBool();
  if (s->hasReadFailed()) {
    refuse(node, link, "malformed file answer", id);
    return false;
  }
  TVex_LinkTransfers* tr = link->transfers;
  if (!tr) return false;
  // Only our head has been offered, so only it can be answered.
  FileTransfer* out = tr->findOutgoing(id);
  if (out && out->state != TransferState::kOffered && out->state != TransferState::kRunning) out = nullptr;
  if (accepted) {
    if (out && out->state == TransferState::kOffered) out->state = TransferState::kRunning;
    return false;
  }
  // A sender gives up only on a file we accepted.
  FileTransfer* in = tr->findIncoming(id);
  if (in && in->state != TransferState::kRunning) in = nullptr;
  if (!out && !in) return false;
  s->setReadState(BitStreamState{0, 0});
  if (!in) {
    finishTransfer(node, link, out, true);
    return handled(event, link, kTransferOutgoing);
  }
  finishTransfer(node, link, in, true);
  handled(event, link, kTransferIncoming);
  // Both directions use the id: the body cannot tell which one the peer
  // ended. Ours ends too, and the peer hears of it, so both sides end up
  // with neither transfer running. (Its end event runs application code:
  // the link is not touched after it.)
  if (out) abortTransfer(node, link, out);
  return true;
}

bool receiveComplete(TVex_Node_Private& node, TVex_Node_ConnState* link, NodeEvent* event) {
  TVex_BitStream* s = event->data;
  std::uint32_t id = s->getInt(kIdBits);
  if (s->hasReadFailed()) {
    refuse(node, link, "malformed file completion", id);
    return false;
  }
  TVex_LinkTransfers* tr = link->transfers;
  FileTransfer* t = tr ? tr->findIncoming(id) : nullptr;
  if (!t || t->state != TransferState::kRunning) return false;
  if (t->info.transferred != t->info.size) {
    refuse(node, link, "file completed before its last byte", id);
    abortTransfer(node, link, t);
    return false;
  }
  finishTransfer(node, link, t, false);
  s->setReadState(BitStreamState{0, 0});
  return handled(event, link, kTransferIncoming);
}

// A transfer whose end event was taken, or discarded, goes; unless its
// link went first, which freed it already.
void forgetFinished(TVex_Node_Private& node, const FinishedTransfer& f) {
  TVex_Node_ConnState* link = node.findLink(f.connection, f.link_serial);
  if (!link || !link->transfers) return;
  FileTransfer* t =
      f.side == kTransferOutgoing ? link->transfers->findOutgoing(f.id) : link->transfers->findIncoming(f.id);
  if (t && t->state == TransferState::kEnded) link->transfers->forget(t);
}

// The end event's transfer: its id starts the event's stream.
bool finishedOf(const NodeEvent* event, FinishedTransfer* f) {
  if (event->transfer_side == kTransferUnresolved || !event->data) return false;
  BitStreamState at = event->data->getReadState();
  event->data->setReadState(BitStreamState{0, 0});
  std::uint32_t id = event->data->getInt(kIdBits);
  event->data->setReadState(at);
  *f = FinishedTransfer{event->connection, event->transfer_link, id, event->transfer_side};
  return true;
}

}  // namespace

// ---------------------------------------------------------------- node record

std::uint32_t TVex_Node_Private::sendFile(const char* path, const char* name, std::uint32_t cid, TVex_BitStream* data,
                                          float share) {
  TVex_Node_ConnState* link = findLink(cid);
  if (!link) {
    delete data;
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::sendFile(): unknown connection: %d", static_cast<int>(cid));
    return 0;
  }
  // Opened first and then measured: the size is that of the file read.
  std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
  if (!file) {
    delete data;
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::sendFile(): cannot open file: %s", path ? path : "");
    return 0;
  }
  bool regular = false;
  std::uint64_t size = 0;
  if (!tvex_platform::fileStatus(file, &regular, &size) || !regular || size > kMaxFileSize) {
    std::fclose(file);
    delete data;
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::sendFile(): unable to retrieve filesize for: %s", path);
    return 0;
  }
  // Without a name the peer learns the file's name, never our directories.
  const char* offered = name ? name : lastComponent(path);
  std::size_t length = offered ? strnlen(offered, kMaxFileNameLength + 1) : 0;
  const char* why = nullptr;
  if (length > kMaxFileNameLength) {
    why = "name longer than 511 characters";
  } else if (!lastComponent(offered)) {
    why = "name holds no file name";
  } else if (requestBits(static_cast<std::uint32_t>(length), data) / 8 > kMaxEventPayloadBytes) {
    why = "name and data exceed the largest event";
  }
  if (why) {
    std::fclose(file);
    delete data;
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::sendFile(): %s: %s", why, path);
    return 0;
  }
  TVex_LinkTransfers* tr = transfersOf(link);
  std::int32_t id = tr ? tr->outgoing.reserveId() : -1;
  FileTransfer* t = id > 0 ? new FileTransfer(static_cast<std::uint32_t>(id), cid, true, now()) : nullptr;
  if (t) {
    t->file = file;
    t->path = path;
    t->name = offered;
    t->share = boundedShare(share);
    t->data = data;
    t->info.size = static_cast<std::uint32_t>(size);
    t->info.path = t->path.getText();
    tr->outgoing.setData(t->id, t);
  }
  if (!t || !tr->queue.append(t)) {
    if (t) {
      tr->forget(t);
    } else {
      std::fclose(file);
      delete data;
      if (id > 0) tr->outgoing.removeId(static_cast<std::uint32_t>(id));
    }
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::sendFile(): out of memory");
    return 0;
  }
  std::uint32_t result = t->id;
  if (tr->queue.getCount() == 1) sendFileRequest(*this, link, t);
  return result;
}

void TVex_Node_Private::acceptFile(std::uint32_t cid, std::uint32_t tid, const char* path, bool accept) {
  TVex_Node_ConnState* link = findLink(cid);
  if (!link) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_Node::acceptFile(): unknown connection: srcID[%d]/transferID[%d]",
                    static_cast<int>(cid), static_cast<int>(tid));
    return;
  }
  // Only an offer still waiting: a second answer would reopen (and truncate) its file.
  FileTransfer* t = link->transfers ? link->transfers->findIncoming(tid) : nullptr;
  if (!t || t->state != TransferState::kOffered) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_Node::acceptFile(): unknown transfer: srcID[%d]/transferID[%d]",
                    static_cast<int>(cid), static_cast<int>(tid));
    return;
  }
  // Without a path the offered name stays: it is its last component already.
  if (path) {
    t->path = path;
    t->info.path = t->path.getText();
  }
  if (accept && link->transfers->openIncomingFiles() >= kMaxOpenIncomingFiles) {
    // The peer decides how many offers come: the line only at powers of two.
    std::uint32_t n = ++link->transfers->refused_opens;
    if ((n & (n - 1)) == 0) {
      logLevelMessage(TVEX_LOG_WARNING,
                      "TVex_Node::acceptFile(): %d incoming files open already, refused: srcID[%d]/transferID[%d] "
                      "(%u refused)",
                      static_cast<int>(kMaxOpenIncomingFiles), static_cast<int>(cid), static_cast<int>(tid),
                      static_cast<unsigned>(n));
    }
    accept = false;
  }
  if (accept) {
    t->file = std::fopen(t->path.getText(), "wb");
    if (!t->file) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::acceptFile(): file %s can't be opened for writing",
                      t->path.getText());
      accept = false;
    } else {
      std::uint64_t ignored = 0;
      tvex_platform::fileStatus(t->file, &t->removable, &ignored);
    }
  }
  if (!queueFileEvent(*this, link, eTVex_EventFileAborted, answerBody(tid, accept))) accept = false;
  if (!accept) {
    // Nothing more happens to a refused offer: it is forgotten now.
    if (t->file) removePartialFile(t);
    link->transfers->forget(t);
    return;
  }
  t->state = TransferState::kRunning;
}

const TVex_FileTransferInfo* TVex_Node_Private::getFileInfo(std::uint32_t cid, std::uint32_t tid) const {
  TVex_Node_ConnState* link = findLink(cid);
  if (!link) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_Node::getFileInfo(): unknown connection: srcID[%d]/transferID[%d]",
                    static_cast<int>(cid), static_cast<int>(tid));
    return &kNoTransfer;
  }
  // The offer first: its path is what the application may pass to acceptFile.
  FileTransfer* t = nullptr;
  if (link->transfers) {
    t = link->transfers->findIncoming(tid);
    if (!t) t = link->transfers->findOutgoing(tid);
  }
  if (!t) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_Node::getFileInfo(): unknown transfer: srcID[%d]/transferID[%d]",
                    static_cast<int>(cid), static_cast<int>(tid));
    return &kNoTransfer;
  }
  return &t->info;
}

bool TVex_Node_Private::fileChunkDue(const TVex_Node_ConnState* link) const {
  if (!link->transfers) return false;
  const LIST<FileTransfer*>::Node* head = link->transfers->queue.first();
  return head && head->data->state == TransferState::kRunning;
}

bool TVex_Node_Private::packFileChunk(TVex_Node_ConnState* link, const TVex_BitStream* packet) {
  // A node that is gone sends no more of its files.
  if (isDetached() || !link->transfers) return false;
  LIST<FileTransfer*>::Node* head = link->transfers->queue.first();
  // A request that found no memory before.
  if (head && head->data->state == TransferState::kQueued) {
    sendFileRequest(*this, link, head->data);
    return true;
  }
  if (!fileChunkDue(link) || link->events.windowFull()) return false;
  std::int32_t room = static_cast<std::int32_t>(packet->getBudget()) - static_cast<std::int32_t>(packet->getBitCount() / 8);
  sendFileChunk(*this, link, link->transfers->queue.first()->data, room);
  return true;
}

bool TVex_Node_Private::dispatchFileEvent(NodeEvent* event) {
  std::uint32_t cid = event->connection;
  if (event->transfer_side == kTransferUnresolved) {
    TVex_Node_ConnState* link = findLink(cid);
    if (!link) {
      if (event->kind == eTVex_EventFileAborted) {
        TVEX_LOG_LIMITED(this, log(TVEX_LOG_ERROR, nullptr,
                                   "Incoming file abortion event cannot be processed, the connection is gone"));
      }
      return false;
    }
    if (!event->data) return false;
    event->data->setReadState(BitStreamState{0, 0});
    bool go = false;
    switch (event->kind) {
      case eTVex_EventFileIncoming:
        go = receiveRequest(*this, link, event);
        break;
      case eTVex_EventFileData:
        go = receiveData(*this, link, event);
        break;
      case eTVex_EventFileAborted:
        go = receiveAnswer(*this, link, event);
        break;
      default:
        go = receiveComplete(*this, link, event);
        break;
    }
    if (!go) return false;
  }
  // What the handling ran may have ended the node.
  if (isDetached() || !public_node) return false;
  TVex_NodeEventInterceptor* interceptor = event_interceptor;
  if (!interceptor) return true;
  // Every file event's stream stands at its transfer id.
  TVex_BitStream* s = event->data;
  BitStreamState at = s->getReadState();
  std::uint32_t tid = s->getInt(kIdBits);
  s->setReadState(at);
  bool keep = true;
  switch (event->kind) {
    case eTVex_EventFileIncoming:
      keep = interceptor->onFileIncoming(public_node, cid, event->remote_role, tid, s);
      break;
    case eTVex_EventFileData:
      keep = interceptor->onFileData(public_node, cid, event->remote_role, tid);
      break;
    case eTVex_EventFileAborted:
      keep = interceptor->onFileAborted(public_node, cid, event->remote_role, tid);
      break;
    default:
      keep = interceptor->onFileComplete(public_node, cid, event->remote_role, tid);
      break;
  }
  s->setReadState(at);
  // An end nobody will take: its transfer is forgotten now, not with the
  // link, so that the peer's later use of the id is no repeat.
  FinishedTransfer f;
  if (!keep && isEndKind(event->kind) && finishedOf(event, &f)) forgetFinished(*this, f);
  return keep;
}

void TVex_Node_Private::noteFinishedTransfer(NodeEvent* event) {
  FinishedTransfer f;
  if (finishedOf(event, &f) && !finished_transfers.append(f)) log(TVEX_LOG_ERROR, nullptr, "out of memory");
}

void TVex_Node_Private::releaseFinishedTransfers() {
  for (LIST<FinishedTransfer>::Node* n = finished_transfers.first(); n; n = n->next) forgetFinished(*this, n->data);
  finished_transfers.clear();
}

// ---------------------------------------------------------------- public node

std::uint32_t TVex_Node::sendFile(const char* path, const char* name, std::uint32_t connectionId, TVex_BitStream* data,
                                  float share) {
  return m_private->sendFile(path, name, connectionId, data, share);
}

void TVex_Node::acceptFile(std::uint32_t connectionId, std::uint32_t transferId, const char* path, bool accept) {
  m_private->acceptFile(connectionId, transferId, path, accept);
}

const TVex_FileTransferInfo* TVex_Node::getFileInfo(std::uint32_t connectionId, std::uint32_t transferId) const {
  return m_private->getFileInfo(connectionId, transferId);
}
