// File events of a peer -> a node's event reader and its file transfer
// handling: offers, data, answers and completions as any sender may write
// them, with the receiving application answering offers.
//
// Input: [selector] then records [k][n][n body bytes] (n cut to what is
// left). k bits 0-1: the event kind - 4; bits 2-4: bits dropped from the end
// of the body. Selector bit 0: offers are accepted (else refused, or with
// bit 1 left unanswered); bit 2: accepted into "target.bin" instead of the
// offered name; bit 3: the node's own offer (id 1) is accepted first; bit 4:
// the application drains its events after every record.
//
// Files go to a temporary directory of the process, removed at exit: the
// application accepts an offer into that directory under the name the
// node gives it. The node's own file sits in a subdirectory no offered
// name can reach. Invariants: a file written at
// the offered name sits in that directory under a plain name, no transfer
// holds more bytes than it announced, unanswered offers stay at 16 or
// fewer, and everything is freed with the node.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz_script.h"
#include "tarnvex/tarnvex.h"
#include "tarnvex_core.h"
#include "tarnvex_node_events.h"
#include "tarnvex_node_filetransfer.h"
#include "tarnvex_node_private.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kCid = 3;
// Records one input may hold; bounds the loop.
constexpr int kMaxRecords = 256;

void quiet(const char*) {}

fs::path g_dir;
// The largest size accepted into each path during one input: transfers
// accepted into one path share it, and one that has ended is no longer
// listed but its bytes stay.
std::map<std::string, std::uint32_t> g_accepted;

void leave() {
  std::error_code ec;
  fs::remove_all(g_dir, ec);
}

// Made once: a directory for the process and the node's own file in it.
bool enter() {
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / ("tvex_filefuzz_" + std::to_string(std::rand()) + "_" + std::to_string(i));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      g_dir = p;
      break;
    }
  }
  FUZZ_CHECK(!g_dir.empty());
  std::atexit(leave);
  // Out of reach of every name a peer can offer: those have no directory.
  fs::create_directory(g_dir / "src");
  std::ofstream(g_dir / "src" / "own.bin", std::ios::binary) << "0123456789";
  return true;
}

