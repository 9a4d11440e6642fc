#include "bindle_leftovers.h"

#include "directory_listing_p.h"
#include "safe_path.h"
#include "scripts_js_lock_p.h"

#include "tools.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSysInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace BindleManager {

namespace {

using Kind = BindleLeftover::Kind;

constexpr char guardName[] = "scripts.js.lock.guard";
constexpr char setAsidePrefix[] = "scripts.js.lock.break-";
// A holder's own lock file, moved aside by its release right before it goes.
constexpr char releasedPrefix[] = "scripts.js.lock.release-";
constexpr char breakerName[] = "scripts.js.lock.rmlock";
constexpr char fuseHiddenPrefix[] = ".fuse_hidden";
// The names of the library's own temporary files and directories: a fixed
// prefix no person picks and a random tail.
constexpr char saveFilePrefix[] = ".bdl2-temp-";
constexpr char saveDirectoryPrefix[] = ".bdl2-save-";
constexpr qsizetype randomTailLength = 12;
// QSaveFile's: the target's name, a full stop and six random characters.
constexpr qsizetype saveFileTailLength = 6;

QString errorText(int error)
{
    return error != 0 ? qt_error_string(error) : QStringLiteral("unknown error");
}

// One entry of a directory as found, never through a link.
struct Entry
{
    QByteArray name;
    struct stat status = {};
};

bool isAsciiLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether name is prefix and then length ASCII letters and digits.
bool isOfForm(const QByteArray& name, const QByteArray& prefix, qsizetype length)
{
    return name.size() == prefix.size() + length && name.startsWith(prefix)
        && std::all_of(name.cbegin() + prefix.size(), name.cend(), isAsciiLetterOrDigit);
}

// What name may be in a directory the library saves savedName into, by the
// name alone; nothing where it is nobody's leftover. The lock's files are
// in the scripts directory alone.
std::optional<Kind> kindByName(const QByteArray& name, const QByteArray& savedName, bool isScriptsDirectory)
{
    if (isOfForm(name, saveFilePrefix, randomTailLength))
        return Kind::SaveFile;
    if (isOfForm(name, saveDirectoryPrefix, randomTailLength))
        return Kind::SaveDirectory;
    if (isOfForm(name, savedName + '.', saveFileTailLength))
        return Kind::PossibleSaveFile;
    if (name.startsWith(fuseHiddenPrefix))
        return Kind::FuseHidden;
    if (!isScriptsDirectory)
        return std::nullopt;
    if (name.startsWith(setAsidePrefix) || name.startsWith(releasedPrefix))
        return Kind::LockSetAside;
    if (name == breakerName)
        return Kind::BreakerFile;
    if (name == guardName)
        return Kind::LockGuardNotAFile;
    return std::nullopt;
}

// The entries of the directory open as dirFd (O_PATH will do), in ascending
// order of name; nothing where it cannot be read.
QList<Entry> entriesOf(int dirFd)
{
    QList<Entry> entries;
    listDirectoryAt(dirFd, ".", [&](const ListedName& found) {
        Entry entry{QByteArray(found.name, qsizetype(found.size))};
        if (::fstatat(dirFd, found.name, &entry.status, AT_SYMLINK_NOFOLLOW) == 0)
            entries.append(entry);
    });
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

// The directory name of the directory dirFd, never through a link; invalid
// where it is not one.
FileDescriptor openSubdirectory(int dirFd, const char* name)
{
    return FileDescriptor(::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Why not every entry of the directory is a regular file, as every entry of
// a save's private directory is; empty where they all are.
QString notOnlyFiles(const QList<Entry>& entries)
{
    for (const Entry& entry : entries) {
        if (S_ISDIR(entry.status.st_mode))
            return QStringLiteral("holds a directory, which no save puts there");
        if (!S_ISREG(entry.status.st_mode))
            return QStringLiteral("holds something other than a regular file, which no save puts there");
    }
    return QString();
}

// What an entry under a save's name is, by what stands there: a save makes
// its temporary file a regular file and its private directory a directory
// of regular files, and nothing else under those names is the library's.
Kind saveKindOf(int dirFd, const Entry& entry, Kind byName)
{
    const mode_t type = entry.status.st_mode & S_IFMT;
    if (type == S_IFLNK)
        return Kind::SaveNameOnLink;
    if (byName == Kind::SaveFile)
        return type == S_IFREG ? Kind::SaveFile : Kind::SaveNameOnOther;
    if (type != S_IFDIR)
        return Kind::SaveNameOnOther;
    const FileDescriptor directory = openSubdirectory(dirFd, entry.name.constData());
    if (directory.isValid() && !notOnlyFiles(entriesOf(directory.get())).isEmpty())
        return Kind::SaveNameOnOther;
    return Kind::SaveDirectory;
}

// What the entry is, judged by its name and then by what stands there;
// nothing where it is nobody's leftover.
std::optional<Kind> kindOf(int dirFd, const Entry& entry, const QByteArray& savedName, bool isScriptsDirectory)
{
    const std::optional<Kind> byName = kindByName(entry.name, savedName, isScriptsDirectory);
    if (!byName)
        return std::nullopt;
    if (*byName == Kind::LockGuardNotAFile)
        return S_ISREG(entry.status.st_mode) ? std::nullopt : byName;
    if (*byName == Kind::SaveFile || *byName == Kind::SaveDirectory)
        return saveKindOf(dirFd, entry, *byName);
    return byName;
}

// What one listing of a directory found: the entries whose names a leftover
// may have, looked at without following a link, and in the scripts
// directory the directories among the rest, both in ascending order of
// name. Only those entries cost a call: the directory tells the type of
// the rest.
struct Candidates
{
    QList<Entry> entries;
    QList<QByteArray> directories;
};

bool isDirectoryEntry(int dirFd, const ListedName& found)
{
    if (found.type != DT_UNKNOWN)
        return found.type == DT_DIR;
    struct stat status;
    return ::fstatat(dirFd, found.name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// The candidates of the directory dirFd, which is open for reading where
// readable is true, else O_PATH.
Candidates candidatesOf(int dirFd, bool readable, const QByteArray& savedName, bool isScriptsDirectory)
{
    Candidates found;
    const auto take = [&](const ListedName& listed) {
        const QByteArray name = QByteArray::fromRawData(listed.name, qsizetype(listed.size));
        if (kindByName(name, savedName, isScriptsDirectory)) {
            Entry entry{QByteArray(listed.name, qsizetype(listed.size))};
            if (::fstatat(dirFd, listed.name, &entry.status, AT_SYMLINK_NOFOLLOW) == 0)
                found.entries.append(entry);
        } else if (isScriptsDirectory && isDirectoryEntry(dirFd, listed)) {
            found.directories.append(QByteArray(listed.name, qsizetype(listed.size)));
        }
    };
    if (readable)
        listDirectory(dirFd, take);
    else
        listDirectoryAt(dirFd, ".", take);
    std::sort(found.entries.begin(), found.entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::sort(found.directories.begin(), found.directories.end());
    return found;
}

// Process id, host name and machine id: the lines of a breaker's file in
// QLockFile's form.
struct BreakerRecord
{
    qint64 pid = 0;
    QString hostName;
    QByteArray machineId;
};

// The record of the regular file name; nothing where it is none, or cannot
// be read. Never blocks, never follows a link.
std::optional<BreakerRecord> readBreakerFile(int dirFd, const char* name)
{
    const FileDescriptor file(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (!file.isValid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    char buffer[4096];
    const ssize_t size = ::pread(file.get(), buffer, sizeof buffer, 0);
    if (size < 0)
        return std::nullopt;
    const QList<QByteArray> lines = QByteArray(buffer, int(size)).split('\n');
    return BreakerRecord{lines.value(0).toLongLong(), QString::fromUtf8(lines.value(2)), lines.value(3)};
}

// The process id in the name of a lock file set aside; 0 where there is none.
qint64 setAsidePid(const QByteArray& name)
{
    const QByteArray rest = name.mid(
        qsizetype(name.startsWith(releasedPrefix) ? sizeof releasedPrefix : sizeof setAsidePrefix) - 1);
    const qsizetype dash = rest.indexOf('-');
    return rest.left(dash).toLongLong();
}

// Where a leftover is listed: the scripts directory and its identity, and
// the directory being listed.
struct ListedDirectory
{
    const struct stat& scripts;
    int fd;
    QString shown;
    QByteArray scriptDirectory;
};

BindleLeftover leftoverOf(const ListedDirectory& where, const Entry& entry, Kind kind)
{
    BindleLeftover leftover;
    leftover.kind = kind;
    leftover.directory = where.shown;
    leftover.scriptDirectory = where.scriptDirectory;
    leftover.name = entry.name;
    leftover.path = where.shown + QDir::separator() + QFile::decodeName(entry.name);
    leftover.scriptsDevice = where.scripts.st_dev;
    leftover.scriptsInode = where.scripts.st_ino;
    leftover.device = entry.status.st_dev;
    leftover.inode = entry.status.st_ino;
    if (kind == Kind::LockSetAside) {
        leftover.pid = setAsidePid(entry.name);
    } else if (kind == Kind::BreakerFile) {
        if (const std::optional<BreakerRecord> record = readBreakerFile(where.fd, entry.name.constData())) {
            leftover.pid = record->pid;
            leftover.hostName = record->hostName;
        }
    }
    return leftover;
}

// The leftovers among the entries found in where.
void leftoversIn(const ListedDirectory& where, const QList<Entry>& entries, const QByteArray& savedName,
    bool isScriptsDirectory, QList<BindleLeftover>& leftovers)
{
    for (const Entry& entry : entries) {
        if (const std::optional<Kind> kind = kindOf(where.fd, entry, savedName, isScriptsDirectory))
            leftovers.append(leftoverOf(where, entry, *kind));
    }
}

// The topics directory of a script directory, opened for reading in one
// call where the kernel can refuse every link on the way, else a component
// at a time; a link in place of either is never entered.
FileDescriptor openTopicsDirectory(int scripts, const QByteArray& scriptDirectory)
{
    const QByteArray path = scriptDirectory + "/topics";
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    long fd;
    do
        fd = ::syscall(SYS_openat2, scripts, path.constData(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return FileDescriptor(int(fd));
    const FileDescriptor script = openSubdirectory(scripts, scriptDirectory.constData());
    return FileDescriptor(
        script.isValid() ? ::openat(script.get(), "topics", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
}

void listTopicsDirectory(
    const ListedDirectory& scripts, const QByteArray& scriptDirectory, QList<BindleLeftover>& leftovers)
{
    const FileDescriptor topics = openTopicsDirectory(scripts.fd, scriptDirectory);
    if (!topics.isValid())
        return;
    const QByteArray savedName = QByteArrayLiteral("topics.js");
    const Candidates found = candidatesOf(topics.get(), true, savedName, false);
    if (found.entries.isEmpty())
        return;
    const QString shown = scripts.shown + QDir::separator() + QFile::decodeName(scriptDirectory) + QDir::separator()
        + QStringLiteral("topics");
    const ListedDirectory where{scripts.scripts, topics.get(), shown, scriptDirectory};
    leftoversIn(where, found.entries, savedName, false, leftovers);
}

// --- Removal -------------------------------------------------------------

// Whether a process of this id runs on this host (or may: one of another user).
bool processRuns(qint64 pid)
{
    return pid > 0 && pid <= INT_MAX && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Empty where the entry is a regular file, else why it is left alone.
QString notAFile(int dir, const QByteArray& name)
{
    struct stat status;
    if (::fstatat(dir, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errorText(errno);
    return S_ISREG(status.st_mode) ? QString() : QStringLiteral("not a regular file");
}

QString unlinkFile(int dir, const QByteArray& name)
{
    const QString why = notAFile(dir, name);
    if (!why.isEmpty())
        return why;
    if (::unlinkat(dir, name.constData(), 0) != 0 && errno != ENOENT)
        return errorText(errno);
    return QString();
}

// A save's private directory holds files only, the save file it opened: it
// is judged whole before anything in it is removed.
QString removeSaveDirectory(int dir, const QByteArray& name)
{
    const FileDescriptor opened = openSubdirectory(dir, name.constData());
    if (!opened.isValid())
        return errno == ENOTDIR || errno == ELOOP ? QStringLiteral("not a directory") : errorText(errno);
    const QList<Entry> entries = entriesOf(opened.get());
    const QString why = notOnlyFiles(entries);
    if (!why.isEmpty())
        return why;
    for (const Entry& entry : entries) {
        if (::unlinkat(opened.get(), entry.name.constData(), 0) != 0 && errno != ENOENT)
            return errorText(errno);
    }
    if (::unlinkat(dir, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return errorText(errno);
    return QString();
}

// Whether a writer holds the right to take a lock over: a kernel lock on
// the first byte of the guard, held while the lock file it set aside is
// there, and which ends with that writer on any host the kernel lock
// reaches. No guard, no writer that takes a lock over.
bool breakerAtWork(int dir)
{
    const FileDescriptor guard(::openat(dir, guardName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    return guard.isValid() && ::fcntl(guard.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A lock file set aside by a breaker, named after the breaker's process,
// which may run on another host.
QString removeSetAside(int dir, const QByteArray& name)
{
    if (breakerAtWork(dir))
        return QStringLiteral("a writer is taking the lock over");
    const qint64 pid = setAsidePid(name);
    if (processRuns(pid))
        return QStringLiteral("process %1, which set it aside, may still run").arg(pid);
    return unlinkFile(dir, name);
}

// A breaker's file, judged as a lock file is: by its machine where both
// know a machine id, else by its host name, then by its process.
QString removeBreakerFile(int dir, const QByteArray& name)
{
    const QString why = notAFile(dir, name);
    if (!why.isEmpty())
        return why;
    const std::optional<BreakerRecord> record = readBreakerFile(dir, name.constData());
    if (!record)
        return errorText(errno);
    if (record->hostName != QSysInfo::machineHostName())
        return QStringLiteral("written on host '%1', where its process may still run").arg(record->hostName);
    const QByteArray ownMachineId = QSysInfo::machineUniqueId();
    if (!record->machineId.isEmpty() && !ownMachineId.isEmpty() && record->machineId != ownMachineId)
        return QStringLiteral("written on another machine named '%1', where its process may still run")
            .arg(record->hostName);
    if (processRuns(record->pid))
        return QStringLiteral("process %1, which wrote it, still runs").arg(record->pid);
    return unlinkFile(dir, name);
}

// The directory that holds the leftover, reached from the locked scripts
// directory without following a link; invalid, and reason set, where it
// cannot be.
FileDescriptor directoryOf(int scripts, const BindleLeftover& leftover, QString& reason)
{
    FileDescriptor dir = leftover.scriptDirectory.isEmpty()
        ? FileDescriptor(::fcntl(scripts, F_DUPFD_CLOEXEC, 0))
        : openSubdirectory(scripts, leftover.scriptDirectory.constData());
    if (dir.isValid() && !leftover.scriptDirectory.isEmpty())
        dir = openSubdirectory(dir.get(), "topics");
    if (!dir.isValid()) {
        reason = errno == ENOTDIR || errno == ELOOP
            ? QStringLiteral("'%1' is no longer a directory").arg(leftover.directory)
            : errorText(errno);
    }
    return dir;
}

// Why the entry is not the one listed; empty where it is, or is gone.
QString notAsListed(int dir, const BindleLeftover& leftover, bool& gone)
{
    struct stat status;
    if (::fstatat(dir, leftover.name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        gone = errno == ENOENT;
        return gone ? QString() : errorText(errno);
    }
    if (quint64(status.st_dev) != leftover.device || quint64(status.st_ino) != leftover.inode)
        return QStringLiteral("replaced since it was listed");
    return QString();
}

QString removeAs(int dir, const BindleLeftover& leftover)
{
    switch (leftover.kind) {
    case Kind::SaveFile:
        return unlinkFile(dir, leftover.name);
    case Kind::SaveDirectory:
        return removeSaveDirectory(dir, leftover.name);
    case Kind::LockSetAside:
        return removeSetAside(dir, leftover.name);
    case Kind::BreakerFile:
        return removeBreakerFile(dir, leftover.name);
    case Kind::PossibleSaveFile:
    case Kind::LockGuardNotAFile:
    case Kind::FuseHidden:
    case Kind::SaveNameOnLink:
    case Kind::SaveNameOnOther:
        break;
    }
    return QStringLiteral("left for a person to remove");
}

LeftoverRemoval removeOne(int scripts, const struct stat& scriptsStatus, const BindleLeftover& leftover)
{
    if (!leftover.isRemovable())
        return {false, QStringLiteral("left for a person to remove")};
    if (quint64(scriptsStatus.st_dev) != leftover.scriptsDevice
        || quint64(scriptsStatus.st_ino) != leftover.scriptsInode)
        return {false, QStringLiteral("the scripts directory is no longer the one whose lock is held")};
    QString reason;
    const FileDescriptor dir = directoryOf(scripts, leftover, reason);
    if (!dir.isValid())
        return {false, reason};
    bool gone = false;
    reason = notAsListed(dir.get(), leftover, gone);
    if (gone)
        return {true, QString()};
    if (reason.isEmpty())
        reason = removeAs(dir.get(), leftover);
    return {reason.isEmpty(), reason};
}

} // namespace

bool BindleLeftover::isRemovable() const
{
    return kind == Kind::SaveFile || kind == Kind::SaveDirectory || kind == Kind::LockSetAside
        || kind == Kind::BreakerFile;
}

QList<BindleLeftover> bindleLeftovers(const QString& root)
{
    FileDescriptor scripts;
    try {
        scripts = openDirectory(QFile::encodeName(scriptsLocation(root)));
    } catch (const PathFailure&) {
        return {};
    }
    struct stat status;
    if (::fstat(scripts.get(), &status) != 0)
        return {};
    const ListedDirectory where{status, scripts.get(), QDir(scriptsLocation(root)).path(), QByteArray()};
    const QByteArray savedName = QByteArrayLiteral("scripts.js");
    const Candidates found = candidatesOf(scripts.get(), false, savedName, true);
    QList<BindleLeftover> leftovers;
    leftoversIn(where, found.entries, savedName, true, leftovers);
    for (const QByteArray& scriptDirectory : found.directories)
        listTopicsDirectory(where, scriptDirectory, leftovers);
    return leftovers;
}

QList<LeftoverRemoval> removeBindleLeftovers(const ScriptsJsLock& lock, const QList<BindleLeftover>& leftovers)
{
    const int scripts = ScriptsJsLockAccess::scriptsDirectory(lock);
    struct stat status = {};
    QString refused;
    if (!ScriptsJsLockAccess::stillHeld(lock))
        refused = QStringLiteral("the lock was taken over by another writer");
    else if (::fstat(scripts, &status) != 0)
        refused = errorText(errno);
    QList<LeftoverRemoval> removals;
    removals.reserve(leftovers.size());
    for (const BindleLeftover& leftover : leftovers)
        removals.append(refused.isEmpty() ? removeOne(scripts, status, leftover) : LeftoverRemoval{false, refused});
    return removals;
}

} // namespace BindleManager
