// The library object. An application creates exactly one, before any control,
// and destroys it after the last control is gone.
#ifndef TARNVEX_LIBRARY_H
#define TARNVEX_LIBRARY_H

#include <cstdint>

#include "tarnvex/tarnvex_export.h"

class TarnVex_Private;

class TVEX_API TarnVex {
 public:
  // No log output.
  TarnVex();
  // Log lines are appended to this file, which is deleted first.
  explicit TarnVex(const char* logFileName);
  // Log lines (without their newline) are passed to this function, on
  // whichever library thread logs them.
  explicit TarnVex(void (*logCallback)(const char*));
  ~TarnVex();

  TarnVex(const TarnVex&) = delete;
  TarnVex& operator=(const TarnVex&) = delete;

  // Starts the socket layer; false when the object could not create its state.
  bool Init();
  // Destroys every socket still registered. Does nothing on an object that
  // could not create its state.
  void Clear();

  // Milliseconds; apply to every connection from their next use on.
  void setConnectionTimeout(std::uint32_t ms);
  void setResendTimeout(std::uint32_t ms);
  // 0: errors and warnings only, 1 (default): plus information, 2+: plus verbose.
  void setLogLevel(unsigned char level);

  // Replaces the functions through which the library allocates; a null
  // argument restores that function's default (malloc / free). Call before
  // anything of the library is allocated. The release function is called
  // for null pointers too, as free is.
  static void overrideMemoryHandlers(void* (*allocFunction)(std::uint32_t), void (*freeFunction)(void*));

  // Monotonic millisecond counter, wrapping at 2^32.
  static std::uint32_t getTime();
  static void Sleep(std::uint32_t ms);

 private:
  TarnVex_Private* m_private;
};

#endif
