#pragma once
// Handing memory the allocator keeps free back to the system.

namespace qmaudio {

// After a burst of allocations has been freed (a crowd of connections gone), gives the free
// pages the allocator still holds back to the system, so the resident size falls to what is in
// use. Costs a walk over the allocator's free lists: call it after bursts, not per request.
void return_free_memory();

}  // namespace qmaudio
