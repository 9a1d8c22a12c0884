// Export macro and the allocation hooks shared by every public class.
#ifndef TARNVEX_EXPORT_H
#define TARNVEX_EXPORT_H

#include <cstddef>
#include <cstdint>

// Symbols are hidden by default; only what carries TVEX_API is part of the
// shared library's interface.
#define TVEX_API __attribute__((visibility("default")))

#if defined(__GNUC__)
#define TVEX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TVEX_PRINTF(fmt, args)
#endif

// Class-level allocation operators routed through the library's memory
// functions. They are noexcept so that a failed allocation yields a null
// pointer and the constructor does not run.
#define TVEX_DECLARE_ALLOCATORS                                        \
  static void* operator new(std::size_t size) noexcept;                \
  static void* operator new[](std::size_t size) noexcept;              \
  static void operator delete(void* p) noexcept;                       \
  static void operator delete[](void* p) noexcept;                     \
  static void* operator new(std::size_t, void* where) noexcept { return where; } \
  static void operator delete(void*, void*) noexcept {}

// Place in one .cpp of the library for each class that declares the above.
#define TVEX_DEFINE_ALLOCATORS(Class)                                          \
  void* Class::operator new(std::size_t size) noexcept { return tvexAlloc(size); } \
  void* Class::operator new[](std::size_t size) noexcept { return tvexAlloc(size); } \
  void Class::operator delete(void* p) noexcept { tvexFree(p); }               \
  void Class::operator delete[](void* p) noexcept { tvexFree(p); }

// Ends the process after logging the failed expression and its source file.
// Exported because inline members of public headers assert too.
[[noreturn]] TVEX_API void tvexAssertFailed(const char* expression, const char* file, int line);

#define TVEX_ASSERT(e) ((e) ? (void)0 : ::tvexAssertFailed(#e, __FILE__, __LINE__))
// For asserts whose line names a message instead of the bare expression.
#define TVEX_ASSERT_MSG(e, msg) ((e) ? (void)0 : ::tvexAssertFailed(msg, __FILE__, __LINE__))

// Allocation through the library's memory functions (see TarnVex::overrideMemoryHandlers).
// Returns null when the size does not fit the 32-bit byte count or the allocation fails.
TVEX_API void* tvexAlloc(std::size_t size) noexcept;
TVEX_API void tvexFree(void* p) noexcept;

#endif
