#include "scripts_js_lock.h"

#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLockFile>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStringBuilder>
#include <QtCore/QSysInfo>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

namespace {

// What a lock file says, and how old it is.
struct LockFileRecord
{
    ScriptsJsLockHolder holder;
    QByteArray bootId;
    bool readable = false;
    // A process holds the file's native lock, as every QLockFile holder
    // does while it runs: whatever the lock file says, it is not left behind.
    bool nativeLockHeld = false;
    qint64 ageMSecs = 0;
};

qint64 millisecondsSince(const timespec& then)
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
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

// Whether a process has ended and only waits for its parent to reap it.
bool isZombie(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (name) state ...": the name may hold anything but ends at the last ')'.
    const QByteArray line = stat.read(1024);
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && end + 2 < line.size() && (line.at(end + 2) == 'Z' || line.at(end + 2) == 'X');
}

// A process that may still run: one that exists and, where the system tells,
// runs the program the lock file names (else its id was reused). A process
// that cannot be examined counts as running, so a live lock is never
// reported as left behind.
bool mayRun(qint64 pid, const QString& appName)
{
    if (pid <= 0 || (::kill(pid_t(pid), 0) == -1 && errno == ESRCH) || isZombie(pid))
        return false;
    const QString program = programOf(pid);
    return program.isEmpty() || program == QFileInfo(appName).fileName();
}

// Reads the lines QLockFile writes: process id, program, host name, machine
// id, boot id. Nothing where there is no lock file.
std::optional<LockFileRecord> readLockFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, so that something other than a file in its place cannot hang a reader.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::nullopt : std::optional<LockFileRecord>(LockFileRecord());

    LockFileRecord record;
    struct stat status;
    QByteArray content;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        record.ageMSecs = millisecondsSince(status.st_mtim);
        char buffer[4096];
        ssize_t length;
        do
            length = ::read(fd, buffer, sizeof buffer);
        while (length < 0 && errno == EINTR);
        if (length > 0)
            content = QByteArray(buffer, length);
        // A shared lock conflicts with the holder's exclusive one, on a
        // network file system too (there flock() is a byte-range lock, for
        // which a file open for reading suffices).
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
            ::flock(fd, LOCK_UN);
        else
            record.nativeLockHeld = errno == EWOULDBLOCK;
    }
    ::close(fd);

    const QList<QByteArray> lines = content.split('\n');
    bool pidOk = false;
    const qint64 pid = lines.value(0).toLongLong(&pidOk);
    if (!pidOk || pid <= 0 || lines.size() < 3)
        return record;

    ScriptsJsLockHolder& holder = record.holder;
    holder.pid = pid;
    holder.appName = QString::fromUtf8(lines.value(1));
    holder.hostName = QString::fromUtf8(lines.value(2));
    const QByteArray machineId = lines.value(3);
    record.bootId = lines.value(4);
    // The machine id decides where both sides know one, as QLockFile decides.
    holder.sameHost = holder.hostName.isEmpty() || holder.hostName == QSysInfo::machineHostName();
    const QByteArray ownMachineId = QSysInfo::machineUniqueId();
    if (!machineId.isEmpty() && !ownMachineId.isEmpty())
        holder.sameHost = machineId == ownMachineId;
    record.readable = true;
    return record;
}

// Read at compile time: a use at run time would make unoptimised builds
// export the constant as a symbol of its own.
constexpr qint64 staleAgeMSecs = ScriptsJsLock::staleAge.count();

bool isStale(const LockFileRecord& record)
{
    return record.ageMSecs > staleAgeMSecs;
}

bool holderAlive(const LockFileRecord& record)
{
    if (record.nativeLockHeld)
        return true;
    const ScriptsJsLockHolder& holder = record.holder;
    if (!record.readable || !holder.sameHost)
        return !isStale(record);
    // A lock from before the last boot has no holder left.
    if (!record.bootId.isEmpty() && record.bootId != QSysInfo::bootUniqueId())
        return false;
    return mayRun(holder.pid, holder.appName);
}

