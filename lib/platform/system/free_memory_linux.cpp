#include "platform/system/free_memory.hpp"

#include <malloc.h>

namespace qv::platform {

void return_free_memory() {
    // Every arena, not only the main one: the pages of free blocks inside the
    // heaps go back too, not only the free end of each.
    ::malloc_trim(0);
}

}  // namespace qv::platform
