// TVex_Node: the public face of a node record. Calls that may run
// application code (replicator hooks while links are made or ended) hold a
// registry step, so that no record is freed under them.
#include "tarnvex/tarnvex_node.h"

#include "tarnvex/tarnvex_replicator.h"
#include "tarnvex/tarnvex_replicator_bool.h"
#include "tarnvex/tarnvex_replicator_interpolate.h"
#include "tarnvex/tarnvex_replicator_numeric.h"
#include "tarnvex/tarnvex_replicator_string.h"
#include "tarnvex_core.h"
#include "tarnvex_node_private.h"
#include "tarnvex_noderegistry.h"

TVEX_DEFINE_ALLOCATORS(TVex_Node)

TVex_Node::TVex_Node() : m_private(new TVex_Node_Private(this)) {
  // The methods below use m_private without a null test, so a node must not go into use without
  // its record.
  if (!m_private) fatalError("TVex_Node::TVex_Node(): out of memory");
}

TVex_Node::~TVex_Node() {
  // The record is given up through release() instead of being deleted here. A record can be
  // without its public node: the file event dispatch tests isDetached() and public_node for that
  // case.
  TVex_Node_Private::release(m_private);
  m_private = nullptr;
}

bool TVex_Node::registerNodeUnique(std::uint32_t classId, eTVex_NodeRole role, TVex_Control* control) {
  TVex_NodeRegistry* registry = tvexNodeRegistryOf(control);
  // The step is a local object, so it is still held while the return expression runs
  // registerWith() and ends only once the result is known. The three registrations below depend on
  // the same order.
  TVex_RegistryStep step(registry);
  return m_private->registerWith(registry, TVEX_REG_UNIQUE, classId, 0, role);
}

bool TVex_Node::registerNodeByTag(std::uint32_t classId, std::uint32_t tag, eTVex_NodeRole role,
                                  TVex_Control* control) {
  TVex_NodeRegistry* registry = tvexNodeRegistryOf(control);
  TVex_RegistryStep step(registry);
  // This is the one registration that passes on a tag from the caller; the other three pass 0.
  return m_private->registerWith(registry, TVEX_REG_TAG, classId, tag, role);
}

bool TVex_Node::registerNodeDynamic(std::uint32_t classId, TVex_Control* control) {
  TVex_NodeRegistry* registry = tvexNodeRegistryOf(control);
  TVex_RegistryStep step(registry);
  // The caller does not choose the role: dynamicRole() takes it from the registry, and as an
  // argument of registerWith() it is worked out while the step is already held.
  return m_private->registerWith(registry, TVEX_REG_DYNAMIC, classId, 0, TVex_Node_Private::dynamicRole(registry));
}

bool TVex_Node::registerRequestedNode(std::uint32_t classId, TVex_Control* control) {
  TVex_NodeRegistry* registry = tvexNodeRegistryOf(control);
  TVex_RegistryStep step(registry);
  // The mode is the same as in registerNodeDynamic(), but the role is fixed to proxy and the
  // registry is not asked for it.
  return m_private->registerWith(registry, TVEX_REG_DYNAMIC, classId, 0, eTVex_RoleProxy);
}

// False covers two outcomes. Without a fresh record, m_private still points to the one it had.
// With a fresh record that lacks some replicators, the swap has taken place all the same and an
// error is logged. A caller must therefore not read false as "nothing changed".
bool TVex_Node::unregisterNode() {
  bool complete = true;
  TVex_Node_Private* fresh = TVex_Node_Private::unregister(m_private, &complete);
  if (!fresh) return false;
  // From here on each call on this node reaches the fresh record. A pointer to the earlier record
  // must not be kept across unregisterNode().
  m_private = fresh;
  if (!complete) fresh->log(TVEX_LOG_ERROR, "unregisterNode()", "not every replicator could be kept");
  return complete;
}

void TVex_Node::setUpdatePriority(std::uint16_t priority) { m_private->setUpdatePriority(priority); }

void TVex_Node::setPrivate(bool on) { m_private->setPrivate(on); }

void TVex_Node::setOwner(std::uint32_t connectionId, bool owner) { m_private->setOwner(connectionId, owner); }

void TVex_Node::setMustSync(bool on, std::uint16_t syncPriority) { m_private->setMustSync(on, syncPriority); }

