#include "scripts_js_lock.h"

#include "scripts_js_lock_file_p.h"
#include "scripts_js_lock_p.h"
#include "scripts_js_lock_queue_p.h"
#include "scripts_js_lock_renewal_p.h"

#include "tools.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStringBuilder>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

using namespace LockInternals;

namespace {

// Warns once per process, so that a file system that refuses every call of
// one kind does not flood the log.
void warnOnce(std::atomic<bool>& warned, const QString& message)
{
    if (!warned.exchange(true) && QLoggingCategory::defaultCategory()->isWarningEnabled())
        qWarning("%s", qPrintable(message));
}

std::string secondsText(std::chrono::milliseconds timeout)
{
    return QString::number(double(timeout.count()) / 1000.0, 'g', 6).toStdString() + " s";
}

// The owner and permission bits of an entry, as a message names them.
std::string ownerText(const struct stat& status)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(status.st_mode & 07777));
    return "owner uid " + std::to_string(status.st_uid) + ", mode " + mode;
}

[[noreturn]] void throwCreateFailure(const QString& path, int error)
{
    throw ScriptsJsLockCreateError(
        "Unable to create lock file '" + path.toStdString() + "': " + errorText(error).toStdString());
}

// How many exclusive creates in a row may fail with "Operation not
// permitted" while no lock file is there: over SFTP a create that loses the
// race fails so, and the winner may have released before this writer looks.
constexpr int maxNotPermittedRaces = 50;

// Device and inode of a bindle's scripts directory.
using DirectoryKey = std::pair<dev_t, ino_t>;

// A lock of this process as the registry knows it: by its object, so that
// whichever thread releases it, the one that took it may take it again.
struct RegisteredLock
{
    DirectoryKey key;
    QString fileName;
    // The thread that took the lock; any thread may release it.
    std::thread::id taker = std::this_thread::get_id();
    // Guarded by the registry's mutex.
    bool holding = false;
    std::function<void()> abandonInChild;
};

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
        , markedContent(content + commitMarker)
        , queue(this->dirFd.get())
    {
        if (!this->dirFd.isValid())
            throwCreateFailure(fileName, errno);
        struct stat status;
        if (::fstat(this->dirFd.get(), &status) != 0)
            throwCreateFailure(fileName, errno);
        registered.key = {status.st_dev, status.st_ino};
        registered.fileName = fileName;
        registered.abandonInChild = [this] { abandonInChild(); };
    }

    void take(std::chrono::milliseconds timeout);
    void release();
    // Whether the lock file under the lock's name is still this holder's;
    // Unknown, with the error, where it cannot be looked at.
    HeldState heldState(int* error = nullptr) const;
    // In a forked child: drops what it inherited of the lock, never the
    // parent's kernel locks, which end with the parent's descriptors.
    void abandonInChild();
    // Marks the lock file as at its commit, where it lies on a FUSE file
    // system: 0, or the error.
    int markCommit();
    // The commit is done: the next renewal removes the mark, unless another
    // commit has marked it again by then.
    void endCommit();

    const FileDescriptor dirFd;
    const QString fileName;
    const QString guardFileName;
    const QByteArray content;
    // The content while the holder is at its commit.
    const QByteArray markedContent;
    RegisteredLock registered;
    bool forked = false;
    LeaseRenewal renewal;

private:
    enum class Outcome { Free, Kept, BreakerBusy, Unbreakable };

    // The renewal's look at the lock file, which first removes the mark of a
    // commit that is done.
    HeldState renewalCheck();
    std::optional<FileDescriptor> createWhole();
    FileDescriptor createByName();
    bool create();
    Outcome breakLeftBehind(const LockFileRecord& judged);
    [[noreturn]] void throwTimeout(
        std::chrono::milliseconds timeout, const LockFileRecord& record, Outcome outcome) const;
    // Where no wait can help: something other than a file under the lock's
    // name, or a lock left behind whose guard cannot be used.
    [[noreturn]] void throwUnusable(const LockFileRecord& record) const;

    FileDescriptor fd;
    WaiterQueue queue;
    int notPermittedRaces = 0;
    // Where the file system shares kernel locks but a hung host keeps them
    // (FUSE), a holder marks its commit; the mark is set, and removed, under
    // markMutex, so that the renewal's check never meets it half written.
    bool marksCommits = false;
    std::mutex markMutex;
    bool marked = false;
    bool committing = false;
};

