#include "scripts_js_lock_file_p.h"

#include "scripts_js_lock_process_p.h"
#include "scripts_js_lock_renewal_p.h"

#include "safe_path.h"
#include "tools.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QRandomGenerator>

#include <cerrno>
#include <climits>
#include <ctime>

#include <signal.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace BindleManager::LockInternals {

namespace {

// statfs's f_type of a FUSE file system.
constexpr decltype(statfs::f_type) fuseSuperMagic = 0x65735546;

qint64 millisecondsSince(const timespec& then)
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

// A holder's kernel lock, seen through a descriptor opened for reading: an
// OFD lock (this library's holders) or flock (QLockFile's). The OFD probe
// only asks; the flock probe takes a shared lock for a moment.
bool kernelLockHeld(int fd)
{
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        return true;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// Fills in the holder from the lines of a lock file: process id, program,
// host name, machine id, boot id, and this library's lease line.
void parseLockFile(LockFileRecord& record)
{
    const QList<QByteArray> lines = record.content.split('\n');
    bool pidOk = false;
    const qint64 pid = lines.value(0).toLongLong(&pidOk);
    if (!pidOk || pid <= 0 || lines.size() < 3)
        return;
    ScriptsJsLockHolder& holder = record.holder;
    holder.pid = pid;
    holder.appName = QString::fromUtf8(lines.value(1));
    holder.hostName = QString::fromUtf8(lines.value(2));
    const QByteArray machineId = lines.value(3);
    record.bootId = lines.value(4);
    // The machine id decides where both sides know one, as QLockFile decides.
    const OwnIdentity own = ownIdentity();
    holder.sameHost = holder.hostName.isEmpty() || holder.hostName == own.hostName;
    if (!machineId.isEmpty() && !own.machineId.isEmpty())
        holder.sameHost = machineId == own.machineId;
    const QList<QByteArray> leaseLine = lines.value(5).split(' ');
    if (leaseLine.size() == 3 && leaseLine.at(0) == "lease") {
        bool ticksOk = false;
        const qint64 ticks = leaseLine.at(2).toLongLong(&ticksOk);
        record.lease = Lease{leaseLine.at(1), ticksOk ? ticks : -1};
        record.committing = lines.value(6) + '\n' == commitMarker;
    }
    record.readable = true;
}

LockFileRecord::Kind kindOf(const struct stat& status)
{
    if (S_ISREG(status.st_mode))
        return LockFileRecord::Regular;
    return S_ISLNK(status.st_mode) ? LockFileRecord::Symlink : LockFileRecord::Other;
}

// Whether a regular file under the lock's name is the guard itself.
bool isGuard(int dirFd, const struct stat& status)
{
    struct stat guard;
    return ::fstatat(dirFd, guardName, &guard, AT_SYMLINK_NOFOLLOW) == 0 && guard.st_dev == status.st_dev
        && guard.st_ino == status.st_ino;
}

ssize_t readStart(int fd, char* buffer, size_t size)
{
    ssize_t length;
    do
        length = ::pread(fd, buffer, size, 0);
    while (length < 0 && errno == EINTR);
    return length;
}

// Whether the holder process of this host may still run: one that exists,
// is no zombie, and is the process that wrote the lock file (its start time
// where the lock file records it; else its program, from /proc/PID/exe or,
// where that is unreadable, the name in /proc/PID/stat, and a start no later
// than the lock file's time).
// A process that cannot be examined counts as running.
bool mayRun(const LockFileRecord& record)
{
    const qint64 pid = record.holder.pid;
    if (pid <= 0 || pid > INT_MAX)
        return false;
    if (::kill(pid_t(pid), 0) == -1 && errno == ESRCH)
        return false;
    const std::optional<ProcessStat> stat = processStat(pid);
    if (!stat)
        return true;
    if (stat->state == 'Z' || stat->state == 'X')
        return false;
    if (record.lease && record.lease->startTicks >= 0 && stat->startTicks >= 0)
        return stat->startTicks == record.lease->startTicks;
    const QString recorded = QFileInfo(record.holder.appName).fileName();
    const QString program = programOf(pid);
    // The kernel keeps the first 15 bytes of the program's name.
    if (!program.isEmpty() ? program != recorded : stat->name != recorded.toUtf8().left(15))
        return false;
    // A process started after the lock file was written did not write it.
    const qint64 started = startTimeMSecs(stat->startTicks);
    const qint64 written = qint64(record.status.st_mtim.tv_sec) * 1000 + record.status.st_mtim.tv_nsec / 1000000;
    return started < 0 || started <= written + 1000;
}

} // namespace

bool isResourceError(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

QString errorText(int error)
{
    return error != 0 ? qt_error_string(error) : QStringLiteral("unknown error");
}

std::optional<QByteArray> contentOf(int dirFd, const char* name, int* error)
{
    const FileDescriptor fd(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | fileFlags));
    struct stat status;
    if (!fd.isValid() || ::fstat(fd.get(), &status) != 0) {
        if (error)
            *error = errno;
        return std::nullopt;
    }
    if (error)
        *error = 0;
    if (!S_ISREG(status.st_mode))
        return std::nullopt;
    char buffer[4096];
    const ssize_t length = readStart(fd.get(), buffer, sizeof buffer);
    if (length < 0) {
        if (error)
            *error = errno;
        return std::nullopt;
    }
    return QByteArray(buffer, length);
}

LockFileRecord readLockFile(int dirFd, const char* name)
{
    LockFileRecord record;
    const FileDescriptor fd(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | fileFlags));
    if (!fd.isValid()) {
        record.openError = errno;
        // Unreadable, a link, or gone: its age and kind from the entry itself.
        if (::fstatat(dirFd, name, &record.status, AT_SYMLINK_NOFOLLOW) == 0) {
            record.kind = kindOf(record.status);
            if (record.kind == LockFileRecord::Regular && isGuard(dirFd, record.status))
                record.kind = LockFileRecord::GuardLink;
        }
        return record;
    }
    if (::fstat(fd.get(), &record.status) != 0) {
        record.openError = errno;
        return record;
    }
    record.kind = kindOf(record.status);
    if (record.kind != LockFileRecord::Regular)
        return record;
    if (isGuard(dirFd, record.status)) {
        record.kind = LockFileRecord::GuardLink;
        return record;
    }
    char buffer[4096];
    const ssize_t length = readStart(fd.get(), buffer, sizeof buffer);
    if (length > 0)
        record.content = QByteArray(buffer, length);
    record.kernelLockHeld = kernelLockHeld(fd.get());
    record.onFuse = onFuseFileSystem(fd.get());
    if (length >= 0)
        parseLockFile(record);
    return record;
}

