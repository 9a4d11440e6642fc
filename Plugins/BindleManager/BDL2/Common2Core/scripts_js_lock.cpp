#include "scripts_js_lock.h"

#include "scripts_js_lock_p.h"

#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStringBuilder>
#include <QtCore/QSysInfo>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

namespace {

constexpr char indexName[] = "scripts.js";
constexpr char lockName[] = "scripts.js.lock";
// Permanent: a kernel lock on it serialises the writers that take over a
// lock left behind, and byte-range locks on it queue the waiters.
constexpr char guardName[] = "scripts.js.lock.guard";
// A lock file left behind, moved aside by the writer that removes it.
constexpr char pinPrefix[] = "scripts.js.lock.break-";

// Read at compile time: a use at run time would make unoptimised builds
// export the constants as symbols of their own.
constexpr qint64 leaseExpiryMSecs = ScriptsJsLock::leaseExpiry.count();
constexpr qint64 staleAgeMSecs = ScriptsJsLock::staleAge.count();
constexpr std::chrono::milliseconds renewalInterval{ScriptsJsLock::renewalPeriod.count()};

// Opens the lock's files: never through a link, never a terminal.
constexpr int fileFlags = O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// Warns once per process, so that a file system that refuses every call of
// one kind does not flood the log.
void warnOnce(std::atomic<bool>& warned, const QString& message)
{
    if (!warned.exchange(true) && QLoggingCategory::defaultCategory()->isWarningEnabled())
        qWarning("%s", qPrintable(message));
}

qint64 millisecondsSince(const timespec& then)
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

// What /proc/PID/stat tells of a process: readable for every user's.
struct ProcessStat
{
    QByteArray name;
    char state = '?';
    qint64 startTicks = -1;
};

std::optional<ProcessStat> processStat(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // "pid (name) state ppid ...": the name may hold anything but ends at
    // the last ')'; the start time is field 22.
    const QByteArray line = file.read(4096);
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.lastIndexOf(')');
    if (open < 0 || close < open || close + 2 >= line.size())
        return std::nullopt;
    ProcessStat stat;
    stat.name = line.mid(open + 1, close - open - 1);
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    stat.state = fields.value(0).isEmpty() ? '?' : fields.value(0).at(0);
    bool ok = false;
    stat.startTicks = fields.value(19).toLongLong(&ok);
    if (!ok)
        stat.startTicks = -1;
    return stat;
}

// When a process started, in milliseconds since the epoch; -1 where unknown.
qint64 startTimeMSecs(qint64 startTicks)
{
    QFile file(QStringLiteral("/proc/stat"));
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (startTicks < 0 || ticksPerSecond <= 0 || !file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("btime ")) {
            bool ok = false;
            const qint64 bootSeconds = line.mid(6).trimmed().toLongLong(&ok);
            return ok ? bootSeconds * 1000 + startTicks * 1000 / ticksPerSecond : -1;
        }
    }
    return -1;
}