namespace {

// Every lock of this process, waiting or held: for the refusal of a thread
// that asks again for a lock it holds, and for a forked child, which must
// not keep its parent's lock alive.
struct Registry
{
    std::mutex mutex;
    std::vector<RegisteredLock*> locks;
};

Registry& registry()
{
    // Never destroyed: a lock may outlive static destruction in a host.
    static Registry* const instance = new Registry;
    return *instance;
}

void beforeFork()
{
    registry().mutex.lock();
}

void afterForkInParent()
{
    registry().mutex.unlock();
}

void afterForkInChild()
{
    for (RegisteredLock* lock : registry().locks) {
        lock->holding = false;
        lock->abandonInChild();
    }
    registry().mutex.unlock();
}

void registerLock(RegisteredLock* lock)
{
    static std::once_flag forkHandlers;
    std::call_once(forkHandlers, [] { ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
    Registry& all = registry();
    const std::lock_guard<std::mutex> guard(all.mutex);
    for (const RegisteredLock* other : all.locks) {
        if (other->holding && other->key == lock->key && other->taker == lock->taker)
            throw std::runtime_error("this thread already holds the lock of '" + lock->fileName.toStdString() + "'");
    }
    all.locks.push_back(lock);
}

void setHolding(RegisteredLock* lock)
{
    const std::lock_guard<std::mutex> guard(registry().mutex);
    lock->holding = true;
}

void unregisterLock(RegisteredLock* lock)
{
    Registry& all = registry();
    const std::lock_guard<std::mutex> guard(all.mutex);
    all.locks.erase(std::remove(all.locks.begin(), all.locks.end(), lock), all.locks.end());
}

} // namespace

void ScriptsJsLock::Private::abandonInChild()
{
    forked = true;
    renewal.abandon();
    // The renewal thread, which is the parent's, may have held it.
    new (&markMutex) std::mutex();
    fd = FileDescriptor();
    queue.abandon();
}

int ScriptsJsLock::Private::markCommit()
{
    if (forked || !marksCommits)
        return 0;
    const std::lock_guard<std::mutex> guard(markMutex);
    committing = true;
    if (marked)
        return 0;
    const int error = writeCommitMarker(fd.get(), content.size());
    marked = error == 0;
    return error;
}

void ScriptsJsLock::Private::endCommit()
{
    if (forked || !marksCommits)
        return;
    const std::lock_guard<std::mutex> guard(markMutex);
    committing = false;
}

HeldState ScriptsJsLock::Private::renewalCheck()
{
    const std::lock_guard<std::mutex> guard(markMutex);
    if (marked && !committing && clearCommitMarker(fd.get(), content.size()) == 0)
        marked = false;
    return heldState();
}

// Creates the lock file whole: an unnamed file, locked and written, then
// linked under the lock's name, which fails where the name is taken. Nobody
// ever sees it empty or without its kernel lock. Nothing where the file
// system has no unnamed files or cannot link them.
std::optional<FileDescriptor> ScriptsJsLock::Private::createWhole()
{
    FileDescriptor file(::openat(dirFd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, bindleMode(dirFd.get())));
    if (!file.isValid()) {
        if (isResourceError(errno))
            throwCreateFailure(fileName, errno);
        return std::nullopt;
    }
    applyBindleMode(file.get(), dirFd.get());
    if (fillLockFile(file.get(), content) != 0)
        return std::nullopt;
    if (::linkat(AT_FDCWD, descriptorPath(file.get()).constData(), dirFd.get(), lockName, AT_SYMLINK_FOLLOW) == 0)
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
        if (error == EEXIST)
            return FileDescriptor();
        // Over SFTP (sshfs) an exclusive create that loses the race fails
        // with "Operation not permitted", for the protocol has no status for
        // an existing file; the winner's file may be gone again already.
        struct stat status;
        if ((error == EPERM || error == EACCES)
            && ::fstatat(dirFd.get(), lockName, &status, AT_SYMLINK_NOFOLLOW) == 0)
            return FileDescriptor();
        if (error == EPERM && ++notPermittedRaces <= maxNotPermittedRaces)
            return FileDescriptor();
        throwCreateFailure(fileName, error);
    }
    notPermittedRaces = 0;
    FileDescriptor file(created);
    const int error = fillLockFile(file.get(), content);
    applyBindleMode(file.get(), dirFd.get());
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
    // A file created by name is empty for a moment, which a waiter takes
    // for a create that never got further: this writer then lost it.
    int error = 0;
    const HeldState state = heldState(&error);
    if (state == HeldState::Unknown) {
        release();
        throwCreateFailure(fileName, error);
    }
    if (state == HeldState::Lost) {
        fd = FileDescriptor();
        return false;
    }
    marksCommits = onFuseFileSystem(fd.get());
    renewal.start(fd.get(), fileName, [this] { return renewalCheck(); });
    return true;
}

// Removes the lock file judged left behind, holding the breaker's right, and
// only where it is, under that right, still the file judged and still left
// behind: a file that another writer created meanwhile stays.
ScriptsJsLock::Private::Outcome ScriptsJsLock::Private::breakLeftBehind(const LockFileRecord& judged)
{
    if (!queue.join(true))
        return Outcome::Unbreakable;
    const BreakerRight right(queue.guardFd());
    if (!right.held())
        return Outcome::BreakerBusy;
    const LockFileRecord again = readLockFile(dirFd.get(), lockName);
    if (again.kind == LockFileRecord::Missing)
        return Outcome::Free;
    if (!sameFile(again, judged) || kernelLockCounts(again, unchangedFor(again, lockTimings().leaseExpiry)))
        return Outcome::Kept;
    if (again.kind == LockFileRecord::Other)
        return Outcome::Unbreakable;
    if (again.kind == LockFileRecord::Symlink)
        return ::unlinkat(dirFd.get(), lockName, 0) == 0 || errno == ENOENT ? Outcome::Free : Outcome::Unbreakable;
    Pin pin(dirFd.get(), pinPrefix);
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
    // Short waits: a save of a usual index holds the lock for milliseconds.
    // The jitter keeps waiting writers from waking together.
    qint64 pause = 2;
    // The first try is everybody's where nobody has ever waited; else the
    // writer queues at once, and goes when its turn comes.
    bool queued = queue.join(false);
    LockFileRecord record;
    for (;;) {
        if (isResourceError(record.openError))
            throwCreateFailure(fileName, record.openError);
        Outcome outcome = Outcome::Free;
        if (record.kind != LockFileRecord::Missing) {
            const bool runOut = unchangedFor(record, lockTimings().leaseExpiry);
            outcome = holderAlive(record, runOut) ? Outcome::Kept : breakLeftBehind(record);
            if (outcome == Outcome::Unbreakable && (record.kind == LockFileRecord::Other || queue.guardUnusable()))
                throwUnusable(record);
        }
        const bool turn = !queued || queue.first(outcome == Outcome::Free);
        bool again = false;
        if (outcome == Outcome::Free && turn) {
            if (create()) {
                // Leaves the queue: those that wait next are first now.
                queue.leave();
                return;
            }
            // Lost the race: judge the winner at once.
            again = true;
        }

        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0)
            throwTimeout(timeout, record, outcome);
        if (!again) {
            if (!queued)
                queued = queue.join(true);
            // The first polls often, so that the lock is not left free for
            // long; the others often enough to notice they are first.
            const qint64 next = turn ? 1 : pause + QRandomGenerator::global()->bounded(pause + 1);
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
    else if (outcome == Outcome::Unbreakable && queue.guardError() != 0)
        blocker += ", which cannot be taken over: '" + guardFileName.toStdString()
            + "': " + errorText(queue.guardError()).toStdString();
    else if (outcome == Outcome::Unbreakable && record.kind == LockFileRecord::Regular)
        blocker += ", which cannot be removed";
    throw ScriptsJsLockTimeoutError("Timed out after " + secondsText(timeout) + " waiting for lock file '"
            + fileName.toStdString() + "', " + blocker,
        record.readable ? std::optional<ScriptsJsLockHolder>(record.holder) : std::nullopt);
}

void ScriptsJsLock::Private::throwUnusable(const LockFileRecord& record) const
{
    if (record.kind == LockFileRecord::Other)
        throw ScriptsJsLockCreateError("Unable to create lock file '" + fileName.toStdString()
            + "': it is not a regular file (" + ownerText(record.status) + "); remove it by hand");
    const struct stat& guard = queue.guardStatus();
    std::string why = "cannot be opened: " + errorText(queue.guardError()).toStdString();
    if (!S_ISREG(guard.st_mode))
        why = "is not a regular file";
    else if (guard.st_nlink != 1)
        why = guardNamesText(guard);
    throw ScriptsJsLockCreateError("Unable to create lock file '" + fileName.toStdString() + "': " + describe(record)
        + ", which is left behind and cannot be taken over: its guard '" + guardFileName.toStdString() + "' ("
        + ownerText(guard) + ") " + why);
}

HeldState ScriptsJsLock::Private::heldState(int* error) const
{
    int readError = 0;
    const std::optional<QByteArray> found = contentOf(dirFd.get(), lockName, &readError);
    if (error)
        *error = readError;
    if (!found && isResourceError(readError))
        return HeldState::Unknown;
    return found == content || found == markedContent ? HeldState::Held : HeldState::Lost;
}

// The lock file is moved aside while this holder still holds its kernel
// lock, and removed only where what was moved is this holder's own file (its
// device and inode): a lock taken over meanwhile (another host's writer,
// past the lease) is put back, not taken from its new holder. It is closed
// before it is removed, as through a FUSE mount a file removed while open
// stays behind as .fuse_hidden*.
void ScriptsJsLock::Private::release()
{
    static std::atomic<bool> warned{false};
    if (forked)
        return;
    renewal.stop();
    if (!fd.isValid())
        return;
    struct stat own;
    const bool known = ::fstat(fd.get(), &own) == 0;
    Pin aside(dirFd.get(), releasePrefix);
    if (!aside.held()) {
        const bool gone = aside.error() == ENOENT;
        const bool removeByName = !gone && heldState() == HeldState::Held;
        fd = FileDescriptor();
        // A file system that cannot rename: removed by name, right after the
        // look.
        if (removeByName && ::unlinkat(dirFd.get(), lockName, 0) != 0 && errno != ENOENT)
            warnOnce(warned, QStringLiteral("Unable to remove lock file '%1': %2").arg(fileName, errorText(errno)));
        else if (gone)
            warnOnce(warned, QStringLiteral("Lock file '%1' was taken over by another writer").arg(fileName));
        return;
    }
    const LockFileRecord moved = aside.read();
    if (!known || moved.status.st_dev != own.st_dev || moved.status.st_ino != own.st_ino) {
        aside.restore();
        warnOnce(warned, QStringLiteral("Lock file '%1' was taken over by another writer").arg(fileName));
    }
    fd = FileDescriptor();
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
    registerLock(&d->registered);
    try {
        d->take(timeout);
    } catch (...) {
        unregisterLock(&d->registered);
        throw;
    }
    setHolding(&d->registered);
}

ScriptsJsLock::~ScriptsJsLock()
{
    d->release();
    unregisterLock(&d->registered);
}

QString ScriptsJsLock::fileName() const
{
    return d->fileName;
}

void ScriptsJsLock::verifyHeld() const
{
    // Marked before the check: a writer that takes the lock over before the
    // mark is on the file has put another file under the lock's name, which
    // the check sees; one that looks after it sees the mark, and waits.
    int error = d->markCommit();
    if (error != 0)
        throw std::runtime_error("Unable to mark lock file '" + d->fileName.toStdString()
            + "' for the commit: " + errorText(error).toStdString() + "; nothing was saved");
    const HeldState state = d->renewal.lost() ? HeldState::Lost : d->heldState(&error);
    if (state == HeldState::Unknown)
        throw std::runtime_error(
            "Unable to read lock file '" + d->fileName.toStdString() + "': " + errorText(error).toStdString());
    if (state == HeldState::Lost)
        throw ScriptsJsLockLostError(
            "Lost lock file '" + d->fileName.toStdString() + "' to another writer; nothing was saved");
}

void ScriptsJsLock::endCommit() const noexcept
{
    d->endCommit();
}

int ScriptsJsLockAccess::scriptsDirectory(const ScriptsJsLock& lock)
{
    return lock.d->dirFd.get();
}

bool ScriptsJsLockAccess::stillHeld(const ScriptsJsLock& lock)
{
    return !lock.d->renewal.lost() && lock.d->heldState() == HeldState::Held;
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
    holder.alive = holderAlive(record, unchangedFor(record, lockTimings().leaseExpiry));
    return holder;
}

} // namespace BindleManager