bool sameFile(const LockFileRecord& a, const LockFileRecord& b)
{
    return a.kind == b.kind && a.status.st_dev == b.status.st_dev && a.status.st_ino == b.status.st_ino
        && a.status.st_mtim.tv_sec == b.status.st_mtim.tv_sec && a.status.st_mtim.tv_nsec == b.status.st_mtim.tv_nsec
        && a.content == b.content;
}

bool onFuseFileSystem(int fd)
{
    struct statfs fileSystem;
    return ::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == fuseSuperMagic;
}

bool kernelLockCounts(const LockFileRecord& record, bool leaseRunOut)
{
    if (!record.kernelLockHeld)
        return false;
    // A holder between its last check and its rename cannot look again: taken
    // over there, it would commit over its successor's commit once it runs.
    if (record.committing)
        return true;
    // A GlusterFS client stopped (SIGSTOP, a paused VM) keeps its TCP
    // connections, and with them its locks at the bricks, for good; one cut
    // off keeps them until the bricks give up on it. Its holder cannot renew
    // either. A holder that runs renews from a thread of its own, and one
    // that stalls past the lease finds its lock lost before it commits.
    return !(record.onFuse && record.readable && !record.holder.sameHost && record.lease && leaseRunOut);
}

bool holderAlive(const LockFileRecord& record, bool leaseRunOut)
{
    if (kernelLockCounts(record, leaseRunOut))
        return true;
    // No writer makes anything but a regular file of its own: the name's
    // other tenants are nobody's lock (one that cannot be removed still
    // blocks).
    if (record.kind != LockFileRecord::Regular)
        return false;
    // A writer takes its kernel lock before a lock file is seen under the
    // name, or right after it created it by name: an empty one without it
    // is a create that never got further.
    if (record.content.isEmpty() && record.openError == 0)
        return false;
    if (!record.readable)
        return !leaseRunOut;
    const ScriptsJsLockHolder& holder = record.holder;
    if (holder.sameHost) {
        // A lock from before the last boot has no holder left.
        if (!record.bootId.isEmpty() && record.bootId != ownIdentity().bootId)
            return false;
        return mayRun(record);
    }
    if (record.lease)
        return !leaseRunOut;
    // QLockFile's own rule for its files, which are never renewed: their
    // age by the time stamp.
    return qAbs(millisecondsSince(record.status.st_mtim)) <= lockTimings().staleAge.count();
}