// The name of the program a process runs, as QLockFile records it; empty
// where the system does not tell (another user's process, for one).
QString programOf(qint64 pid)
{
    const QByteArray exe = "/proc/" + QByteArray::number(pid) + "/exe";
    char buffer[4096];
    const ssize_t length = ::readlink(exe.constData(), buffer, sizeof buffer);
    if (length <= 0 || size_t(length) == sizeof buffer)
        return QString();
    QByteArray target(buffer, length);
    static const QByteArray deleted(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return QFileInfo(QFile::decodeName(target)).fileName();
}

// Who this process is, as its lock files say and as it judges others'.
struct OwnIdentity
{
    qint64 pid = 0;
    QString hostName;
    QByteArray machineId;
    QByteArray bootId;
    // The lines QLockFile writes, so that either reads the other's files,
    // and this process's start time for the lease line.
    QByteArray lines;
    qint64 startTicks = -1;
};

// Looked up once per process (a forked child looks again): each look reads
// several files.
OwnIdentity ownIdentity()
{
    static std::mutex mutex;
    static OwnIdentity cached;
    const qint64 pid = QCoreApplication::applicationPid();
    const std::lock_guard<std::mutex> lock(mutex);
    if (cached.pid != pid) {
        OwnIdentity own;
        own.pid = pid;
        own.hostName = QSysInfo::machineHostName();
        own.machineId = QSysInfo::machineUniqueId();
        own.bootId = QSysInfo::bootUniqueId();
        QString program = programOf(pid);
        if (program.isEmpty())
            program = QCoreApplication::applicationName();
        own.lines = QByteArray::number(pid) + '\n' + program.toUtf8() + '\n' + own.hostName.toUtf8() + '\n'
            + own.machineId + '\n' + own.bootId + '\n';
        const std::optional<ProcessStat> stat = processStat(pid);
        own.startTicks = stat ? stat->startTicks : -1;
        cached = own;
    }
    return cached;
}

// What a lock file of this library says beyond QLockFile's lines: the lease
// that its holder renews, the holder's own token, and its process's start
// time, which tells it apart from a later process that got the same id.
struct Lease
{
    QByteArray token;
    qint64 startTicks = -1;
};

// An entry named as a lock file, as found.
struct LockFileRecord
{
    enum Kind { Missing, Regular, Symlink, Other };
    Kind kind = Missing;
    // The file's own status where it opened, else the entry's (lstat).
    struct stat status = {};
    bool readable = false;
    QByteArray content;
    // A process holds a kernel lock on the file, as every holder (this
    // library's and QLockFile's) does while it runs.
    bool kernelLockHeld = false;
    ScriptsJsLockHolder holder;
    QByteArray bootId;
    std::optional<Lease> lease;
};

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
    }
    record.readable = true;
}

LockFileRecord::Kind kindOf(const struct stat& status)
{
    if (S_ISREG(status.st_mode))
        return LockFileRecord::Regular;
    return S_ISLNK(status.st_mode) ? LockFileRecord::Symlink : LockFileRecord::Other;
}

// The content of the regular file `name` of the scripts directory, opened as
// readLockFile opens it; nothing where there is none.
std::optional<QByteArray> contentOf(int dirFd, const char* name)
{
    const FileDescriptor fd(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | fileFlags));
    struct stat status;
    if (!fd.isValid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    char buffer[4096];
    ssize_t length;
    do
        length = ::pread(fd.get(), buffer, sizeof buffer, 0);
    while (length < 0 && errno == EINTR);
    if (length < 0)
        return std::nullopt;
    return QByteArray(buffer, length);
}

// Reads the entry `name` of the scripts directory. Non-blocking and never
// through a link, so that something other than a file in its place can
// neither hang a reader nor send it elsewhere.
LockFileRecord readLockFile(int dirFd, const char* name)
{
    LockFileRecord record;
    const FileDescriptor fd(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | fileFlags));
    if (!fd.isValid()) {
        // Unreadable, a link, or gone: its age and kind from the entry itself.
        if (::fstatat(dirFd, name, &record.status, AT_SYMLINK_NOFOLLOW) == 0)
            record.kind = kindOf(record.status);
        return record;
    }
    if (::fstat(fd.get(), &record.status) != 0)
        return record;
    record.kind = kindOf(record.status);
    if (record.kind != LockFileRecord::Regular)
        return record;
    char buffer[4096];
    ssize_t length;
    do
        length = ::pread(fd.get(), buffer, sizeof buffer, 0);
    while (length < 0 && errno == EINTR);
    if (length > 0)
        record.content = QByteArray(buffer, length);
    record.kernelLockHeld = kernelLockHeld(fd.get());
    if (length >= 0)
        parseLockFile(record);
    return record;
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

// Whether the holder that a lock file names may still hold it. leaseRunOut:
// the file went unrenewed for leaseExpiry.
bool holderAlive(const LockFileRecord& record, bool leaseRunOut)
{
    if (record.kernelLockHeld)
        return true;
    // No writer makes anything but a regular file: the name's other tenants
    // are nobody's lock (one that cannot be removed still blocks).
    if (record.kind != LockFileRecord::Regular)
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
    return qAbs(millisecondsSince(record.status.st_mtim)) <= staleAgeMSecs;
}

