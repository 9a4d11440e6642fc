#include "script_files.h"

#include "command_support.h"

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
    if (::unlinkat(parent, name, 0) == 0)
        return 0;
    if (errno != EISDIR)
        return errno;
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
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
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

QString describe(const FileMove& move)
{
    return QStringLiteral("'%1' to '%2'").arg(move.from, move.to);
}

} // namespace

ScriptsDirectory::ScriptsDirectory(const QString& root)
    : m_fd(
        ::open(QFile::encodeName(BindleManager::scriptsLocation(root)).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC))
{
}

ScriptsDirectory::ScriptsDirectory(ScriptsDirectory&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

ScriptsDirectory::~ScriptsDirectory()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ScriptsDirectory::has(const QString& path) const
{
    struct stat status;
    return m_fd >= 0 && ::fstatat(m_fd, entryName(path).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

QString ScriptsDirectory::rename(const FileMove& move) const
{
    if (m_fd < 0)
        return errorText(ENOENT);
    if (::renameat2(m_fd, entryName(move.from).constData(), m_fd, entryName(move.to).constData(), RENAME_NOREPLACE)
        == 0)
        return QString();
    return errorText(errno);
}

QString ScriptsDirectory::remove(const QString& path) const
{
    const int error = m_fd < 0 ? ENOENT : removeEntryAt(m_fd, entryName(path).constData());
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
    for (; m_done < m_moves.size(); ++m_done) {
        const QString reason = m_directory.rename(m_moves.at(m_done));
        if (reason.isEmpty())
            continue;
        const QString failed = QStringLiteral("cannot move %1: %2").arg(describe(m_moves.at(m_done)), reason);
        try {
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
    for (const QString& path : directory.present(scriptFilesOrNone(root, scriptId))) {
        const QString reason = directory.remove(path);
        if (!reason.isEmpty())
            throw failure(QStringLiteral("cannot remove '%1': %2").arg(path, reason));
        removed.append(path);
    }
    return removed;
}
