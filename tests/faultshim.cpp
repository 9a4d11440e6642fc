// The fault shim, preloaded (LD_PRELOAD) into a program under a fault test.
// It logs every fsync and fdatasync on a directory and every rename and linkat (the two ways a commit puts the
// file in place), in call order, to the file named by BDL2_SHIM_LOG, and with
// BDL2_SHIM_FAIL set to "fsync", "fdatasync" or "rename" makes that call fail
// with EIO; set to "link", link() and a linkat() to a lock file fail with
// EPERM, as on a file system without hard links. With BDL2_SHIM_FAIL set to
// "read", reads of the file whose real path is BDL2_SHIM_PATH return its
// first BDL2_SHIM_READ_GOOD bytes (none when unset) and then fail with EIO,
// as a failing disk does;
// BDL2_SHIM_READ_ERROR names another errno value to fail with, and
// BDL2_SHIM_READ_FAILURES lets only that many reads fail (a network file
// system whose handle went stale fails until the name is looked up again).
//
// With BDL2_SHIM_EXCL set to "eperm", an exclusive create of a file that
// exists fails with EPERM in place of EEXIST, as it does over SFTP (sshfs);
// each is logged as "excl-eperm". Set to "eperm-absent", the first three
// exclusive creates of the lock file fail so although no lock file is
// there (the winner of the race has released it already). With BDL2_SHIM_TMPFILE set to
// "unsupported", opening an unnamed file (O_TMPFILE) fails with EOPNOTSUPP,
// as on FUSE and NFS.
//
// With BDL2_SHIM_HANDOVER naming a lock file and BDL2_SHIM_HANDOVER_FILES a
// colon-separated list of files, each kill(pid, 0), a writer asking whether
// the holder that it has just read still runs, first moves the next of those
// files over the lock file, logged as "handover": that holder has left, and
// another writer has taken the lock, without a native lock that this process
// can see (as through a network mount of the directory).
//
// With BDL2_SHIM_STOP naming a step of the writer lock, the process stops
// itself (SIGSTOP) at that step, once, logging "stopped <step>", as a writer
// stalled by swap, a paused VM or a hung mount: "create" right after its lock
// file appeared under the lock's name, "read" right after it opened a lock
// file to judge it, "breaker" right after it took the right to take a lock
// over (an exclusive lock on the first byte of scripts.js.lock.guard), "pin"
// right after it moved a lock file left behind aside, "release" right before
// it moves its own lock file aside to remove it, or removes it by name,
// "save" right before it syncs the new content of a save (the first
// fdatasync of a file other than the lock file: a writer that holds the
// lock, before its commit), "commit" right before the rename that puts the
// index "scripts.js" in place (the commit's last step before it shows). With
// BDL2_SHIM_LOCKS set to "unshared", the process sees no other process's OFD
// lock or flock, as through a file system that does not share kernel locks
// between hosts. With BDL2_SHIM_FSTYPE set to "fuse", fstatfs reports
// every file system as FUSE's, as the lock judges a lock file on GlusterFS.
// BDL2_SHIM_CLOCK_SHIFT moves
// the process's wall clock by that many seconds, as on a host whose clock is
// off.
//
// With BDL2_SHIM_RAISE_AT set to n, the process raises a signal on itself
// (BDL2_SHIM_RAISE, a signal number; SIGKILL when unset) right before its
// n-th step, counting every rename, renameat, renameat2, linkat, unlinkat,
// fsync and fdatasync, whatever it acts on: a test that raises at n = 1, 2,
// ... until the program runs to its end interrupts it between every two of
// its steps on disk.
//
// BDL2_SHIM_FAULTS breaks chosen calls by their count: a comma-separated
// list of CALL:N:ERROR[:PATH], where CALL is "open" (open, open64, openat and
// openat64 alike), "fstat", "fchown", "fchmod" or "fsync-dir" (an fsync of a
// directory), N the call that fails, counted from 1 among the calls that
// match (with "N+", that one and every later one), ERROR an errno name
// (EIO, EACCES, EPERM, ESTALE, EMFILE, ENFILE) or number, and PATH, where
// given, the real path of the file the call must concern to match.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/file.h>
#include <sys/statfs.h>