// The lease of a lock file judged by its time stamp alone, for one look.
bool leaseRunOutByAge(const LockFileRecord& record)
{
    return qAbs(millisecondsSince(record.status.st_mtim)) > leaseExpiryMSecs;
}

bool sameFile(const LockFileRecord& a, const LockFileRecord& b)
{
    return a.kind == b.kind && a.status.st_dev == b.status.st_dev && a.status.st_ino == b.status.st_ino
        && a.status.st_mtim.tv_sec == b.status.st_mtim.tv_sec && a.status.st_mtim.tv_nsec == b.status.st_mtim.tv_nsec
        && a.content == b.content;
}

// Whether a lock file went unrenewed for leaseExpiry: by its time stamp
// (hosts' clocks agree within a few seconds), or where they do not, by how
// long this waiter has seen it unchanged.
class LeaseWatch
{
public:
    bool runOut(const LockFileRecord& record)
    {
        if (!m_seen || !sameFile(*m_seen, record)) {
            m_seen = record;
            m_since.start();
        }
        return leaseRunOutByAge(record) || m_since.elapsed() >= leaseExpiryMSecs;
    }

private:
    std::optional<LockFileRecord> m_seen;
    QElapsedTimer m_since;
};

QString errorText(int error)
{
    return error != 0 ? qt_error_string(error) : QStringLiteral("unknown error");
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
    case LockFileRecord::Regular:
        break;
    }
    if (!record.readable)
        return "whose holder cannot be read";
    const ScriptsJsLockHolder& holder = record.holder;
    return "held by process " + std::to_string(holder.pid) + " (" + holder.appName.toStdString() + ") on host '"
        + holder.hostName.toStdString() + "'";
}

std::string secondsText(std::chrono::milliseconds timeout)
{
    return QString::number(double(timeout.count()) / 1000.0, 'g', 6).toStdString() + " s";
}

// What this process writes into a lock file: the lines QLockFile writes and
// the lease line with a token of this lock's own.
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

// A whole-file or byte-range OFD lock, owned by the open file description:
// it ends when the description is closed, with its process at the latest.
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

// The right to take over a lock left behind, held by one writer at a time:
// an exclusive lock on the first byte of the guard file. It ends with its
// holder, so a breaker that dies or stalls never lets a second one in.
class BreakerRight
{
public:
    explicit BreakerRight(int guardFd)
        : m_guardFd(guardFd)
        , m_held(guardFd >= 0 && ofdLock(guardFd, F_WRLCK, 0, 1))
    {
    }
    ~BreakerRight()
    {
        if (m_held)
            ofdLock(m_guardFd, F_UNLCK, 0, 1);
    }
    BreakerRight(const BreakerRight&) = delete;
    BreakerRight& operator=(const BreakerRight&) = delete;

    bool held() const { return m_held; }

private:
    const int m_guardFd;
    const bool m_held;
};