std::string describe(const LockFileRecord& record)
{
    switch (record.kind) {
    case LockFileRecord::Missing:
        return "no longer there";
    case LockFileRecord::Other:
        return "which is not a regular file";
    case LockFileRecord::Symlink:
        return "which is a symbolic link";
    case LockFileRecord::GuardLink:
        return "which is a hard link of the guard";
    case LockFileRecord::Regular:
        break;
    }
    if (!record.readable)
        return record.openError != 0 ? "whose holder cannot be read: " + errorText(record.openError).toStdString()
                                     : "whose holder cannot be read";
    const ScriptsJsLockHolder& holder = record.holder;
    return "held by process " + std::to_string(holder.pid) + " (" + holder.appName.toStdString() + ") on host '"
        + holder.hostName.toStdString() + "'";
}

QByteArray lockFileContent()
{
    const OwnIdentity own = ownIdentity();
    return own.lines + "lease " + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ' '
        + QByteArray::number(own.startTicks) + '\n';
}

bool writeAll(int fd, const QByteArray& data)
{
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t length = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return false;
        written += length;
    }
    return true;
}

bool ofdLock(int fd, short type, off_t start, off_t length)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    int result;
    do
        result = ::fcntl(fd, F_OFD_SETLK, &lock);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// The mode of the lock's files, the bindle's: every writer of the bindle
// opens them (a holder's kernel lock shows only to those who open the lock
// file, and the guard queues only those who may write it), nobody else may
// write them, and the creator's umask plays no part. The index's permission
// bits where it is a file, else the scripts directory's read and write bits
// (a 2775 directory gives 0664, a 0755 one 0644); never writable by those
// the directory does not let write, always by the creator.
mode_t bindleMode(int dirFd)
{
    struct stat directory;
    if (::fstat(dirFd, &directory) != 0)
        return S_IRUSR | S_IWUSR;
    struct stat index;
    const bool indexFile = ::fstatat(dirFd, indexName, &index, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(index.st_mode);
    const mode_t bits = (indexFile ? index.st_mode : directory.st_mode) & 0666;
    return (bits & ~(0222 & ~directory.st_mode)) | S_IRUSR | S_IWUSR;
}

// Where the file system refuses, the file keeps the narrower mode it was
// created with.
int applyBindleMode(int fd, int dirFd)
{
    return ::fchmod(fd, bindleMode(dirFd)) == 0 ? 0 : errno;
}

// GlusterFS writes behind: without the sync, a client that hangs right after
// the write may never pass the marker on to the bricks.
int writeCommitMarker(int fd, qsizetype contentSize)
{
    const size_t length = sizeof commitMarker - 1;
    ssize_t written;
    do
        written = ::pwrite(fd, commitMarker, length, off_t(contentSize));
    while (written < 0 && errno == EINTR);
    if (written < 0)
        return errno;
    if (size_t(written) != length)
        return EIO;
    return ::fdatasync(fd) != 0 && errno != EINVAL && errno != ENOSYS ? errno : 0;
}

int clearCommitMarker(int fd, qsizetype contentSize)
{
    if (::ftruncate(fd, off_t(contentSize)) != 0)
        return errno;
    return ::fdatasync(fd) != 0 && errno != EINVAL && errno != ENOSYS ? errno : 0;
}

int fillLockFile(int fd, const QByteArray& content)
{
    // The OFD lock is what this library's writers look for; a file system
    // without kernel locks refuses it, and the lease alone then speaks for
    // the holder. flock is for QLockFile's readers: a reader's probe or, on
    // GlusterFS, the OFD lock just taken may refuse it, which changes
    // nothing for this library's writers.
    ofdLock(fd, F_WRLCK, 0, 0);
    ::flock(fd, LOCK_EX | LOCK_NB);
    if (!writeAll(fd, content))
        return errno != 0 ? errno : EIO;
    // Where others read it through a network file system, they must see who
    // holds it; a file system that cannot sync says so with EINVAL.
    if (::fdatasync(fd) != 0 && errno != EINVAL && errno != ENOSYS)
        return errno;
    return 0;
}

} // namespace BindleManager::LockInternals