void TVex_Node::applyForTarnLevel(std::uint8_t level) {
  // This call is given no control, unlike the registrations, so the registry for the step comes
  // from the record itself.
  TVex_RegistryStep step(m_private->registry);
  m_private->applyForTarnLevel(level);
}

void TVex_Node::removeFromTarnLevel(std::uint8_t level) {
  TVex_RegistryStep step(m_private->registry);
  m_private->removeFromTarnLevel(level);
}

void TVex_Node::setConnectionSpecificRelevance(std::uint32_t connectionId, float relevance) {
  m_private->setConnectionSpecificRelevance(connectionId, relevance);
}

std::uint32_t TVex_Node::getRelevantConnectionCount() const { return m_private->getRelevantConnectionCount(); }

int TVex_Node::getRelevantConnections(std::uint32_t* ids, std::uint32_t max, std::uint32_t* count) const {
  return m_private->getRelevantConnections(ids, max, count);
}

void TVex_Node::setAnnounceData(TVex_BitStream* data) { m_private->setAnnounceData(data); }

// The pointer is stored as given, and one set earlier is overwritten without being freed, so what
// it points to stays the application's to manage.
void TVex_Node::setUserData(void* data) { m_private->user_data = data; }

void* TVex_Node::getUserData() const { return m_private->user_data; }

// This overload works by connection id and passes on the result of setLinkUserData(), while the
// one without an id overwrites a single pointer in the record and has nothing to report.
bool TVex_Node::setUserData(std::uint32_t connectionId, void* data) {
  return m_private->setLinkUserData(connectionId, data);
}

void* TVex_Node::getUserData(std::uint32_t connectionId) const { return m_private->getLinkUserData(connectionId); }

TVex_Control* TVex_Node::getControl() const { return m_private->getControl(); }

// The answer comes from the current record, so after unregisterNode() has swapped records it is
// the fresh record's id, not the earlier one.
std::uint32_t TVex_Node::getNetworkID() const { return m_private->network_id; }

eTVex_NodeRole TVex_Node::getRole() const { return m_private->role; }

std::uint32_t TVex_Node::getUpdateDelta() const { return m_private->getUpdateDelta(); }

void TVex_Node::setEventNotification(bool linked, bool removed) { m_private->setEventNotification(linked, removed); }

void TVex_Node::disconnectAll() {
  TVex_RegistryStep step(m_private->registry);
  m_private->removeAllConnections();
}

// Only the bare pointer is stored, so the interceptor has to stay alive while it is set. Null
// turns interception off: dispatchFileEvent() then lets a file event it has handled go on to the
// application.
void TVex_Node::setEventInterceptor(TVex_NodeEventInterceptor* interceptor) {
  m_private->event_interceptor = interceptor;
}

void TVex_Node::setReplicationInterceptor(TVex_NodeReplicationInterceptor* interceptor) {
  m_private->replication_interceptor = interceptor;
}

// The add calls below that build a replicator read this id at that moment and pass it to the
// constructor, so it has to be set before the adds it is meant for. Setting 3, adding A, setting 4
// and adding B builds A with 3 and B with 4.
void TVex_Node::setInterceptID(std::uint8_t id) { m_private->intercept_id = id; }

std::uint32_t TVex_Node::getEstimatedTimeUntilPossibleUpdate() const {
  return m_private->getEstimatedTimeUntilPossibleUpdate();
}

std::uint32_t TVex_Node::getCurrentUpdateRate() const { return m_private->getCurrentUpdateRate(); }

bool TVex_Node::beginReplicationSetup(std::uint16_t slots) { return m_private->beginReplicationSetup(slots); }

bool TVex_Node::endReplicationSetup() { return m_private->endReplicationSetup(); }

void TVex_Node::addReplicationInt(std::int32_t* variable, std::uint8_t bits, bool isSigned, std::uint8_t flags,
                                  std::uint8_t rules, std::int16_t minDelay, std::int16_t maxDelay) {
  TVex_Node_Private* p = m_private;
  // prepareAdd() gets the address of flags and may change them, so it has to run before flags go
  // to the constructor and to addCreatedReplicator(). When it refuses, the method returns before
  // anything is allocated. The other typed add calls follow the same order.
  if (!p->prepareAdd(&flags)) return;
  TVex_Replicator* r;
  if (isSigned) {
    r = new TVex_Replicate_Numeric<std::int32_t*, 1>(variable, bits, flags, rules, p->intercept_id, minDelay,
                                                      maxDelay);
  } else {
    // The same 32 bits read as unsigned.
    r = new TVex_Replicate_Numeric<std::uint32_t*, 1>(reinterpret_cast<std::uint32_t*>(variable), bits, flags, rules,
                                                       p->intercept_id, minDelay, maxDelay);
  }
  // The result of new is not tested here, so addCreatedReplicator() is the place where a null
  // replicator has to be dealt with.
  p->addCreatedReplicator(r, flags, "addReplicationInt()");
}