// A lock file left behind, moved aside under a name of its own, so that the
// file removed is the one judged, whatever takes the lock's name meanwhile.
// Removed with the pin unless put back.
class Pin
{
public:
    explicit Pin(int dirFd)
        : m_dirFd(dirFd)
        , m_name(QByteArray(pinPrefix) + QByteArray::number(QCoreApplication::applicationPid()) + '-'
              + QByteArray::number(QRandomGenerator::global()->generate64(), 16))
    {
        m_held = ::renameat(dirFd, lockName, dirFd, m_name.constData()) == 0;
        m_error = m_held ? 0 : errno;
    }
    ~Pin()
    {
        if (m_held)
            ::unlinkat(m_dirFd, m_name.constData(), 0);
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    bool held() const { return m_held; }
    int error() const { return m_error; }
    LockFileRecord read() const { return readLockFile(m_dirFd, m_name.constData()); }

    // Puts a file that was not the one judged back under the lock's name,
    // unless a writer has taken that name since.
    void restore()
    {
        if (::linkat(m_dirFd, m_name.constData(), m_dirFd, lockName, 0) == 0)
            return;
        struct stat status;
        if (errno != EEXIST && ::fstatat(m_dirFd, lockName, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT
            && ::renameat(m_dirFd, m_name.constData(), m_dirFd, lockName) == 0)
            m_held = false;
    }

private:
    const int m_dirFd;
    const QByteArray m_name;
    bool m_held = false;
    int m_error = 0;
};

// Device and inode of the scripts directory of each lock this thread holds.
using DirectoryKey = std::pair<dev_t, ino_t>;
thread_local std::set<DirectoryKey> heldByThisThread;

[[noreturn]] void throwCreateFailure(const QString& path, int error)
{
    throw ScriptsJsLockCreateError(
        "Unable to create lock file '" + path.toStdString() + "': " + errorText(error).toStdString());
}

} // namespace

FileDescriptor openScriptsDirectory(const QString& root)
{
    try {
        return openDirectory(QFile::encodeName(scriptsLocation(root)));
    } catch (const PathFailure& failure) {
        throw ScriptsJsLockCreateError("Unable to create lock file '" + scriptsJsLockLocation(root).toStdString()
            + "': " + failure.reason.toStdString());
    }
}

class Q_DECL_HIDDEN ScriptsJsLock::Private
{
public:
    Private(int dirFd, const QString& root)
        : dirFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0))
        , fileName(scriptsJsLockLocation(root))
        , guardFileName(fileName + QLatin1String(".guard"))
        , content(lockFileContent())
    {
        if (!this->dirFd.isValid())
            throwCreateFailure(fileName, errno);
        struct stat status;
        if (::fstat(this->dirFd.get(), &status) != 0)
            throwCreateFailure(fileName, errno);
        key = {status.st_dev, status.st_ino};
    }

    void take(std::chrono::milliseconds timeout);
    void release();
    bool stillHeld() const;

    const FileDescriptor dirFd;
    const QString fileName;
    const QString guardFileName;
    const QByteArray content;
    DirectoryKey key;
    FileDescriptor fd;
    // Set by the renewal where the lock file is no longer this holder's.
    std::atomic<bool> lost{false};

private:
    enum class Outcome { Free, Kept, BreakerBusy, Unbreakable };

    std::optional<FileDescriptor> createWhole();
    FileDescriptor createByName();
    bool create();
    Outcome breakLeftBehind(const LockFileRecord& judged);
    bool openGuard(bool mayCreate);
    bool firstInQueue() const;
    [[noreturn]] void throwTimeout(
        std::chrono::milliseconds timeout, const LockFileRecord& record, Outcome outcome) const;
    void renewUntilReleased();

    FileDescriptor guard;
    int guardError = 0;
    off_t ticket = 0;

    std::thread renewer;
    std::mutex mutex;
    std::condition_variable wake;
    bool releasing = false;
};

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

// Gives a lock file or the guard, just created exclusively, the bindle's
// mode, which the umask cut at the create. Where the file system refuses,
// the file keeps the narrower mode it was created with: 0, or the error.
int applyBindleMode(int fd, int dirFd)
{
    return ::fchmod(fd, bindleMode(dirFd)) == 0 ? 0 : errno;
}

// Takes the kernel locks on a new lock file and writes who holds it: 0, or
// the error that keeps it from being a lock file.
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

// Creates the lock file whole: an unnamed file, locked and written, then
// linked under the lock's name, which fails where the name is taken. Nobody
// ever sees it empty or without its kernel lock. Nothing where the file
// system has no unnamed files or cannot link them.
std::optional<FileDescriptor> ScriptsJsLock::Private::createWhole()
{
    FileDescriptor file(::openat(dirFd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, bindleMode(dirFd.get())));
    if (!file.isValid())
        return std::nullopt;
    applyBindleMode(file.get(), dirFd.get());
    if (fillLockFile(file.get(), content) != 0)
        return std::nullopt;
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(file.get());
    if (::linkat(AT_FDCWD, self.constData(), dirFd.get(), lockName, AT_SYMLINK_FOLLOW) == 0)
        return file;
    if (errno == EEXIST)
        return FileDescriptor();
    return std::nullopt;
}

