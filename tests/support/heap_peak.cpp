/*
 * Replaces the global operator new and delete with ones that keep a total of live heap bytes and
 * its highest value. during() restarts that peak from the current total, so calls must not nest or
 * overlap.
 */
#include "tests/support/heap_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t n) {
  // malloc(0) may return null, which would look like a failure.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  const std::size_t now = live += malloc_usable_size(p);
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`; the loop ends once the peak is at least `now`, whoever
  // raised it.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  // The size must be read before the block is freed.
  live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace heap_peak {

std::size_t during(const std::function<void()>& work) {
  const std::size_t before = live.load();
  // With 1000 bytes live at the start and a peak of 5000, the result is 4000.
  peak = before;
  work();
  return peak.load() - before;
}

}  // namespace heap_peak
