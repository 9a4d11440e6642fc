/*
 * Finds, moves and removes the files of a script in the scripts directory of a root.
 * ScriptsDirectory opens that directory once and works relative to the descriptor, using only the
 * last component of the paths it gets, so its calls keep to the directory first opened. Its rename
 * and remove return a reason, empty on success, which the callers turn into a failure.
 * ScriptFileMoves checks and plans in its constructor; run and undo then share m_done, the number
 * of moves made and not taken back.
 */
#include "script_files.h"

#include "command_support.h"
#include "descriptor.h"

#include <tools.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <cstring>

#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList scriptFiles(const QString& root, const QString& scriptId)
{
    // ScriptFileMoves pairs the lists of two ids by index, so the order here must be the same for
    // every id.
    return {BindleManager::scriptLocation(root, scriptId), BindleManager::scriptArchiveLocation(root, scriptId)};
}

// An id that is not one path component has no files.
QStringList scriptFilesOrNone(const QString& root, const QString& scriptId)
{
    try {
        return scriptFiles(root, scriptId);
    } catch (const std::runtime_error&) {
        return QStringList();
    }
}

QByteArray entryName(const QString& path)
{
    // The directory part is dropped because the name is resolved against an open descriptor:
    // "/b/scripts/7" gives "7".
    return QFile::encodeName(QFileInfo(path).fileName());
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Removes name in the directory parent and, where it is a directory, all
// below it. Others may write below a scripts directory, so every level is
// opened relative to the one above and without following a link: an entry
// swapped for a link while the walk runs is removed as a link, and the walk
// never leaves the tree. Returns 0 or the errno of the first failure.
int removeEntryAt(int parent, const char* name)
{
    // Without flags this removes a file or the link itself, and Linux answers EISDIR for a
    // directory. For 7 holding a, which holds b, the calls reach 7, a and b in turn; b goes first,
    // then a, then 7.
    if (::unlinkat(parent, name, 0) == 0)
        return 0;
    if (errno != EISDIR)
        return errno;
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // On success the stream owns fd and closedir closes it, so fd may be used for the entries
    // below only while the stream lives. On failure fd is still ours to close.
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(fd), ::closedir);
    if (!directory) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    while (const dirent* entry = ::readdir(directory.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (const int error = removeEntryAt(fd, entry->d_name))
            return error;
    }
    // AT_REMOVEDIR takes only an empty directory, so entries that the loop did not see make this
    // fail rather than pass for removed.
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

QString describe(const FileMove& move)
{
    return QStringLiteral("'%1' to '%2'").arg(move.from, move.to);
}

} // namespace

// A trusted link is one of ours, of root's or of the root directory's owner,
// or one in a root no one else may write. The link is judged by a descriptor
// of it and its text read from that descriptor, so the link followed is the
// link judged.
Descriptor openScriptsDirectory(const QString& root, QString& reason)
{
    const Descriptor rootFd(::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.isValid())
        return Descriptor();
    const char* const name = "scripts";
    Descriptor fd(::openat(rootFd.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // These two codes can mean that the name is a link. Other failures, such as ENOENT, are
    // returned with reason left empty.
    if (fd.isValid() || (errno != ENOTDIR && errno != ELOOP))
        return fd;
    const Descriptor link(::openat(rootFd.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat linkStatus;
    struct stat rootStatus;
    if (!link.isValid() || ::fstat(link.get(), &linkStatus) != 0 || !S_ISLNK(linkStatus.st_mode)
        || ::fstat(rootFd.get(), &rootStatus) != 0)
        return Descriptor();
    // With a root of mode 0755 the last test holds whoever owns the link, as no write bit is set
    // for group or others. With 0775 the group bit is set, and the owner of the link must match.
    const bool trusted = linkStatus.st_uid == ::geteuid() || linkStatus.st_uid == 0
        || linkStatus.st_uid == rootStatus.st_uid || (rootStatus.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!trusted) {
        reason = QStringLiteral("'%1' is a link owned by another user in a directory others can write; not followed")
                     .arg(BindleManager::scriptsLocation(root));
        return Descriptor();
    }
    QByteArray target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
    // readlinkat neither ends the text with a null nor reports that it was cut, so a completely
    // filled buffer is treated as a failure.
    if (length <= 0 || length >= target.size())
        return Descriptor();
    target.truncate(length);
    // A relative target is resolved from the root, where the link stands; an absolute one ignores
    // rootFd.
    return Descriptor(::openat(rootFd.get(), target.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A directory that cannot be opened does not throw here; the reason is kept and returned by later
// calls. The initializer of m_fd writes to m_openFailure, so that member must be declared before
// m_fd.
ScriptsDirectory::ScriptsDirectory(const QString& root)
    : m_fd(openScriptsDirectory(root, m_openFailure))
{
    if (!m_fd.isValid() && m_openFailure.isEmpty())
        m_openFailure = errorText(errno);
}

// Links are not followed, so one that points nowhere still counts as present and occupies its
// name.
bool ScriptsDirectory::has(const QString& path) const
{
    struct stat status;
    return m_fd.isValid() && ::fstatat(m_fd.get(), entryName(path).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

QString ScriptsDirectory::rename(const FileMove& move) const
{
    if (!m_fd.isValid())
        return m_openFailure;
    // RENAME_NOREPLACE makes the kernel refuse a taken target, which also covers one that appeared
    // after an earlier check with has.
    if (::renameat2(
            m_fd.get(), entryName(move.from).constData(), m_fd.get(), entryName(move.to).constData(), RENAME_NOREPLACE)
        == 0)
        return QString();
    return errorText(errno);
}

QString ScriptsDirectory::remove(const QString& path) const
{
    if (!m_fd.isValid())
        return m_openFailure;
    const int error = removeEntryAt(m_fd.get(), entryName(path).constData());
    return error == 0 ? QString() : errorText(error);
}

// The caller owns the returned descriptor and must close it. On failure the result is -1 and
// reason is set.
int ScriptsDirectory::openDirectoryAt(const QString& path, QString& reason) const
{
    if (!m_fd.isValid()) {
        reason = m_openFailure;
        return -1;
    }
    const int fd = ::openat(m_fd.get(), entryName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since the fstatat below may overwrite errno.
        const int error = errno;
        struct stat status;
        const bool isLink = ::fstatat(m_fd.get(), entryName(path).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(status.st_mode);
        reason = isLink ? QStringLiteral("'%1' is a link, which is not followed").arg(path) : errorText(error);
    }
    return fd;
}

// An empty result means that the directory could be opened.
QString ScriptsDirectory::whyNoDirectoryIn(const QString& path) const
{
    QString reason;
    const int fd = openDirectoryAt(path, reason);
    if (fd >= 0)
        ::close(fd);
    return reason;
}

QString ScriptsDirectory::makeDirectoryIn(const QString& path, const QString& name) const
{
    QString reason;
    const int fd = openDirectoryAt(path, reason);
    if (fd < 0)
        return reason;
    const int made = ::mkdirat(fd, QFile::encodeName(name).constData(), 0777);
    // An entry that already has this name counts as success. The code is taken before close can
    // change errno.
    const int error = made == 0 || errno == EEXIST ? 0 : errno;
    ::close(fd);
    return error == 0 ? QString() : errorText(error);
}

QStringList presentScriptFiles(const QString& root, const QString& scriptId)
{
    return ScriptsDirectory(root).present(scriptFilesOrNone(root, scriptId));
}

QStringList ScriptsDirectory::present(const QStringList& paths) const
{
    QStringList present;
    for (const QString& path : paths) {
        if (has(path))
            present.append(path);
    }
    return present;
}

ScriptFileMoves::ScriptFileMoves(const QString& root, const QString& fromId, const QString& toId)
    : m_directory(root)
{
    QStringList targets;
    try {
        // A new id that cannot name files is a failure, whereas such an old id merely has nothing
        // to move.
        targets = scriptFiles(root, toId);
    } catch (const std::runtime_error& e) {
        throw failure(messageOf(e));
    }
    // A taken place refuses the rename even where there is nothing to move
    // into it: the new id's files would be some other script's.
    for (const QString& target : targets) {
        if (m_directory.has(target))
            throw failure(QStringLiteral("'%1' exists already; nothing was changed").arg(target));
    }
    const QStringList sources = scriptFilesOrNone(root, fromId);
    for (qsizetype i = 0; i < sources.size(); ++i) {
        if (m_directory.has(sources.at(i)))
            m_moves.append({sources.at(i), targets.at(i)});
    }
}

void ScriptFileMoves::run()
{
    // m_done advances only after a successful rename. If the second of two moves fails it is 1,
    // and undo takes back just the first.
    for (; m_done < m_moves.size(); ++m_done) {
        const QString reason = m_directory.rename(m_moves.at(m_done));
        if (reason.isEmpty())
            continue;
        const QString failed = QStringLiteral("cannot move %1: %2").arg(describe(m_moves.at(m_done)), reason);
        try {
            // undo throws where a file could not be put back, so "nothing was changed" is said
            // only after it has returned.
            undo();
        } catch (const CommandFailure& e) {
            throw failure(failed + QStringLiteral("; ") + messageOf(e));
        }
        throw failure(failed + QStringLiteral("; nothing was changed"));
    }
}

void ScriptFileMoves::undo()
{
    QStringList stranded;
    // Goes from the last move to the first and carries on past a failure, collecting what stayed
    // behind. m_done ends at 0 either way, so a second call moves nothing.
    for (; m_done > 0; --m_done) {
        const FileMove& move = m_moves.at(m_done - 1);
        const QString reason = m_directory.rename({move.to, move.from});
        if (!reason.isEmpty())
            stranded.append(QStringLiteral("'%1' stays at '%2' (%3)").arg(move.from, move.to, reason));
    }
    if (!stranded.isEmpty())
        throw failure(QStringLiteral("could not move back: ") + stranded.join(QStringLiteral("; ")));
}

QStringList removeScriptFiles(const QString& root, const QString& scriptId)
{
    const ScriptsDirectory directory(root);
    QStringList removed;
    // The first failure ends the loop, and files removed before it stay removed.
    for (const QString& path : directory.present(scriptFilesOrNone(root, scriptId))) {
        const QString reason = directory.remove(path);
        if (!reason.isEmpty())
            throw failure(QStringLiteral("cannot remove '%1': %2").arg(path, reason));
        removed.append(path);
    }
    return removed;
}