// Creates the lock file exclusively by its name, then fills it in: where
// the file system has no unnamed files (FUSE, NFS).
FileDescriptor ScriptsJsLock::Private::createByName()
{
    int created;
    do
        created = ::openat(dirFd.get(), lockName, O_RDWR | O_CREAT | O_EXCL | fileFlags, bindleMode(dirFd.get()));
    while (created < 0 && errno == EINTR);
    if (created < 0) {
        const int error = errno;
        // A create that fails where the lock file exists lost the race for it,
        // whatever the error says: over SFTP (sshfs) an exclusive create of a
        // file that another client has just created fails with "Operation not
        // permitted", for the protocol has no status for an existing file.
        struct stat status;
        if (error == EEXIST || ::fstatat(dirFd.get(), lockName, &status, AT_SYMLINK_NOFOLLOW) == 0)
            return FileDescriptor();
        throwCreateFailure(fileName, error);
    }
    FileDescriptor file(created);
    applyBindleMode(file.get(), dirFd.get());
    const int error = fillLockFile(file.get(), content);
    if (error != 0) {
        file = FileDescriptor();
        ::unlinkat(dirFd.get(), lockName, 0);
        throwCreateFailure(fileName, error);
    }
    return file;
}

// Creates the lock file: true where this writer holds the lock.
bool ScriptsJsLock::Private::create()
{
    std::optional<FileDescriptor> file = createWhole();
    if (!file)
        file = createByName();
    if (!file->isValid())
        return false;
    fd = std::move(*file);
    renewer = std::thread([this] { renewUntilReleased(); });
    return true;
}

bool ScriptsJsLock::Private::openGuard(bool mayCreate)
{
    if (guard.isValid())
        return true;
    int fd = ::openat(dirFd.get(), guardName, O_RDWR | O_NONBLOCK | fileFlags);
    if (fd < 0 && errno == ENOENT) {
        if (!mayCreate)
            return false;
        // Created once by whoever comes first, writable by every writer of
        // the bindle whatever their umask and by nobody else, who could
        // otherwise hold a kernel lock on it and stall every writer.
        fd = ::openat(dirFd.get(), guardName, O_RDWR | O_CREAT | O_EXCL | fileFlags, bindleMode(dirFd.get()));
        const int modeError = fd >= 0 ? applyBindleMode(fd, dirFd.get()) : 0;
        if (modeError != 0)
            guardError = modeError;
        else if (fd < 0 && errno == EEXIST)
            fd = ::openat(dirFd.get(), guardName, O_RDWR | O_NONBLOCK | fileFlags);
    }
    if (fd < 0) {
        guardError = errno;
        return false;
    }
    FileDescriptor opened(fd);
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        guardError = errno;
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        guardError = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    guard = std::move(opened);
    // The ticket: a shared lock on one byte at the time of arrival. Earlier
    // waiters hold lower bytes; one that dies or gives up drops its byte.
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    ticket = off_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (!ofdLock(guard.get(), F_RDLCK, ticket, 1))
        ticket = 0;
    return true;
}

