#include "scripts_js_lock_queue_p.h"

#include "scripts_js_lock_renewal_p.h"

#include "scripts_js_lock.h"
#include "tools.h"

#include <QtCore/QFile>

#include <QtCore/QCoreApplication>
#include <QtCore/QRandomGenerator>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace BindleManager::LockInternals {

namespace {

// The guard's bytes, as locks: the breaker's right, the ticket counter's
// lock, and the tickets from there on. The counter itself is the guard's
// content, in decimal.
constexpr off_t counterByte = 1;
constexpr off_t firstTicket = 2;
constexpr off_t maxCounter = off_t(1) << 62;

// The first lock another open file description holds on `length` bytes
// from `start` (in the order the locks were taken, as the kernel and
// GlusterFS's locks translator list them); 0 where there is none.
off_t lockedByteIn(int fd, off_t start, off_t length)
{
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
        return 0;
    return std::max(probe.l_start, start);
}

// Errors of an open that no wait cures: permission refused (another user's
// guard that this user may not write), or something other than a regular
// file under the guard's name.
bool isLasting(int error)
{
    return error == EACCES || error == EPERM || error == ELOOP || error == EISDIR || error == ENXIO || error == ENODEV;
}

} // namespace

BreakerRight::BreakerRight(int guardFd)
    : m_guardFd(guardFd)
    , m_held(guardFd >= 0 && ofdLock(guardFd, F_WRLCK, 0, 1))
{
}

BreakerRight::~BreakerRight()
{
    if (m_held)
        ofdLock(m_guardFd, F_UNLCK, 0, 1);
}

Pin::Pin(int dirFd, const char* prefix)
    : m_dirFd(dirFd)
    , m_name(QByteArray(prefix) + QByteArray::number(QCoreApplication::applicationPid()) + '-'
          + QByteArray::number(QRandomGenerator::global()->generate64(), 16))
{
    m_held = ::renameat(dirFd, lockName, dirFd, m_name.constData()) == 0;
    m_error = m_held ? 0 : errno;
}

Pin::~Pin()
{
    if (m_held)
        ::unlinkat(m_dirFd, m_name.constData(), 0);
}

void Pin::restore()
{
    if (::linkat(m_dirFd, m_name.constData(), m_dirFd, lockName, 0) == 0)
        return;
    struct stat status;
    if (errno != EEXIST && ::fstatat(m_dirFd, lockName, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT
        && ::renameat(m_dirFd, m_name.constData(), m_dirFd, lockName) == 0)
        m_held = false;
}

int WaiterQueue::openExisting()
{
    const int fd = ::openat(m_dirFd, guardName, O_RDWR | O_NONBLOCK | fileFlags);
    const int error = errno;
    m_guardUnusable
        = fd < 0 && isLasting(error) && ::fstatat(m_dirFd, guardName, &m_guardStatus, AT_SYMLINK_NOFOLLOW) == 0;
    errno = error;
    return fd;
}

namespace {

// Whether the guard whose status is given has no name but its own and,
// maybe, the lock's in the scripts directory dirFd.
bool namedInTheBindleOnly(int dirFd, const struct stat& guard)
{
    if (guard.st_nlink == 1)
        return true;
    struct stat lock;
    return guard.st_nlink == 2 && ::fstatat(dirFd, lockName, &lock, AT_SYMLINK_NOFOLLOW) == 0
        && lock.st_dev == guard.st_dev && lock.st_ino == guard.st_ino;
}

} // namespace

std::string guardNamesText(const struct stat& status)
{
    return "has " + std::to_string(status.st_nlink) + " names (a hard link), and no writer writes into such a file";
}

bool WaiterQueue::openGuard(bool mayCreate)
{
    if (m_guard.isValid())
        return true;
    m_guardUnusable = false;
    int fd = openExisting();
    if (fd < 0 && errno == ENOENT) {
        if (!mayCreate)
            return false;
        // Created once by whoever comes first, writable by every writer of
        // the bindle whatever their umask and by nobody else, who could
        // otherwise hold a kernel lock on it and stall every writer.
        fd = ::openat(m_dirFd, guardName, O_RDWR | O_CREAT | O_EXCL | fileFlags, bindleMode(m_dirFd));
        const int modeError = fd >= 0 ? applyBindleMode(fd, m_dirFd) : 0;
        if (modeError != 0)
            m_guardError = modeError;
        else if (fd < 0 && errno == EEXIST)
            fd = openExisting();
    }
    if (fd < 0) {
        m_guardError = errno;
        return false;
    }
    FileDescriptor opened(fd);
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        m_guardError = errno;
        return false;
    }
    // A writer writes its ticket into the guard: only into a regular file
    // that has no name outside the bindle, where a member may have linked
    // it from anywhere on the file system. The lock's own name is the one
    // other name it may have: a lock file taken over then drops it.
    if (!S_ISREG(status.st_mode) || !namedInTheBindleOnly(m_dirFd, status)) {
        m_guardError = S_ISDIR(status.st_mode) ? EISDIR : S_ISREG(status.st_mode) ? EMLINK : EINVAL;
        m_guardUnusable = true;
        m_guardStatus = status;
        return false;
    }
    m_guard = std::move(opened);
    return true;
}

