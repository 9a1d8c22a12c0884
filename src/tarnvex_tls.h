// Per-thread record: replicator unpacking state and the text buffers behind
// pointers that the library returns.
#ifndef TARNVEX_TLS_H
#define TARNVEX_TLS_H

#include "tarnvex/tarnvex_types.h"

class TVex_BitStream;
class TVex_Replicator;

struct TlsData {
  TVex_BitStream* unpack_stream;   // stream whose replicator data is being unpacked
  BitStreamState peek_position;    // read position saved for a peek
  void* peek_data;                 // data stored by the peeking replicator
  TVex_Replicator* peek_owner;     // the replicator that stored peek_data (frees it)
  bool peek_position_saved;
  bool replicator_building;        // a replication setup is open on this thread
  char string_buffer[2048];        // TVex_BitStream::getStringStatic
  char address_buffer[256];        // TVex_Address text forms
};

// The calling thread's record, created zero-filled on first use and freed when
// the thread ends. Null only when the record cannot be allocated.
TlsData* getTlsData();

// The record if this thread already has one, without creating it.
TlsData* peekTlsData();

#endif