// Whether no waiter that came earlier still waits (on this host, and on
// every host where the file system shares kernel locks).
bool ScriptsJsLock::Private::firstInQueue() const
{
    if (!guard.isValid() || ticket <= 1)
        return true;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 1;
    probe.l_len = ticket - 1;
    return ::fcntl(guard.get(), F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK;
}

// Removes the lock file judged left behind, holding the breaker's right, and
// only where it is, under that right, still the file judged and still left
// behind: a file that another writer created meanwhile stays.
ScriptsJsLock::Private::Outcome ScriptsJsLock::Private::breakLeftBehind(const LockFileRecord& judged)
{
    if (!openGuard(true))
        return Outcome::Unbreakable;
    const BreakerRight right(guard.get());
    if (!right.held())
        return Outcome::BreakerBusy;
    const LockFileRecord again = readLockFile(dirFd.get(), lockName);
    if (again.kind == LockFileRecord::Missing)
        return Outcome::Free;
    if (!sameFile(again, judged) || again.kernelLockHeld)
        return Outcome::Kept;
    if (again.kind == LockFileRecord::Other)
        return Outcome::Unbreakable;
    if (again.kind == LockFileRecord::Symlink)
        return ::unlinkat(dirFd.get(), lockName, 0) == 0 || errno == ENOENT ? Outcome::Free : Outcome::Unbreakable;
    Pin pin(dirFd.get());
    if (!pin.held()) {
        if (pin.error() == ENOENT)
            return Outcome::Free;
        // A file system that cannot rename it: removed by name, right after
        // the judgement above.
        return ::unlinkat(dirFd.get(), lockName, 0) == 0 || errno == ENOENT ? Outcome::Free : Outcome::Unbreakable;
    }
    if (!sameFile(pin.read(), judged)) {
        pin.restore();
        return Outcome::Kept;
    }
    return Outcome::Free;
}

void ScriptsJsLock::Private::take(std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(
        timeout.count() < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeout.count()));
    LeaseWatch lease;
    // Short waits: a save of a usual index holds the lock for milliseconds.
    // The jitter keeps waiting writers from waking together.
    qint64 pause = 2;
    // A waiter lets those that came before it go first; where the first does
    // not take a free lock (stalled), the others do. The first try is
    // everybody's where nobody has ever waited; else the writer queues at
    // once.
    bool freeBefore = !openGuard(false);
    LockFileRecord record;
    for (;;) {
        Outcome outcome = Outcome::Free;
        if (record.kind != LockFileRecord::Missing)
            outcome = holderAlive(record, lease.runOut(record)) ? Outcome::Kept : breakLeftBehind(record);
        bool again = false;
        if (outcome == Outcome::Free && (freeBefore || firstInQueue())) {
            if (create()) {
                // Leaves the queue: those that wait next are first now.
                guard = FileDescriptor();
                return;
            }
            // Lost the race: judge the winner at once.
            again = true;
        }
        freeBefore = outcome == Outcome::Free && !again;

        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0)
            throwTimeout(timeout, record, outcome);
        if (!again) {
            // The first polls often, so that the lock is not left free for
            // long; the others often enough to notice they are first.
            openGuard(true);
            const qint64 next = firstInQueue() ? 1 : pause + QRandomGenerator::global()->bounded(pause + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(remaining < 0 ? next : qMin(next, remaining)));
            pause = qMin<qint64>(pause * 2, 5);
        }
        record = readLockFile(dirFd.get(), lockName);
    }
}

void ScriptsJsLock::Private::throwTimeout(
    std::chrono::milliseconds timeout, const LockFileRecord& record, Outcome outcome) const
{
    std::string blocker = describe(record);
    if (outcome == Outcome::BreakerBusy)
        blocker += ", which another writer is taking over (holding '" + guardFileName.toStdString() + "')";
    else if (outcome == Outcome::Unbreakable && guardError != 0)
        blocker += ", which cannot be taken over: '" + guardFileName.toStdString()
            + "': " + errorText(guardError).toStdString();
    else if (outcome == Outcome::Unbreakable && record.kind == LockFileRecord::Regular)
        blocker += ", which cannot be removed";
    throw ScriptsJsLockTimeoutError("Timed out after " + secondsText(timeout) + " waiting for lock file '"
            + fileName.toStdString() + "', " + blocker,
        record.readable ? std::optional<ScriptsJsLockHolder>(record.holder) : std::nullopt);
}

// Whether the lock file under the lock's name is still this holder's.
bool ScriptsJsLock::Private::stillHeld() const
{
    return contentOf(dirFd.get(), lockName) == content;
}

void ScriptsJsLock::Private::renewUntilReleased()
{
    static std::atomic<bool> warned{false};
    std::unique_lock<std::mutex> lock(mutex);
    while (!wake.wait_for(lock, renewalInterval, [this] { return releasing; })) {
        if (!stillHeld())
            lost = true;
        else if (::futimens(fd.get(), nullptr) != 0)
            warnOnce(warned,
                QStringLiteral("Unable to renew the lease of lock file '%1': %2").arg(fileName, errorText(errno)));
    }
}

