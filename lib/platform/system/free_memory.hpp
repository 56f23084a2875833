#pragma once
// Giving memory the program freed back to the system.

namespace qv::platform {

// The allocator keeps what the program frees for later use, so a burst of
// large blocks would stay resident after they were freed; this hands the whole
// free pages it holds back to the system. Costs a walk over the heap: call it
// after a burst, not after every block.
void return_free_memory();

}  // namespace qv::platform
