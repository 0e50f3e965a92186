#include "tts-server/src/os/memory_footprint.h"

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qmtts {

// glibc keeps freed chunks in its arenas (one per thread that allocated) and returns only the
// top of each; malloc_trim also returns the whole free pages in between.
void release_freed_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace qmtts