// Closed before it is removed: through a FUSE mount a file removed while
// open stays behind as .fuse_hidden*. Removed only while it is still this
// holder's, so that a lock taken over (another host's writer, past the
// lease) is not taken from its new holder too.
void ScriptsJsLock::Private::release()
{
    static std::atomic<bool> warned{false};
    {
        const std::lock_guard<std::mutex> lock(mutex);
        releasing = true;
    }
    wake.notify_all();
    renewer.join();
    const bool held = stillHeld();
    fd = FileDescriptor();
    if (!held) {
        warnOnce(warned, QStringLiteral("Lock file '%1' was taken over by another writer").arg(fileName));
    } else if (::unlinkat(dirFd.get(), lockName, 0) != 0 && errno != ENOENT) {
        warnOnce(warned, QStringLiteral("Unable to remove lock file '%1': %2").arg(fileName, errorText(errno)));
    }
}

ScriptsJsLockTimeoutError::ScriptsJsLockTimeoutError(
    const std::string& message, const std::optional<ScriptsJsLockHolder>& holder)
    : std::runtime_error(message)
    , m_holder(holder)
{
}

ScriptsJsLockTimeoutError::~ScriptsJsLockTimeoutError() = default;

const std::optional<ScriptsJsLockHolder>& ScriptsJsLockTimeoutError::holder() const noexcept
{
    return m_holder;
}

ScriptsJsLockCreateError::ScriptsJsLockCreateError(const std::string& message)
    : std::runtime_error(message)
{
}

ScriptsJsLockCreateError::~ScriptsJsLockCreateError() = default;

ScriptsJsLockLostError::ScriptsJsLockLostError(const std::string& message)
    : std::runtime_error(message)
{
}

ScriptsJsLockLostError::~ScriptsJsLockLostError() = default;

QString scriptsJsLockLocation(const QString& root)
{
    return scriptsJsLocation(root) % QLatin1String(".lock");
}

ScriptsJsLock::ScriptsJsLock(const QString& root, std::chrono::milliseconds timeout)
    : ScriptsJsLock(openScriptsDirectory(root).get(), root, timeout)
{
}

ScriptsJsLock::ScriptsJsLock(int scriptsDirectoryFd, const QString& root, std::chrono::milliseconds timeout)
    : d(std::make_unique<Private>(scriptsDirectoryFd, root))
{
    if (heldByThisThread.count(d->key) != 0)
        throw std::runtime_error("this thread already holds the lock of '" + d->fileName.toStdString() + "'");
    d->take(timeout);
    heldByThisThread.insert(d->key);
}

ScriptsJsLock::~ScriptsJsLock()
{
    d->release();
    heldByThisThread.erase(d->key);
}

QString ScriptsJsLock::fileName() const
{
    return d->fileName;
}

void ScriptsJsLock::verifyHeld() const
{
    if (d->lost || !d->stillHeld())
        throw ScriptsJsLockLostError(
            "Lost lock file '" + d->fileName.toStdString() + "' to another writer; nothing was saved");
}

int ScriptsJsLockAccess::scriptsDirectory(const ScriptsJsLock& lock)
{
    return lock.d->dirFd.get();
}

bool ScriptsJsLockAccess::stillHeld(const ScriptsJsLock& lock)
{
    return !lock.d->lost && lock.d->stillHeld();
}

std::optional<ScriptsJsLockHolder> ScriptsJsLock::holder(const QString& root)
{
    FileDescriptor dir;
    try {
        dir = openScriptsDirectory(root);
    } catch (const ScriptsJsLockCreateError&) {
        return std::nullopt;
    }
    const LockFileRecord record = readLockFile(dir.get(), lockName);
    if (record.kind != LockFileRecord::Regular)
        return std::nullopt;
    ScriptsJsLockHolder holder = record.holder;
    holder.alive = holderAlive(record, leaseRunOutByAge(record));
    return holder;
}

} // namespace BindleManager
