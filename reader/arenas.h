// Allocator arenas for the threads of a task pool.
#pragma once

#include <cstddef>

namespace reader {

// Called before a pool starts its threads.  jemalloc gives a new thread an
// arena of its own at the thread's first allocation and, when the memory for
// a new arena cannot be had, crashes instead of failing the allocation.  A
// new thread takes an existing arena that no thread uses before it makes
// one, so this makes that many arenas now, on the calling thread, and a
// failure to make one is the fatal out-of-memory event.  Does nothing when
// the program is not linked with jemalloc.
void PrepareThreadArenas(size_t threads);

}  // namespace reader
