#include "platform/system/process.hpp"

#include <sys/types.h>
#include <unistd.h>

namespace qv::platform {

unsigned long current_process_id() {
    return static_cast<unsigned long>(::getpid());
}

unsigned long current_thread_id() {
    return static_cast<unsigned long>(::gettid());
}

}  // namespace qv::platform