namespace {

template<typename Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int realFstat(int fd, struct stat* status)
{
    return next<int (*)(int, struct stat*)>("fstat")(fd, status);
}

bool failing(const char* call, const char* variable = "BDL2_SHIM_FAIL")
{
    const char* fail = std::getenv(variable);
    return fail && std::strcmp(fail, call) == 0;
}

void logLine(const char* what, const char* path)
{
    const char* log = std::getenv("BDL2_SHIM_LOG");
    if (!log)
        return;
    if (FILE* f = std::fopen(log, "a")) {
        std::fprintf(f, "%s %s\n", what, path);
        std::fclose(f);
    }
}

// The path of the file or directory open as fd.
std::string pathOf(int fd)
{
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return std::string(path, size_t(n < 0 ? 0 : n));
}

void logIfDirectory(const char* what, int fd)
{
    struct stat st;
    if (realFstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    logLine(what, pathOf(fd).c_str());
}

// The path a call relative to a directory descriptor reaches, as the log
// names it.
void logLineAt(const char* what, int dir, const char* name)
{
    if (dir == AT_FDCWD || name[0] == '/') {
        logLine(what, name);
        return;
    }
    logLine(what, (pathOf(dir) + '/' + name).c_str());
}

bool refersTo(int fd, const char* path)
{
    return path && pathOf(fd) == path;
}

bool isLockFile(const char* path)
{
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    return path && std::strcmp(slash ? slash + 1 : path, "scripts.js.lock") == 0;
}

bool isIndex(const char* path)
{
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    return path && std::strcmp(slash ? slash + 1 : path, "scripts.js") == 0;
}

bool refersToSuffix(int fd, const char* suffix)
{
    const std::string target = pathOf(fd);
    const size_t length = std::strlen(suffix);
    return target.size() >= length && target.compare(target.size() - length, length, suffix) == 0;
}

// Counts one step on disk, and raises the signal asked for before the n-th.
void step()
{
    static std::atomic<long> steps{0};
    const char* at = std::getenv("BDL2_SHIM_RAISE_AT");
    if (!at || ++steps != std::atol(at))
        return;
    const char* signal = std::getenv("BDL2_SHIM_RAISE");
    raise(signal ? std::atoi(signal) : SIGKILL);
}

void stopAt(const char* step)
{
    static bool stopped = false;
    if (stopped || !failing(step, "BDL2_SHIM_STOP"))
        return;
    stopped = true;
    logLine("stopped", step);
    raise(SIGSTOP);
}

int exclusiveCreateFailed(int fd, const char* path, int flags)
{

    if (fd < 0 && errno == EEXIST && (flags & O_EXCL) != 0 && failing("eperm", "BDL2_SHIM_EXCL")) {
        logLine("excl-eperm", path);
        errno = EPERM;
    }
    return fd;
}

bool tmpfileRefused(int flags)
{
    if ((flags & O_TMPFILE) != O_TMPFILE || !failing("unsupported", "BDL2_SHIM_TMPFILE"))
        return false;
    errno = EOPNOTSUPP;
    return true;
}

// One fault of BDL2_SHIM_FAULTS, with the count of the calls it matched.
struct CountedFault
{
    std::string call;
    long at = 0;
    bool andLater = false;
    int error = 0;
    std::string path;
    long calls = 0;
};

int errorNamed(const std::string& name)
{
    static const struct
    {
        const char* name;
        int value;
    } names[] = {{"EIO", EIO}, {"EACCES", EACCES}, {"EPERM", EPERM}, {"ESTALE", ESTALE}, {"EMFILE", EMFILE},
        {"ENFILE", ENFILE}};
    for (const auto& entry : names) {
        if (name == entry.name)
            return entry.value;
    }
    return std::atoi(name.c_str());
}

CountedFault parsedFault(const std::string& text)
{
    CountedFault fault;
    const std::string::size_type first = text.find(':');
    const std::string::size_type second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos)
        return fault;
    const std::string::size_type third = text.find(':', second + 1);
    fault.call = text.substr(0, first);
    const std::string count = text.substr(first + 1, second - first - 1);
    fault.andLater = !count.empty() && count.back() == '+';
    fault.at = std::atol(count.c_str());
    fault.error = errorNamed(text.substr(second + 1, third == std::string::npos ? third : third - second - 1));
    if (third != std::string::npos)
        fault.path = text.substr(third + 1);
    return fault;
}

// The faults of BDL2_SHIM_FAULTS, read once.
std::vector<CountedFault>& countedFaults()
{
    static std::vector<CountedFault> faults = [] {
        std::vector<CountedFault> parsed;
        const char* setting = std::getenv("BDL2_SHIM_FAULTS");
        std::string rest = setting ? setting : "";
        while (!rest.empty()) {
            const std::string::size_type comma = rest.find(',');
            parsed.push_back(parsedFault(rest.substr(0, comma)));
            rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
        }
        return parsed;
    }();
    return faults;
}

// The error the counted faults give this call of `call` on the file at
// path (empty where unknown), or 0 where it goes through; every fault of
// that call whose path matches counts it.
int countedError(const char* call, const std::string& path)
{
    int error = 0;
    for (CountedFault& fault : countedFaults()) {
        if (fault.call != call || (!fault.path.empty() && fault.path != path))
            continue;
        ++fault.calls;
        if (fault.calls == fault.at || (fault.andLater && fault.calls > fault.at))
            error = fault.error;
    }
    if (error != 0)
        logLine("fault", call);
    return error;
}

bool hasCountedFault(const char* call, bool withPath)
{
    for (const CountedFault& fault : countedFaults()) {
        if (fault.call == call && fault.path.empty() != withPath)
            return true;
    }
    return false;
}

// An open as counted faults say: those without a path fail before the call,
// those with one fail the call that opened that file.
template<typename Open>
int countedOpen(const Open& open)
{
    if (hasCountedFault("open", false)) {
        if (const int error = countedError("open", std::string())) {
            errno = error;
            return -1;
        }
    }
    const int fd = open();
    if (fd >= 0 && hasCountedFault("open", true)) {
        if (const int error = countedError("open", pathOf(fd))) {
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

// For a call on a descriptor: the error its counted faults give, 0 for none.
int countedErrorOn(const char* call, int fd)
{
    if (!hasCountedFault(call, false) && !hasCountedFault(call, true))
        return 0;
    return countedError(call, hasCountedFault(call, true) ? pathOf(fd) : std::string());
}

int openFile(const char* symbol, const char* path, int flags, mode_t mode)
{
    if (tmpfileRefused(flags))
        return -1;
    const int fd = countedOpen([&] { return next<int (*)(const char*, int, ...)>(symbol)(path, flags, mode); });
    return exclusiveCreateFailed(fd, path, flags);
}

int openFileAt(const char* symbol, int dir, const char* path, int flags, mode_t mode)
{
    if (tmpfileRefused(flags))
        return -1;
    static int absentRaces = 0;
    if ((flags & O_EXCL) != 0 && isLockFile(path) && failing("eperm-absent", "BDL2_SHIM_EXCL") && absentRaces < 3) {
        ++absentRaces;
        logLine("excl-eperm", path);
        errno = EPERM;
        return -1;
    }
    const int fd
        = countedOpen([&] { return next<int (*)(int, const char*, int, ...)>(symbol)(dir, path, flags, mode); });
    if (fd >= 0 && isLockFile(path)) {
        if ((flags & O_CREAT) != 0)
            stopAt("create");
        else if ((flags & O_ACCMODE) == O_RDONLY)
            stopAt("read");
    }
    return exclusiveCreateFailed(fd, path, flags);
}

int lockControl(const char* symbol, int fd, int cmd, void* argument)
{
    const auto real = next<int (*)(int, int, ...)>(symbol);
    if (cmd == F_OFD_GETLK && failing("unshared", "BDL2_SHIM_LOCKS")) {
        const int result = real(fd, cmd, argument);
        static_cast<struct flock*>(argument)->l_type = F_UNLCK;
        return result;
    }
    const int result = real(fd, cmd, argument);
    const auto* lock = static_cast<const struct flock*>(argument);
    if (result == 0 && cmd == F_OFD_SETLK && lock->l_type == F_WRLCK && lock->l_start == 0 && lock->l_len == 1
        && refersToSuffix(fd, "/scripts.js.lock.guard"))
        stopAt("breaker");
    return result;
}

mode_t modeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

} // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count)
{
    static long failures = 0;
    const char* allowed = std::getenv("BDL2_SHIM_READ_FAILURES");
    const bool mayFail = !allowed || failures < std::atol(allowed);
    if (mayFail && failing("read") && refersTo(fd, std::getenv("BDL2_SHIM_PATH"))) {
        const char* good = std::getenv("BDL2_SHIM_READ_GOOD");
        const off_t goodBytes = good ? std::atoll(good) : 0;
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= goodBytes) {
            ++failures;
            const char* error = std::getenv("BDL2_SHIM_READ_ERROR");
            errno = error ? std::atoi(error) : EIO;
            return -1;
        }
        if (off_t(count) > goodBytes - at)
            count = size_t(goodBytes - at);
    }
    return next<ssize_t (*)(int, void*, size_t)>("read")(fd, buffer, count);
}

// Qt opens files with open64, the library's own lock files with open.
int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openFile("open64", path, flags, mode);
}

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openFile("open", path, flags, mode);
}