off_t WaiterQueue::drawTicket()
{
    // The counter's lock is held for a read and a write; a holder stopped
    // just then costs the others their order, never their progress.
    bool locked = false;
    for (int attempt = 0; attempt < 50 && !(locked = ofdLock(m_guard.get(), F_WRLCK, counterByte, 1)); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char buffer[32] = {};
    ssize_t length;
    do
        length = ::pread(m_guard.get(), buffer, sizeof buffer - 1, 0);
    while (length < 0 && errno == EINTR);
    long long counter = length > 0 ? std::strtoll(buffer, nullptr, 10) : 0;
    counter = counter >= 0 && counter < maxCounter ? counter + 1 : 1;
    char text[32];
    const int written = std::snprintf(text, sizeof text, "%020lld\n", counter);
    ssize_t result;
    do
        result = ::pwrite(m_guard.get(), text, size_t(written), 0);
    while (result < 0 && errno == EINTR);
    if (locked)
        ofdLock(m_guard.get(), F_UNLCK, counterByte, 1);
    return firstTicket + off_t(counter);
}

bool WaiterQueue::join(bool mayCreate)
{
    if (m_guard.isValid())
        return true;
    if (!openGuard(mayCreate))
        return false;
    m_ticket = drawTicket();
    if (!ofdLock(m_guard.get(), F_RDLCK, m_ticket, 1))
        m_ticket = 0;
    m_passed.clear();
    m_watchedHead = 0;
    return true;
}

off_t WaiterQueue::head() const
{
    off_t from = firstTicket;
    for (const off_t passed : m_passed) {
        if (passed >= m_ticket)
            break;
        if (passed > from) {
            if (const off_t found = lockedByteIn(m_guard.get(), from, passed - from))
                return found;
        }
        from = passed + 1;
    }
    return m_ticket > from ? lockedByteIn(m_guard.get(), from, m_ticket - from) : 0;
}

bool WaiterQueue::first(bool lockFree)
{
    if (!m_guard.isValid() || m_ticket < firstTicket)
        return true;
    const off_t earliest = head();
    if (earliest == 0)
        return true;
    // The time the head has left the lock free, without a break.
    if (earliest != m_watchedHead || !lockFree) {
        m_watchedHead = earliest;
        m_headIdle.start();
        return false;
    }
    if (m_headIdle.elapsed() < lockTimings().turnBound.count())
        return false;
    m_passed.insert(earliest);
    m_watchedHead = 0;
    return head() == 0;
}

void WaiterQueue::leave()
{
    m_guard = FileDescriptor();
    m_ticket = 0;
    m_passed.clear();
    m_watchedHead = 0;
}

} // namespace BindleManager::LockInternals

namespace BindleManager {

std::optional<ScriptsJsLockGuardRefusal> scriptsJsLockGuardRefusal(const QString& root)
{
    using namespace LockInternals;
    FileDescriptor dir;
    try {
        dir = openDirectory(QFile::encodeName(scriptsLocation(root)));
    } catch (const PathFailure&) {
        return std::nullopt;
    }
    WaiterQueue queue(dir.get());
    if (queue.inspectGuard() || !queue.guardUnusable() || !S_ISREG(queue.guardStatus().st_mode))
        return std::nullopt;
    const struct stat& status = queue.guardStatus();
    const QString reason = queue.guardError() == EMLINK ? QStringLiteral("it ") + QString::fromStdString(guardNamesText(status))
                                                        : qt_error_string(queue.guardError());
    return ScriptsJsLockGuardRefusal{scriptsJsLockLocation(root) + QStringLiteral(".guard"), uint(status.st_uid),
        uint(status.st_mode & 07777), reason};
}

} // namespace BindleManager
