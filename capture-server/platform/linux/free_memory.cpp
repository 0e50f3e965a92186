// Free memory back to the system through the C library's allocator.

#include <cstdlib>  // defines __GLIBC__ on the GNU C library
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "capture-server/src/os/free_memory.h"

namespace qmaudio {

void return_free_memory() {
#if defined(__GLIBC__)
  // Every arena, not only the main one: threads that handled the crowd freed into their own.
  ::malloc_trim(0);
#endif
}

}  // namespace qmaudio
