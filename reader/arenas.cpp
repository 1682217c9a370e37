#include "arenas.h"

#include <cerrno>

#include "log.h"

// jemalloc's control interface, when the program is linked with jemalloc.
extern "C" int mallctl(const char *name, void *oldp, size_t *oldlenp, void *newp, size_t newlen)
    __attribute__((weak));

namespace reader {

void PrepareThreadArenas(size_t threads) {
  if (mallctl == nullptr) return;
  // Moving the calling thread to an arena makes the arena; the thread goes
  // back to arena 0, where it started, and leaves the others unused.
  unsigned index = 1;
  for (; index <= threads; ++index) {
    const int err = mallctl("thread.arena", nullptr, nullptr, &index, sizeof index);
    if (err == EAGAIN) zlog::FatalOutOfMemory();
    if (err != 0) break;  // no arena of that number: every arena exists, threads share them
  }
  index = 0;
  mallctl("thread.arena", nullptr, nullptr, &index, sizeof index);
}

}  // namespace reader
