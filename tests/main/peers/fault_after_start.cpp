// Loaded into every process of a test's agent (LD_PRELOAD), it makes one
// program fail some time after it starts, as a faulty release would: only a
// process that runs the bytes of TEVRIN_TEST_FAULTY_PROGRAM and was started to
// complete an update ("--update-complete"), so that the same bytes running as
// stage two, and every other program, run as they are.
//
//   TEVRIN_TEST_FAULT   "<kind>:<milliseconds>", kind "segv" (ended by SIGSEGV
//                       that long after its start), "exit3" (ends with exit
//                       code 3 then), "stop" (stops itself then, as a release
//                       that hangs after its local API answered), "ports" (no
//                       TCP port can be bound, as in a release whose port
//                       set-up fails) or "hang" (its first TCP port is bound
//                       that long late, as in a release that is slow, or hangs,
//                       before its local API answers)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Compared block by block with the system's calls alone: this runs before the
// program's own start, and its memory allocator may not be ready yet.
bool same_file(const char* left, const char* right) {
    struct stat a {};
    struct stat b {};
    if (::stat(left, &a) != 0 || ::stat(right, &b) != 0 || a.st_size != b.st_size) {
        return false;
    }
    const int first = ::open(left, O_RDONLY | O_CLOEXEC);
    const int second = ::open(right, O_RDONLY | O_CLOEXEC);
    static char block_a[1 << 16];
    static char block_b[1 << 16];
    bool same = first >= 0 && second >= 0;
    while (same) {
        const ssize_t got = ::read(first, block_a, sizeof block_a);
        if (got <= 0) {
            same = got == 0;
            break;
        }
        ssize_t filled = 0;
        while (filled < got) {
            const ssize_t more =
                ::read(second, block_b + filled, static_cast<size_t>(got - filled));
            if (more <= 0) {
                break;
            }
            filled += more;
        }
        same = filled == got && std::memcmp(block_a, block_b, static_cast<size_t>(got)) == 0;
    }
    ::close(first);
    ::close(second);
    return same;
}

bool completes_an_update() {
    static char arguments[1 << 16];
    const int file = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    const ssize_t size = file >= 0 ? ::read(file, arguments, sizeof arguments) : -1;
    ::close(file);
    static const char kSwitch[] = "--update-complete";  // with its ending zero
    for (ssize_t at = 0; size > 0 && at + static_cast<ssize_t>(sizeof kSwitch) <= size; ++at) {
        if ((at == 0 || arguments[at - 1] == '\0') &&
            std::memcmp(arguments + at, kSwitch, sizeof kSwitch) == 0) {
            return true;
        }
    }
    return false;
}

int g_milliseconds = 0;
bool g_segv = false;
bool g_stop = false;
bool g_refuse_ports = false;
int g_hang_milliseconds = 0;

void* fail_later(void*) {
    ::usleep(static_cast<useconds_t>(g_milliseconds) * 1000);
    if (g_stop) {
        ::raise(SIGSTOP);
        return nullptr;
    }
    if (g_segv) {
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
    }
    ::_exit(3);
}

__attribute__((constructor)) void arm_fault() {
    const char* program = std::getenv("TEVRIN_TEST_FAULTY_PROGRAM");
    const char* fault = std::getenv("TEVRIN_TEST_FAULT");
    const char* colon = fault != nullptr ? std::strchr(fault, ':') : nullptr;
    if (program == nullptr || colon == nullptr || !completes_an_update() ||
        !same_file("/proc/self/exe", program)) {
        return;
    }
    if (std::strncmp(fault, "ports:", 6) == 0) {
        g_refuse_ports = true;
        return;
    }
    if (std::strncmp(fault, "hang:", 5) == 0) {
        g_hang_milliseconds = std::atoi(colon + 1);
        return;
    }
    g_segv = std::strncmp(fault, "segv:", 5) == 0;
    g_stop = std::strncmp(fault, "stop:", 5) == 0;
    g_milliseconds = std::atoi(colon + 1);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, fail_later, nullptr) == 0) {
        ::pthread_detach(thread);
    }
}

}  // namespace

// Every bind of the program comes here first.
extern "C" int bind(int descriptor, const sockaddr* address, socklen_t length) {
    if (g_refuse_ports && address != nullptr && address->sa_family == AF_INET) {
        errno = EADDRINUSE;
        return -1;
    }
    if (g_hang_milliseconds > 0 && address != nullptr && address->sa_family == AF_INET) {
        ::usleep(static_cast<useconds_t>(std::exchange(g_hang_milliseconds, 0)) * 1000);
    }
    using Bind = int (*)(int, const sockaddr*, socklen_t);
    static const Bind next = reinterpret_cast<Bind>(::dlsym(RTLD_NEXT, "bind"));
    return next(descriptor, address, length);
}
