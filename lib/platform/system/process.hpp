#pragma once
// Identity of the running process and of the calling thread, as the numbers the
// operating system shows for them (the ones a log line carries).

namespace qv::platform {

unsigned long current_process_id();

// The kernel's id of the calling thread, not a pthread handle: it matches what
// process listings and debuggers show.
unsigned long current_thread_id();

}  // namespace qv::platform
