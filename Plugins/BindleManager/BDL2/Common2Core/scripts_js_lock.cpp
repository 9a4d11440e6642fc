#include "scripts_js_lock.h"

#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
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
    QByteArray content;
    ScriptsJsLockHolder holder;
    QByteArray bootId;
    bool readable = false;
    // A process holds the file's native lock, as every holder (this lock's
    // and QLockFile's) does while it runs: whatever the lock file says, it is
    // not left behind.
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

    record.content = content;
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

bool lockFileExists(const QString& path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// What this process writes into a lock file: the lines QLockFile writes, so
// that either reads the other's files.
QByteArray lockFileContent()
{
    const qint64 pid = QCoreApplication::applicationPid();
    QString program = programOf(pid);
    if (program.isEmpty())
        program = QCoreApplication::applicationName();
    return QByteArray::number(pid) + '\n' + program.toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8() + '\n'
        + QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() + '\n';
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

[[noreturn]] void throwCreateFailure(const QString& path, int error)
{
    throw std::runtime_error("Unable to create lock file '" + path.toStdString()
        + "': " + (error != 0 ? qt_error_string(error) : QStringLiteral("unknown error")).toStdString());
}

// Creates the lock file exclusively and writes content into it: its open
// descriptor, or -1 where another writer's lock file is there.
int createLockFile(const QString& path, const QByteArray& content)
{
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        // A create that fails where the lock file exists lost the race for it,
        // whatever the error says: over SFTP (sshfs) an exclusive create of a
        // file that another client has just created fails with "Operation not
        // permitted", for the protocol has no status for an existing file.
        if (error == EEXIST || lockFileExists(path))
            return -1;
        throwCreateFailure(path, error);
    }
    // The native lock tells readers on this file system that the holder
    // runs, as QLockFile's does; flock() reaches NFS servers too. Where the
    // file system has none the lock still holds by the exclusive create.
    ::flock(fd, LOCK_EX | LOCK_NB);
    if (!writeAll(fd, content)) {
        const int error = errno;
        ::close(fd);
        ::unlink(name.constData());
        throwCreateFailure(path, error);
    }
    // Where others read it through a network file system, they must see who
    // holds it.
    ::fdatasync(fd);
    return fd;
}

// Releases a lock file taken with createLockFile. Closed first: through a
// FUSE mount a file removed while open stays behind as .fuse_hidden*.
// Removed only while it still holds content, so that a lock taken over by
// mistake (another host's writer, past staleAge) is not taken from its new
// holder too.
void releaseLockFile(int fd, const QString& path, const QByteArray& content)
{
    ::close(fd);
    const std::optional<LockFileRecord> record = readLockFile(path);
    if (record && record->content == content)
        ::unlink(QFile::encodeName(path).constData());
}

// Age after which a breaker's file is taken for one left by a writer that
// died while breaking a lock. A breaker holds it for a few file operations.
constexpr qint64 breakerStaleAgeMSecs = 10000;

// The right to remove a lock file left behind, held by one writer at a time:
// two writers that both removed "the" left-behind lock file could otherwise
// remove, the second time, a lock file that the first has just created. It
// is the file that QLockFile takes for the same purpose.
class Breaker
{
public:
    explicit Breaker(const QString& lockPath)
        : m_path(lockPath + QLatin1String(".rmlock"))
        , m_content(lockFileContent())
    {
        try {
            m_fd = createLockFile(m_path, m_content);
            // Its holder's process is not asked: with a slow file system a
            // breaker reads the lines of one that has just gone and would
            // remove the next one's file.
            if (m_fd < 0) {
                const std::optional<LockFileRecord> record = readLockFile(m_path);
                if (!record || record->ageMSecs > breakerStaleAgeMSecs) {
                    if (record)
                        ::unlink(QFile::encodeName(m_path).constData());
                    m_fd = createLockFile(m_path, m_content);
                }
            }
        } catch (const std::runtime_error&) {
            m_fd = -1;
        }
    }
    ~Breaker()
    {
        if (m_fd >= 0)
            releaseLockFile(m_fd, m_path, m_content);
    }
    Breaker(const Breaker&) = delete;
    Breaker& operator=(const Breaker&) = delete;

    bool held() const { return m_fd >= 0; }

private:
    const QString m_path;
    const QByteArray m_content;
    int m_fd = -1;
};

// Removes the lock file where its holder is gone; true where the lock is
// free to take. Judging the holder and removing the file are two steps, and
// in between the holder may release its lock and another writer create a
// new one, which must stay. On one file system its native lock guards the
// new holder (QLockFile's way), but a local directory and a network mount
// of it do not share native locks, and a read through the mount takes long
// enough for the gap to be hit. So the file judged is pinned under a second
// name (a hard link, atomic) and removed only where the pinned file is the
// one judged. Nobody else removes it meanwhile: its holder is gone, and
// other breakers wait for the Breaker.
bool breakIfLeftBehind(const QString& path)
{
    const std::optional<LockFileRecord> record = readLockFile(path);
    if (!record)
        return true;
    if (holderAlive(*record))
        return false;
    const Breaker breaker(path);
    if (!breaker.held())
        return false;

    const auto judgedAgain = [&record](const std::optional<LockFileRecord>& again) {
        return again && again->content == record->content && !holderAlive(*again);
    };
    const QByteArray name = QFile::encodeName(path);
    const QByteArray pinned = name + ".break-" + QByteArray::number(QCoreApplication::applicationPid()) + '-'
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    if (::link(name.constData(), pinned.constData()) != 0) {
        if (errno == ENOENT)
            return true;
        // A file system without hard links: judged once more, right before
        // the removal, which narrows the gap without closing it.
        const std::optional<LockFileRecord> again = readLockFile(path);
        if (!again)
            return true;
        return judgedAgain(again) && (::unlink(name.constData()) == 0 || errno == ENOENT);
    }
    const bool leftBehind = judgedAgain(readLockFile(QFile::decodeName(pinned)));
    const bool removed = leftBehind && (::unlink(name.constData()) == 0 || errno == ENOENT);
    ::unlink(pinned.constData());
    return removed;
}

} // namespace

QString scriptsJsLockLocation(const QString& root)
{
    return scriptsJsLocation(root) % QLatin1String(".lock");
}

ScriptsJsLock::ScriptsJsLock(const QString& root, std::chrono::milliseconds timeout)
    : m_fileName(scriptsJsLockLocation(root))
    , m_content(lockFileContent())
{
    const QDeadlineTimer deadline(
        timeout.count() < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeout.count()));
    // Short first waits: a save of a usual index holds the lock for
    // milliseconds. The jitter keeps waiting writers from waking together.
    qint64 pause = 2;
    for (;;) {
        m_fd = createLockFile(m_fileName, m_content);
        if (m_fd >= 0)
            return;
        if (breakIfLeftBehind(m_fileName))
            continue;
        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0) {
            throw std::runtime_error("Timed out after " + secondsText(timeout) + " waiting for lock file '"
                + m_fileName.toStdString() + "', " + describe(readLockFile(m_fileName)));
        }
        const qint64 sleep = pause + QRandomGenerator::global()->bounded(pause + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(remaining < 0 ? sleep : qMin(sleep, remaining)));
        pause = qMin<qint64>(pause * 2, 50);
    }
}

ScriptsJsLock::~ScriptsJsLock()
{
    releaseLockFile(m_fd, m_fileName, m_content);
}

QString ScriptsJsLock::fileName() const
{
    return m_fileName;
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
