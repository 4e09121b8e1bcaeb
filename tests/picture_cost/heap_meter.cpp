// Takes over malloc, calloc, realloc, free and the aligned allocators for the whole program and
// hands each call to the C library's own functions, counting the bytes in use as it goes. Left
// out under AddressSanitizer, which brings its own.
#include "picture_cost/heap_meter.h"

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the counting wrappers are left out and the sanitizer's allocator handles
// every call.
#define VELM_HEAP_METER 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELM_HEAP_METER 0
#endif
#endif
#ifndef VELM_HEAP_METER
#define VELM_HEAP_METER 1
#endif

#include <malloc.h>

#include <atomic>
#include <cerrno>

extern "C" {
// The C library's internal entry points, which the wrappers below call so that the real allocator
// runs without calling back into them.
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
}

namespace {

// Bytes in use by usable block size, not by the size asked for, so the allocator's rounding is
// counted too.
[[maybe_unused]] std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_base{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::size_t> g_largest{0};

// Raises g_largest to n; a failed compare_exchange_weak reloads seen, so the loop stops once the
// stored value is n or more.
[[maybe_unused]] void asked(std::size_t n) {
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

[[maybe_unused]] void gained(void* p) {
  if (!p) return;
  // fetch_add returns the total before the addition, so the block's size is added again to get the
  // total after it.
  const std::int64_t now = g_in_use.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                               std::memory_order_relaxed) +
                           static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t seen = g_peak.load(std::memory_order_relaxed);
  while (now > seen && !g_peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

[[maybe_unused]] void lost(void* p) {
  if (p) g_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

namespace velm::heap_meter {

bool counting() { return VELM_HEAP_METER != 0; }

void reset() {
  // Starting the peak at the current total makes peak() zero until the heap grows past it.
  const std::int64_t now = g_in_use.load();
  g_base = now;
  g_peak = now;
  g_largest = 0;
}

std::int64_t peak() { return g_peak.load() - g_base.load(); }

std::size_t largest_request() { return g_largest.load(); }

}  // namespace velm::heap_meter

#if VELM_HEAP_METER
extern "C" {

void* malloc(std::size_t n) {
  asked(n);
  void* p = __libc_malloc(n);
  gained(p);
  return p;
}

void free(void* p) {
  lost(p);
  __libc_free(p);
}

void* calloc(std::size_t count, std::size_t n) {
  // Rejects a count times size that would wrap around size_t before anything is allocated.
  if (n != 0 && count > static_cast<std::size_t>(-1) / n) {
    errno = ENOMEM;
    return nullptr;
  }
  asked(count * n);
  void* p = __libc_calloc(count, n);
  gained(p);
  return p;
}

void* realloc(void* old, std::size_t n) {
  asked(n);
  // The old block's size is read before realloc, because the old pointer may be gone afterwards.
  const std::size_t before = old ? malloc_usable_size(old) : 0;
  void* p = __libc_realloc(old, n);
  if (p) {
    g_in_use.fetch_sub(static_cast<std::int64_t>(before), std::memory_order_relaxed);
    gained(p);
  } else if (n == 0 && old) {
    g_in_use.fetch_sub(static_cast<std::int64_t>(before), std::memory_order_relaxed);
  }
  return p;
}

void* memalign(std::size_t align, std::size_t n) {
  asked(n);
  void* p = __libc_memalign(align, n);
  gained(p);
  return p;
}

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  // The alignment must be a power of two of at least pointer size, so 24 gives EINVAL.
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  asked(n);
  void* p = __libc_memalign(align, n);
  // A null result for a zero-byte request is passed on as success.
  if (!p && n != 0) return ENOMEM;
  gained(p);
  *out = p;
  return 0;
}

// Forwarding to memalign counts the request once, through that wrapper.
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }

void* valloc(std::size_t n) {
  asked(n);
  void* p = __libc_valloc(n);
  gained(p);
  return p;
}

void* pvalloc(std::size_t n) {
  asked(n);
  void* p = __libc_pvalloc(n);
  gained(p);
  return p;
}

}  // extern "C"
#endif
