// LIST<T>: a doubly linked list of values with a cursor. Nodes are
// allocated one at a time through the library's memory functions; the list
// owns its nodes but never what pointer values point to. No locking: a
// list shared between threads is guarded by its owner.
//
// Cursor: first() and last() set it; an insertion relative to a node sets
// it to that reference node; an insertion into an empty list sets it to the
// new node; removing the cursor's node from a list that keeps other nodes
// leaves it null.
#ifndef TARNVEX_LIST_H
#define TARNVEX_LIST_H

#include <cstdint>

#include "tarnvex_core.h"

template <class T>
class LIST {
 public:
  class Node {
   public:
    Node() : next(nullptr), prev(nullptr), data() {}
    const T& getData() const { return data; }
    void setData(const T& value) { data = value; }

    Node* next;  // null at the end
    Node* prev;  // null at the start
    T data;
  };

  LIST() : m_first(nullptr), m_last(nullptr), m_current(nullptr), m_count(0) {}
  ~LIST() { clear(); }

  LIST(const LIST&) = delete;
  LIST& operator=(const LIST&) = delete;

  // Each insertion returns the new node, or null (list unchanged) when the
  // node cannot be allocated.
  Node* append(const T& value) {
    Node* node = newNode(value);
    if (!node || insertIntoEmpty(node)) return node;
    node->prev = m_last;
    m_last->next = node;
    m_last = node;
    return node;
  }

  Node* prepend(const T& value) {
    Node* node = newNode(value);
    if (!node || insertIntoEmpty(node)) return node;
    node->next = m_first;
    m_first->prev = node;
    m_first = node;
    return node;
  }

  // The reference node must belong to this list; it is ignored when the
  // list is empty. A null reference on a non-empty list inserts nothing.
  Node* insertAfter(Node* ref, const T& value) {
    if (!ref && m_count > 0) return nullptr;
    Node* node = newNode(value);
    if (!node || insertIntoEmpty(node)) return node;
    m_current = ref;
    node->prev = ref;
    node->next = ref->next;
    if (ref->next) {
      ref->next->prev = node;
    } else {
      m_last = node;
    }
    ref->next = node;
    return node;
  }

  Node* insertBefore(Node* ref, const T& value) {
    if (!ref && m_count > 0) return nullptr;
    Node* node = newNode(value);
    if (!node || insertIntoEmpty(node)) return node;
    m_current = ref;
    node->next = ref;
    node->prev = ref->prev;
    if (ref->prev) {
      ref->prev->next = node;
    } else {
      m_first = node;
    }
    ref->prev = node;
    return node;
  }

  // Unlinks and frees the node; returns the node that followed it.
  Node* remove(Node* node) {
    if (!node) return nullptr;
    // Cheap guard against a node of another list, which would corrupt both.
    TVEX_ASSERT_MSG(m_count > 0 && (node->prev ? node->prev->next == node : node == m_first) &&
                        (node->next ? node->next->prev == node : node == m_last),
                    "LIST::remove: node is not in this list");
    Node* following = node->next;
    --m_count;
    if (node->prev) {
      node->prev->next = node->next;
    } else {
      m_first = node->next;
    }
    if (node->next) {
      node->next->prev = node->prev;
    } else {
      m_last = node->prev;
    }
    if (m_current == node) m_current = nullptr;
    tvexDelete(node);
    return following;
  }

  // Removes the first node holding the value; null when there is none.
  Node* removeValue(const T& value) {
    Node* node = find(value);
    return node ? remove(node) : nullptr;
  }

  Node* first() {
    m_current = m_first;
    return m_first;
  }

  Node* last() {
    m_current = m_last;
    return m_last;
  }

  int getCount() const { return m_count; }
  Node* getCurrent() const { return m_current; }

  // The first node holding the value; the cursor is left alone.
  Node* find(const T& value) const {
    for (Node* node = m_first; node; node = node->next) {
      if (node->data == value) return node;
    }
    return nullptr;
  }

  void clear() {
    Node* node = m_first;
    while (node) {
      Node* following = node->next;
      tvexDelete(node);
      node = following;
    }
    m_first = m_last = m_current = nullptr;
    m_count = 0;
  }

 private:
  Node* newNode(const T& value) {
    Node* node = tvexNew<Node>();
    if (!node) return nullptr;
    node->data = value;
    ++m_count;
    return node;
  }

  // Links the only node of a list that was empty; false when it was not.
  bool insertIntoEmpty(Node* node) {
    if (m_first) return false;
    m_first = m_last = m_current = node;
    return true;
  }

  Node* m_first;
  Node* m_last;
  Node* m_current;
  std::int32_t m_count;
};

// A list threaded through links its elements carry (member `link`), with
// the calls of LIST that the hot paths use: linking allocates nothing. An
// element is on at most one such list at a time.
template <class T>
struct ChainLink {
  ChainLink* next;
  ChainLink* prev;
  T* data;
};

template <class T>
class Chain {
 public:
  using Node = ChainLink<T>;

  Chain() : m_first(nullptr), m_last(nullptr), m_count(0) {}
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  Node* first() const { return m_first; }
  Node* last() const { return m_last; }
  int getCount() const { return m_count; }

  Node* append(T* e) {
    Node* n = &e->link;
    n->data = e;
    n->next = nullptr;
    n->prev = m_last;
    if (m_last) {
      m_last->next = n;
    } else {
      m_first = n;
    }
    m_last = n;
    ++m_count;
    return n;
  }

  // ref must be on this list.
  Node* insertBefore(Node* ref, T* e) {
    Node* n = &e->link;
    n->data = e;
    n->next = ref;
    n->prev = ref->prev;
    if (ref->prev) {
      ref->prev->next = n;
    } else {
      m_first = n;
    }
    ref->prev = n;
    ++m_count;
    return n;
  }

  // Unlinks (the element is not freed); returns the node that followed.
  Node* remove(Node* n) {
    Node* following = n->next;
    if (n->prev) {
      n->prev->next = n->next;
    } else {
      m_first = n->next;
    }
    if (n->next) {
      n->next->prev = n->prev;
    } else {
      m_last = n->prev;
    }
    n->next = n->prev = nullptr;
    --m_count;
    return following;
  }

  // Unlinks the first element and returns it; null when empty.
  T* popFront() {
    Node* n = m_first;
    if (!n) return nullptr;
    remove(n);
    return n->data;
  }

  // Moves every element of other to the end of this list, in order.
  void spliceBack(Chain* other) {
    if (!other->m_first) return;
    if (m_last) {
      m_last->next = other->m_first;
      other->m_first->prev = m_last;
    } else {
      m_first = other->m_first;
    }
    m_last = other->m_last;
    m_count += other->m_count;
    other->clear();
  }

  void clear() {
    m_first = m_last = nullptr;
    m_count = 0;
  }

 private:
  Node* m_first;
  Node* m_last;
  int m_count;
};

#endif