// The library's lock opens its files relative to the scripts directory.
int openat(int dir, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openFileAt("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openFileAt("openat64", dir, path, flags, mode);
}

int fstat(int fd, struct stat* status)
{
    if (const int error = countedErrorOn("fstat", fd)) {
        errno = error;
        return -1;
    }
    return realFstat(fd, status);
}

// Qt's calls, built for large files, and the library's are one call here.
int fstat64(int fd, struct stat64* status)
{
    if (const int error = countedErrorOn("fstat", fd)) {
        errno = error;
        return -1;
    }
    return next<int (*)(int, struct stat64*)>("fstat64")(fd, status);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    if (const int error = countedErrorOn("fchown", fd)) {
        errno = error;
        return -1;
    }
    return next<int (*)(int, uid_t, gid_t)>("fchown")(fd, owner, group);
}

int fchmod(int fd, mode_t mode)
{
    if (const int error = countedErrorOn("fchmod", fd)) {
        errno = error;
        return -1;
    }
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fsync(int fd)
{
    step();
    logIfDirectory("fsync-dir", fd);
    struct stat st;
    if (realFstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (const int error = countedErrorOn("fsync-dir", fd)) {
            errno = error;
            return -1;
        }
    }
    if (failing("fsync")) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd)
{
    step();
    logIfDirectory("fdatasync-dir", fd);
    if (failing("fdatasync")) {
        errno = EIO;
        return -1;
    }
    if (!refersToSuffix(fd, "/scripts.js.lock"))
        stopAt("save");
    return next<int (*)(int)>("fdatasync")(fd);
}

int rename(const char* from, const char* to)
{
    step();
    logLine("rename", to);
    if (failing("rename")) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    step();
    logLineAt("rename", toDir, to);
    if (isLockFile(from) && std::strstr(to, "scripts.js.lock.release-"))
        stopAt("release");
    if (isIndex(to))
        stopAt("commit");
    if (failing("rename")) {
        errno = EIO;
        return -1;
    }
    const int result = next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
    if (result == 0 && std::strstr(to, "scripts.js.lock.break-"))
        stopAt("pin");
    return result;
}

int unlinkat(int dir, const char* path, int flags)
{
    step();
    if (isLockFile(path))
        stopAt("release");
    return next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

int clock_gettime(clockid_t clock, struct timespec* time)
{
    const int result = next<int (*)(clockid_t, struct timespec*)>("clock_gettime")(clock, time);
    const char* shift = std::getenv("BDL2_SHIM_CLOCK_SHIFT");
    if (result == 0 && clock == CLOCK_REALTIME && shift)
        time->tv_sec += std::strtol(shift, nullptr, 10);
    return result;
}

int fcntl(int fd, int cmd, ...)
{
    va_list arguments;
    va_start(arguments, cmd);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return lockControl("fcntl", fd, cmd, argument);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list arguments;
    va_start(arguments, cmd);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return lockControl("fcntl64", fd, cmd, argument);
}

int flock(int fd, int operation)
{
    // Another process's lock, unseen: a shared probe always succeeds.
    if (operation == (LOCK_SH | LOCK_NB) && failing("unshared", "BDL2_SHIM_LOCKS"))
        return 0;
    return next<int (*)(int, int)>("flock")(fd, operation);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    step();
    logLineAt("rename", toDir, to);
    if (isIndex(to))
        stopAt("commit");
    if (failing("rename")) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(
        fromDir, from, toDir, to, flags);
}

int kill(pid_t pid, int signal)
{
    static int handedOver = 0;
    const char* lock = std::getenv("BDL2_SHIM_HANDOVER");
    const char* files = std::getenv("BDL2_SHIM_HANDOVER_FILES");
    if (signal == 0 && lock && files) {
        const std::string list = files;
        std::string::size_type begin = 0;
        for (int i = 0; i < handedOver && begin != std::string::npos; ++i) {
            begin = list.find(':', begin);
            if (begin != std::string::npos)
                ++begin;
        }
        if (begin != std::string::npos && begin < list.size()) {
            const std::string file = list.substr(begin, list.find(':', begin) - begin);
            if (next<int (*)(const char*, const char*)>("rename")(file.c_str(), lock) == 0)
                logLine("handover", file.c_str());
            ++handedOver;
        }
    }
    return next<int (*)(pid_t, int)>("kill")(pid, signal);
}

int link(const char* from, const char* to)
{
    if (failing("link")) {
        errno = EPERM;
        return -1;
    }
    return next<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    step();
    logLineAt("link", toDir, to);
    if (failing("link") && isLockFile(to)) {
        errno = EPERM;
        return -1;
    }
    const int result
        = next<int (*)(int, const char*, int, const char*, int)>("linkat")(fromDir, from, toDir, to, flags);
    if (result == 0 && isLockFile(to))
        stopAt("create");
    return result;
}

int fstatfs(int fd, struct statfs* status)
{
    const int result = next<int (*)(int, struct statfs*)>("fstatfs")(fd, status);
    if (result == 0 && failing("fuse", "BDL2_SHIM_FSTYPE"))
        status->f_type = 0x65735546;
    return result;
}

int fstatfs64(int fd, struct statfs64* status)
{
    const int result = next<int (*)(int, struct statfs64*)>("fstatfs64")(fd, status);
    if (result == 0 && failing("fuse", "BDL2_SHIM_FSTYPE"))
        status->f_type = 0x65735546;
    return result;
}

} // extern "C"