std::string describe(const std::optional<LockFileRecord>& record)
{
    if (!record)
        return "no longer there";
    if (!record->readable)
        return "whose holder cannot be read";
    const ScriptsJsLockHolder& holder = record->holder;
    return "held by process " + std::to_string(holder.pid) + " (" + holder.appName.toStdString() + ") on host '"
        + holder.hostName.toStdString() + "'";
}

std::string secondsText(std::chrono::milliseconds timeout)
{
    return QString::number(double(timeout.count()) / 1000.0, 'g', 6).toStdString() + " s";
}

// Breaks a lock that QLockFile does not: one of another host, or one that
// cannot be read, once it is stale. The .rmlock file, as QLockFile uses it,
// keeps two writers from both breaking it and the second one removing the
// lock that the first has just taken. QLockFile removes a lock file only
// after taking its native lock, so a holder that still runs, wherever it
// runs, keeps its lock.
bool breakIfStale(QLockFile& lockFile)
{
    const std::optional<LockFileRecord> record = readLockFile(lockFile.fileName());
    if (!record || (record->readable && record->holder.sameHost) || !isStale(*record))
        return false;
    QLockFile breaker(lockFile.fileName() + QLatin1String(".rmlock"));
    breaker.setStaleLockTime(0);
    if (!breaker.tryLock(0))
        return false;
    const std::optional<LockFileRecord> again = readLockFile(lockFile.fileName());
    if (!again || (again->readable && again->holder.sameHost) || !isStale(*again))
        return false;
    return lockFile.removeStaleLockFile();
}

bool lockFileExists(const QString& path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

} // namespace

QString scriptsJsLockLocation(const QString& root)
{
    return scriptsJsLocation(root) % QLatin1String(".lock");
}

ScriptsJsLock::ScriptsJsLock(const QString& root, std::chrono::milliseconds timeout)
    : m_lockFile(std::make_unique<QLockFile>(scriptsJsLockLocation(root)))
{
    // Age alone never breaks a lock here: a holder of this host is taken
    // over only once it is gone (QLockFile checks its process), another
    // host's after staleAge (breakIfStale).
    m_lockFile->setStaleLockTime(0);
    const QDeadlineTimer deadline(
        timeout.count() < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeout.count()));
    // Short first waits: a save of a usual index holds the lock for
    // milliseconds. The jitter keeps waiting writers from waking together.
    qint64 pause = 2;
    for (;;) {
        errno = 0;
        if (m_lockFile->tryLock(0))
            return;
        const int error = errno;
        // A create that fails where the lock file exists lost the race for it,
        // whatever the error says: over SFTP (sshfs) an exclusive create of a
        // file that another client has just created fails with "Operation not
        // permitted", for the protocol has no status for an existing file.
        if (m_lockFile->error() != QLockFile::LockFailedError && !lockFileExists(fileName())) {
            throw std::runtime_error("Unable to create lock file '" + fileName().toStdString()
                + "': " + (error != 0 ? qt_error_string(error) : QStringLiteral("unknown error")).toStdString());
        }
        if (breakIfStale(*m_lockFile))
            continue;
        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0) {
            throw std::runtime_error("Timed out after " + secondsText(timeout) + " waiting for lock file '"
                + fileName().toStdString() + "', " + describe(readLockFile(fileName())));
        }
        const qint64 sleep = pause + QRandomGenerator::global()->bounded(pause + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(remaining < 0 ? sleep : qMin(sleep, remaining)));
        pause = qMin<qint64>(pause * 2, 50);
    }
}

ScriptsJsLock::~ScriptsJsLock() = default;

QString ScriptsJsLock::fileName() const
{
    return m_lockFile->fileName();
}

std::optional<ScriptsJsLockHolder> ScriptsJsLock::holder(const QString& root)
{
    const std::optional<LockFileRecord> record = readLockFile(scriptsJsLockLocation(root));
    if (!record)
        return std::nullopt;
    ScriptsJsLockHolder holder = record->holder;
    holder.alive = holderAlive(*record);
    return holder;
}

} // namespace BindleManager
