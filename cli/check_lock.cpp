#include "check_lock.h"

#include "printed_forms.h"

#include <scripts_directory.h>
#include <tools.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace BindleManager;

namespace {

// Why this user cannot open the file at path as the lock opens it (never
// through a link, never blocking), read-only or for reading and writing:
// empty where it can, or where the reason is not one of permission, which
// the lock waits out or is reported otherwise.
QString refusedOpen(const QString& path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return QString();
    }
    return errno == EACCES || errno == EPERM ? qt_error_string(errno) : QString();
}

// An owner and a mode, as check names them.
QString ownerText(uint owner, uint mode)
{
    const passwd* entry = ::getpwuid(owner);
    return QStringLiteral("owned by %1uid %2, mode %3")
        .arg(entry ? QStringLiteral("user '%1', ").arg(QString::fromLocal8Bit(entry->pw_name)) : QString())
        .arg(owner)
        .arg(mode, 4, 8, QLatin1Char('0'));
}

// The owner and mode of an entry, as check names them.
QString ownerText(const QString& path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return QString();
    return ownerText(uint(status.st_uid), uint(status.st_mode & 07777));
}

} // namespace

// The entry is judged in the scripts directory as the library opens it: a
// link of any owner in the lock file's place is a link, never followed.
LockEntry lockEntry(const QString& root)
{
    const QString path = scriptsJsLockLocation(root);
    const std::optional<ScriptsDirectoryEntry> entry = scriptsDirectoryEntry(root, QFileInfo(path).fileName());
    LockEntry result;
    result.exists = entry.has_value();
    result.isLink = entry && entry->isLink;
    result.isFile = entry && !entry->isLink && entry->isFile;
    if (result.isFile)
        result.unreadable = refusedOpen(path, O_RDONLY);
    if (result.isFile && result.unreadable.isEmpty())
        result.holder = ScriptsJsLock::holder(root);
    // The guard serves writers alone; a reader need not open it.
    if (::access(QFile::encodeName(scriptsLocation(root)).constData(), W_OK) == 0)
        result.guard = scriptsJsLockGuardRefusal(root);
    return result;
}

// A lock file whose holder is gone: the next writer takes it over, and until
// then it tells whose save did not finish. Something other than a file
// under the lock's name refuses every writer, or is taken over by the next;
// one this user cannot read is judged by its lease alone.
void checkLockFile(const QString& root, const LockEntry& entry, bool lockTaken, QList<Problem>& problems)
{
    const QString path = scriptsJsLockLocation(root);
    const QString takenOver = lockTaken ? QStringLiteral("taken over and removed") : QString();
    if (entry.isLink) {
        problems.append({QStringLiteral("lockIsLink"), QString(), path, 0, 0,
            QStringLiteral("symbolic link in place of the lock file; the next writer removes it"), takenOver});
    } else if (entry.exists && !entry.isFile) {
        problems.append({QStringLiteral("lockNotAFile"), QString(), path, 0, 0,
            QStringLiteral("lock file that is not a regular file; writers are refused until it is gone; remove it "
                           "by hand")});
    } else if (!entry.unreadable.isEmpty()) {
        problems.append({QStringLiteral("lockUnreadable"), QString(), path, 0, 0,
            QStringLiteral("lock file %1, which this user cannot read: %2; its holder cannot be known, and this "
                           "user's writers take it over once it goes a lease unrenewed")
                .arg(ownerText(path), entry.unreadable),
            takenOver});
    } else if (entry.holder && !entry.holder->alive) {
        problems.append({QStringLiteral("lockLeftBehind"), QString(), path, 0, 0,
            QStringLiteral("lock file left by process %1 on host %2, which is gone")
                .arg(QString::number(entry.holder->pid), entry.holder->hostName),
            takenOver});
    } else if (entry.holder && !lockTaken) {
        problems.append({QStringLiteral("lockHeld"), QString(), path, 0, 0,
            QStringLiteral("lock held by %1; check did not wait for it, and does not judge the temporary files "
                           "of a save while it is held")
                .arg(holderText(*entry.holder))});
    }
    if (entry.guard) {
        const ScriptsJsLockGuardRefusal& guard = *entry.guard;
        problems.append({QStringLiteral("lockGuardUnusable"), QString(), guard.path, 0, 0,
            QStringLiteral("guard of the lock %1, which this user's writers cannot use: %2; this user's writers are refused "
                           "where a lock is left behind, as they cannot take it over; give it the mode of the "
                           "index, or remove it while no writer runs")
                .arg(ownerText(guard.owner, guard.mode), guard.reason)});
    }
}
