#include "check_repair.h"

#include "command_support.h"
#include "descriptor.h"
#include "messages.h"
#include "script_files.h"

#include <scripts_js_update.h>
#include <tools.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QSysInfo>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace BindleManager;

namespace {

const QString indexRewritten = QStringLiteral("the index was rewritten");

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether a process of this id runs on this host (or may: one of another user).
bool processRuns(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Empty where the entry is a regular file, else why it is left alone.
QString notAFile(int dir, const QByteArray& name)
{
    struct stat status;
    if (::fstatat(dir, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return systemError(errno);
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("not a regular file");
    return QString();
}

QString unlinkFile(int dir, const QByteArray& name)
{
    const QString why = notAFile(dir, name);
    if (!why.isEmpty())
        return why;
    if (::unlinkat(dir, name.constData(), 0) != 0 && errno != ENOENT)
        return systemError(errno);
    return QString();
}

// A save's private directory holds files only, the save file it opened.
QString removeSaveDirectory(int dir, const QByteArray& name)
{
    const Descriptor opened(::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.isValid())
        return errno == ENOTDIR || errno == ELOOP ? QStringLiteral("not a directory") : systemError(errno);
    DIR* entries = ::fdopendir(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 0));
    if (!entries)
        return systemError(errno);
    QString why;
    while (const dirent* entry = ::readdir(entries)) {
        const QByteArray inner(entry->d_name);
        if (inner == "." || inner == "..")
            continue;
        struct stat status;
        if (::fstatat(opened.get(), inner.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
            why = QStringLiteral("holds a directory, which no save puts there");
            break;
        }
        if (::unlinkat(opened.get(), inner.constData(), 0) != 0 && errno != ENOENT) {
            why = systemError(errno);
            break;
        }
    }
    ::closedir(entries);
    if (why.isEmpty() && ::unlinkat(dir, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        why = systemError(errno);
    return why;
}

// Whether a writer holds the right to take a lock over: a kernel lock on
// the first byte of the guard, held while the lock file it set aside is
// there, and which ends with that writer on any host the kernel lock
// reaches. No guard, no writer that takes a lock over.
bool breakerAtWork(int dir)
{
    const Descriptor guard(
        ::openat(dir, "scripts.js.lock.guard", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
    static const QRegularExpression breaker(QStringLiteral("^scripts\\.js\\.lock\\.break-(\\d+)-"));
    if (breakerAtWork(dir))
        return QStringLiteral("a writer is taking the lock over");
    const qint64 pid = breaker.match(QString::fromLatin1(name)).captured(1).toLongLong();
    if (processRuns(pid))
        return QStringLiteral("process %1, which set it aside, may still run").arg(pid);
    return unlinkFile(dir, name);
}

// A breaker's file in QLockFile's form: process id, program, host name,
// machine id.
QString removeBreakerFile(int dir, const QByteArray& name)
{
    const QString why = notAFile(dir, name);
    if (!why.isEmpty())
        return why;
    const Descriptor file(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid())
        return systemError(errno);
    char buffer[4096];
    const ssize_t size = ::read(file.get(), buffer, sizeof buffer);
    const QList<QByteArray> lines = QByteArray(buffer, size > 0 ? int(size) : 0).split('\n');
    const qint64 pid = lines.value(0).toLongLong();
    const QString host = QString::fromUtf8(lines.value(2));
    if (host != QSysInfo::machineHostName())
        return QStringLiteral("written on host '%1', where its process may still run").arg(host);
    // Where both know a machine id, it decides, as it does for the lock file.
    const QByteArray machineId = lines.value(3);
    const QByteArray ownMachineId = QSysInfo::machineUniqueId();
    if (!machineId.isEmpty() && !ownMachineId.isEmpty() && machineId != ownMachineId)
        return QStringLiteral("written on another machine named '%1', where its process may still run").arg(host);
    if (processRuns(pid))
        return QStringLiteral("process %1, which wrote it, still runs").arg(pid);
    return unlinkFile(dir, name);
}

// Empty where the directory holds the lock file of this process, taken on
// this machine; else why it is left alone: a name resolved again may lead
// elsewhere than the lock taken by name did.
QString notBesideOwnLock(int dir)
{
    const Descriptor lock(::openat(dir, "scripts.js.lock", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    char buffer[4096];
    const ssize_t size = lock.isValid() && ::fstat(lock.get(), &status) == 0 && S_ISREG(status.st_mode)
        ? ::pread(lock.get(), buffer, sizeof buffer, 0)
        : -1;
    const QList<QByteArray> lines = QByteArray(buffer, size > 0 ? int(size) : 0).split('\n');
    const bool own = lines.size() > 3 && lines.at(0) == QByteArray::number(QCoreApplication::applicationPid())
        && QString::fromUtf8(lines.at(2)) == QSysInfo::machineHostName() && lines.at(3) == QSysInfo::machineUniqueId();
    return own ? QString() : QStringLiteral("the scripts directory is no longer the one whose lock bdl2 took");
}

} // namespace

void removeLeftovers(const QString& root, QList<Problem>& problems)
{
    QString reason;
    const Descriptor dir = openScriptsDirectory(root, reason);
    const QString refused = dir.isValid() ? notBesideOwnLock(dir.get())
        : reason.isEmpty()                ? systemError(errno)
                                          : reason;
    for (Problem& problem : problems) {
        const QByteArray name = QFile::encodeName(QFileInfo(problem.path).fileName());
        QString why;
        if (!refused.isEmpty())
            why = refused;
        else if (problem.kind == QLatin1String("saveFileLeftBehind"))
            why = unlinkFile(dir.get(), name);
        else if (problem.kind == QLatin1String("saveDirectoryLeftBehind"))
            why = removeSaveDirectory(dir.get(), name);
        else if (problem.kind == QLatin1String("lockSetAside"))
            why = removeSetAside(dir.get(), name);
        else if (problem.kind == QLatin1String("breakerFileLeftBehind"))
            why = removeBreakerFile(dir.get(), name);
        else
            continue;
        if (why.isEmpty())
            problem.fixed = QStringLiteral("removed");
        else
            problem.message += QStringLiteral("; not removed: ") + why;
    }
}

bool markRewrite(QList<Problem>& problems)
{
    static const QSet<QString> rewritten = {QStringLiteral("memberRenamed"), QStringLiteral("memberShadowed"),
        QStringLiteral("memberRepeated"), QStringLiteral("memberDropped")};
    QString indexPath;
    for (const Problem& problem : problems) {
        if (problem.kind == QLatin1String("indexDoesNotLoad"))
            return false;
        if (rewritten.contains(problem.kind))
            indexPath = problem.path;
    }
    if (indexPath.isEmpty())
        return false;
    for (const Problem& problem : problems) {
        if (problem.kind == QLatin1String("invalidUtf8") && problem.path == indexPath)
            return false;
    }
    for (Problem& problem : problems) {
        if (rewritten.contains(problem.kind))
            problem.fixed = indexRewritten;
    }
    return true;
}

void rewriteIndex(const Context& context, const QByteArray& judged, QList<Problem>& problems)
{
    const QString indexPath = scriptsJsLocation(context.root);
    QString why;
    try {
        updateIndex(context, true, [&](ScriptsJsParser&) {
            if (readJsDocumentFile(indexPath, false) != judged)
                throw failure(QStringLiteral("'%1' changed since check read it; run check again").arg(indexPath));
        });
        return;
    } catch (const std::exception& e) {
        why = inOwnWords(e);
    }
    for (Problem& problem : problems) {
        if (problem.fixed == indexRewritten) {
            problem.fixed.clear();
            problem.message += QStringLiteral("; not rewritten: ") + why;
        }
    }
}