void TVex_Node::addReplicationFloat(float* variable, std::uint8_t bits, std::uint8_t flags, std::uint8_t rules,
                                    std::int16_t minDelay, std::int16_t maxDelay) {
  TVex_Node_Private* p = m_private;
  if (!p->prepareAdd(&flags)) return;
  // The replicator is built from the variable's address, not its value, so the variable has to
  // stay in place for as long as the replicator uses it.
  p->addCreatedReplicator(
      new TVex_Replicate_Numeric<float*, 1>(variable, bits, flags, rules, p->intercept_id, minDelay, maxDelay), flags,
      "addReplicationFloat()");
}

void TVex_Node::addInterpolationInt(std::int32_t* variable, std::uint8_t bits, bool isSigned, std::uint8_t flags,
                                    std::uint8_t rules, std::int32_t maxDistance, std::int32_t* second,
                                    std::int16_t minDelay, std::int16_t maxDelay, float factor) {
  TVex_Node_Private* p = m_private;
  if (!p->prepareAdd(&flags)) return;
  TVex_Replicator* r;
  if (isSigned) {
    r = new TVex_Interpolate<std::int32_t*, 1>(variable, bits, flags, rules, maxDistance, second, p->intercept_id,
                                                minDelay, maxDelay, factor);
  } else {
    // Both the variable and the second pointer are read as unsigned, and a null second stays null
    // through the cast. maxDistance is converted by value, so -1 arrives as 4294967295, the
    // largest distance there is.
    r = new TVex_Interpolate<std::uint32_t*, 1>(reinterpret_cast<std::uint32_t*>(variable), bits, flags, rules,
                                                 static_cast<std::uint32_t>(maxDistance),
                                                 reinterpret_cast<std::uint32_t*>(second), p->intercept_id, minDelay,
                                                 maxDelay, factor);
  }
  p->addCreatedReplicator(r, flags, "addInterpolationInt()");
}

void TVex_Node::addInterpolationFloat(float* variable, std::uint8_t bits, std::uint8_t flags, std::uint8_t rules,
                                      float maxDistance, float* second, std::int16_t minDelay, std::int16_t maxDelay,
                                      float factor) {
  TVex_Node_Private* p = m_private;
  if (!p->prepareAdd(&flags)) return;
  p->addCreatedReplicator(new TVex_Interpolate<float*, 1>(variable, bits, flags, rules, maxDistance, second,
                                                           p->intercept_id, minDelay, maxDelay, factor),
                          flags, "addInterpolationFloat()");
}

void TVex_Node::addReplicationBool(bool* variable, std::uint8_t flags, std::uint8_t rules, std::int16_t minDelay,
                                   std::int16_t maxDelay) {
  TVex_Node_Private* p = m_private;
  if (!p->prepareAdd(&flags)) return;
  // A bool needs no bit width or signedness, so flags and rules follow the variable directly in
  // the argument list.
  p->addCreatedReplicator(new TVex_Replicate_Boolp(variable, flags, rules, p->intercept_id, minDelay, maxDelay), flags,
                          "addReplicationBool()");
}

void TVex_Node::addReplicationString(char* variable, std::uint16_t maxLength, std::uint8_t flags, std::uint8_t rules,
                                     std::int16_t minDelay, std::int16_t maxDelay) {
  TVex_Node_Private* p = m_private;
  if (!p->prepareAdd(&flags)) return;
  // maxLength takes the place of the bit width that the numeric adds pass, and being 16 bits wide
  // it cannot exceed 65535.
  p->addCreatedReplicator(
      new TVex_Replicate_Stringp(variable, maxLength, flags, rules, p->intercept_id, minDelay, maxDelay), flags,
      "addReplicationString()");
}

// This path is for replicators the caller has built. Neither prepareAdd() nor the node's intercept
// id is applied here, so the replicator keeps the settings it was constructed with. The owned flag
// goes on to the record unchanged.
void TVex_Node::addReplicator(TVex_Replicator* replicator, bool owned) { m_private->addReplicator(replicator, owned); }
