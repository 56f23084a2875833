// Loaded into the processes of an update (LD_PRELOAD), it stands between them
// and the file system where a test needs to see or change what they do there:
//
//   TEVRIN_TEST_FILE_CALLS    a file to which each rename and removal, and each
//                             fsync of a folder, is appended as a line ("rename
//                             FROM TO", "remove PATH", "fsync FOLDER"), so that
//                             a test can tell whether a rename was made durable
//                             before the next change
//   TEVRIN_TEST_REFUSE_LINKS  "1": every hard link is refused with EPERM, as
//                             for another user's file under protected hard
//                             links, or on a file system without links
//   TEVRIN_TEST_REFUSE_RENAME a text: a rename whose source path contains it is
//                             refused with EACCES
//   TEVRIN_TEST_READ_ONLY     a folder: every removal and rename in it is
//                             refused with EROFS, as on a read-only mount
//   TEVRIN_TEST_FSYNC_FAILS_AFTER a path: once a rename onto it succeeded in
//                             this process, every fsync of a folder fails
//                             with EIO, as on a disk that went bad
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <class Call>
Call next(const char* name) {
    return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

// One line, written at once, so that lines of several processes do not mix.
void record(const char* what, const char* first, const char* second) {
    const char* file = ::getenv("TEVRIN_TEST_FILE_CALLS");
    if (file == nullptr) {
        return;
    }
    char line[2 * PATH_MAX + 32];
    const int length = second != nullptr
                           ? ::snprintf(line, sizeof line, "%s %s %s\n", what, first, second)
                           : ::snprintf(line, sizeof line, "%s %s\n", what, first);
    const int descriptor = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor >= 0 && length > 0) {
        [[maybe_unused]] const ssize_t written =
            ::write(descriptor, line, static_cast<size_t>(length));
    }
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

// Whether `path` lies in the folder that TEVRIN_TEST_READ_ONLY names.
bool read_only(const char* path) {
    const char* folder = ::getenv("TEVRIN_TEST_READ_ONLY");
    if (folder == nullptr || folder[0] == '\0') {
        return false;
    }
    const size_t length = ::strlen(folder);
    return ::strncmp(path, folder, length) == 0 && path[length] == '/' &&
           ::strchr(path + length + 1, '/') == nullptr;
}

// Set once a rename onto TEVRIN_TEST_FSYNC_FAILS_AFTER succeeded.
bool g_fsync_fails = false;

}  // namespace

extern "C" int link(const char* from, const char* to) {
    const char* refuse = ::getenv("TEVRIN_TEST_REFUSE_LINKS");
    if (refuse != nullptr && ::strcmp(refuse, "1") == 0) {
        errno = EPERM;
        return -1;
    }
    static const auto call = next<int (*)(const char*, const char*)>("link");
    return call(from, to);
}

extern "C" int rename(const char* from, const char* to) {
    const char* refuse = ::getenv("TEVRIN_TEST_REFUSE_RENAME");
    if (refuse != nullptr && refuse[0] != '\0' && ::strstr(from, refuse) != nullptr) {
        errno = EACCES;
        return -1;
    }
    if (read_only(from) || read_only(to)) {
        errno = EROFS;
        return -1;
    }
    static const auto call = next<int (*)(const char*, const char*)>("rename");
    const int result = call(from, to);
    if (result == 0) {
        record("rename", from, to);
        const char* after = ::getenv("TEVRIN_TEST_FSYNC_FAILS_AFTER");
        g_fsync_fails = g_fsync_fails || (after != nullptr && ::strcmp(after, to) == 0);
    }
    return result;
}

extern "C" int unlink(const char* path) {
    if (read_only(path)) {
        errno = EROFS;
        return -1;
    }
    static const auto call = next<int (*)(const char*)>("unlink");
    const int result = call(path);
    if (result == 0) {
        record("remove", path, nullptr);
    }
    return result;
}

extern "C" int remove(const char* path) {
    if (read_only(path)) {
        errno = EROFS;
        return -1;
    }
    static const auto call = next<int (*)(const char*)>("remove");
    const int result = call(path);
    if (result == 0) {
        record("remove", path, nullptr);
    }
    return result;
}

extern "C" int fsync(int descriptor) {
    struct stat folder {};
    if (g_fsync_fails && ::fstat(descriptor, &folder) == 0 && S_ISDIR(folder.st_mode)) {
        errno = EIO;
        return -1;
    }
    static const auto call = next<int (*)(int)>("fsync");
    const int result = call(descriptor);
    struct stat status {};
    char link[64];
    char path[PATH_MAX];
    if (result == 0 && ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
        const ssize_t length = ::readlink(link, path, sizeof path - 1);
        if (length > 0) {
            path[length] = '\0';
            record("fsync", path, nullptr);
        }
    }
    return result;
}