class Answering : public TVex_NodeEventInterceptor {
 public:
  Answering(std::uint8_t selector) : m_selector(selector) {}
  bool onUserEvent(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_BitStream*, std::uint32_t) override { return true; }
  bool onLinked(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool onSyncRequest(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool onRemoved(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool onFileIncoming(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole, std::uint32_t tid,
                      TVex_BitStream* data) override {
    // The application sees only a plain name.
    const char* path = node->getFileInfo(cid, tid)->path;
    FUZZ_CHECK(path && *path && !std::strchr(path, '/') && !std::strchr(path, '\\'));
    FUZZ_CHECK(std::strcmp(path, ".") != 0 && std::strcmp(path, "..") != 0);
    for (const char* c = path; *c; ++c) FUZZ_CHECK(static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7f);
    data->getInt(32);
    if (m_selector & 1) {
      std::string target = (g_dir / (m_selector & 4 ? "target.bin" : path)).string();
      std::uint32_t& largest = g_accepted[target];
      largest = std::max(largest, node->getFileInfo(cid, tid)->size);
      node->acceptFile(cid, tid, target.c_str(), true);
    } else if (!(m_selector & 2)) {
      node->acceptFile(cid, tid, nullptr, false);
    }
    return true;
  }
  bool onFileData(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t) override { return true; }
  bool onFileAborted(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t) override { return true; }
  bool onFileComplete(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t) override { return true; }

 private:
  std::uint8_t m_selector;
};

void drain(TVex_Node& node) {
  node.checkEventWaiting();
  eTVex_Event kind;
  while (TVex_BitStream* s = node.getNextEvent(&kind, nullptr, nullptr, nullptr)) s->getInt(8);
  node.checkEventWaiting();
}

// What the node queued for its peer is written and acknowledged.
void flush(TVex_Node_Private* rec) {
  TVex_Node_ConnState* link = rec->findLink(kCid);
  if (!link) return;
  TVex_BitStream packet(900);
  LIST<SentEventRecord> sent;
  std::uint32_t bits = 0;
  rec->packEvents(link, &packet, &sent, bits);
  for (LIST<SentEventRecord>::Node* n = sent.first(); n; n = n->next) {
    rec->onEventAcked(kCid, n->data.link_serial, n->data.event_id, n->data.sequence);
  }
}

void checkLink(TVex_Node_Private* rec) {
  TVex_Node_ConnState* link = rec->findLink(kCid);
  if (!link || !link->transfers) return;
  FUZZ_CHECK(link->transfers->pendingOffers() <= kMaxPendingOffers);
  FUZZ_CHECK(link->transfers->openIncomingFiles() <= kMaxOpenIncomingFiles);
  IdMap<FileTransfer*>& in = link->transfers->incoming;
  for (std::int32_t i = 0; i < in.getCount(); ++i) {
    const FileTransfer* t = in.at(i).value;
    FUZZ_CHECK(t->info.transferred <= t->info.size);
    if (!t->file) continue;
    // No transfer writes past the size it announced.
    auto accepted = g_accepted.find(t->path.getText());
    FUZZ_CHECK(accepted != g_accepted.end());
    std::error_code ec;
    std::uintmax_t size = fs::file_size(t->path.getText(), ec);
    FUZZ_CHECK(ec || size <= accepted->second);
  }
}

void clearDirectory() {
  for (const auto& e : fs::directory_iterator(g_dir)) {
    if (e.path().filename() != "src") {
      std::error_code ec;
      fs::remove_all(e.path(), ec);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool once = [] {
    tvexSetLogTargets(nullptr, quiet);
    return enter();
  }();
  (void)once;
  if (size == 0) return 0;
  Script in{data, size};
  std::uint8_t selector = static_cast<std::uint8_t>(in.byte());
  Answering answering(selector);
  {
    TVex_Node node;
    node.beginReplicationSetup(0);
    node.endReplicationSetup();
    TVex_Node_Private* rec = TVex_Node_Private::of(&node);
    rec->role = eTVex_RoleProxy;
    rec->addConnection(kCid);
    TVex_Node_ConnState* link = rec->findLink(kCid);
    link->remote_role = eTVex_RoleAuthority;
    link->flags |= TVEX_CONNSTATE_LINKED;
    node.setEventInterceptor(&answering);
    FUZZ_CHECK(node.sendFile((g_dir / "src" / "own.bin").string().c_str(), nullptr, kCid, nullptr, 1.0f) == 1);
    flush(rec);

    for (int r = 0; r < kMaxRecords && !in.done(); ++r) {
      TVex_BitStream list(0);
      if (r == 0 && (selector & 8)) {
        TVex_BitStream* accept = tvex_filewire::answerBody(1, true);
        tvex_eventwire::Header h{false, kNoSequence, eTVex_EventFileAborted, 0, accept->getBitCount()};
        tvex_eventwire::writeHeader(&list, h, 0);
        tvex_eventwire::writePayload(&list, eTVex_EventFileAborted, accept);
        delete accept;
      }
      std::uint32_t k = in.byte();
      std::uint32_t n = in.byte();
      TVex_BitStream body(0);
      for (std::uint32_t i = 0; i < n && !in.done(); ++i) body.addInt(in.byte(), 8);
      std::uint32_t drop = (k >> 2) & 7;
      if (body.getBitCount() >= drop) {
        std::uint32_t keep = body.getBitCount() - drop;
        body.setWriteState(BitStreamState{static_cast<std::uint16_t>(keep % 8), static_cast<std::uint16_t>(keep / 8)});
      }
      eTVex_Event kind = static_cast<eTVex_Event>(eTVex_EventFileIncoming + (k & 3));
      tvex_eventwire::Header h{false, kNoSequence, kind, 0, body.getBitCount()};
      tvex_eventwire::writeHeader(&list, h, 0);
      tvex_eventwire::writePayload(&list, kind, &body);
      list.addBool(false);
      list.setReadState(BitStreamState{0, 0});
      std::uint32_t bits = 0;
      TVex_Node_ConnState* l = rec->findLink(kCid);
      if (!l) break;
      FUZZ_CHECK(rec->unpackEvents(l, &list, bits, 0));
      checkLink(rec);
      flush(rec);
      if (selector & 16) drain(node);
    }
    drain(node);
    node.setEventInterceptor(nullptr);
  }
  // Only plain files beside our own directory, and our own file intact.
  for (const auto& e : fs::directory_iterator(g_dir)) FUZZ_CHECK(e.path().filename() == "src" || e.is_regular_file());
  std::error_code ec;
  FUZZ_CHECK(fs::file_size(g_dir / "src" / "own.bin", ec) == 10);
  clearDirectory();
  g_accepted.clear();
  return 0;
}
