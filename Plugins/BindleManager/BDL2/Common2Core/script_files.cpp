#include "script_files.h"
#include "script_files_p.h"

#include "change_intents_p.h"
#include "directory_listing_p.h"

#include "tools.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

namespace {

const QString archiveSuffix = QStringLiteral(".tar.bz2");

[[noreturn]] void fail(const QString& message, bool indexSaved = false)
{
    throw ScriptFilesError(message.toStdString(), indexSaved);
}

// The entry name of a path composed in the scripts directory.
QByteArray entryName(const QString& path)
{
    return QFile::encodeName(QFileInfo(path).fileName());
}

// The two places of a script, as the location functions compose them; none
// for an id that is not one path component.
struct Places
{
    QString directory;
    QString archive;
};

std::optional<Places> placesOf(const QString& root, const QString& scriptId)
{
    try {
        return Places{scriptLocation(root, scriptId), scriptArchiveLocation(root, scriptId)};
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// The type of the entry itself (a link is a link); 0 where there is none.
mode_t typeAt(int dir, const QByteArray& name)
{
    struct stat status;
    if (dir < 0 || ::fstatat(dir, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return status.st_mode & S_IFMT;
}

int removeEntryAt(int parent, const char* name);

// Removes everything in the directory open as fd, never following a link.
// The names are all read before the first goes, so that no removal moves
// the listing under the reader. 0 or the errno of the first failure.
int removeChildrenOf(const FileDescriptor& fd)
{
    QList<QByteArray> names;
    const auto found = [&](const ListedName& entry) { names.append(QByteArray(entry.name, qsizetype(entry.size))); };
    if (!listDirectory(fd.get(), found))
        return errno;
    for (const QByteArray& name : names) {
        if (const int error = removeEntryAt(fd.get(), name.constData()))
            return error;
    }
    return 0;
}

// Removes the directory name in parent with all below it; every level is
// opened relative to the one above and without following a link, so an
// entry swapped for a link meanwhile is removed as a link and the walk never
// leaves the tree.
int removeDirectoryAt(int parent, const char* name)
{
    const FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid())
        return errno;
    if (const int error = removeChildrenOf(fd))
        return error;
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Removes name in parent and, where it is a directory, all below it.
int removeEntryAt(int parent, const char* name)
{
    if (::unlinkat(parent, name, 0) == 0)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return errno;
    return removeDirectoryAt(parent, name);
}

// A script directory goes only where it is a directory (or a link in its
// place): an id whose directory name is another script's archive name must
// not take that archive.
int removeScriptDirectoryAt(int dir, const QByteArray& name)
{
    const mode_t type = typeAt(dir, name);
    if (type == S_IFLNK)
        return ::unlinkat(dir, name.constData(), 0) == 0 ? 0 : errno;
    if (type != S_IFDIR)
        return ENOTDIR;
    return removeDirectoryAt(dir, name.constData());
}

// An archive goes only where it is a regular file (or a link in its place).
int removeArchiveAt(int dir, const QByteArray& name)
{
    const mode_t type = typeAt(dir, name);
    if (type != S_IFREG && type != S_IFLNK)
        return type == S_IFDIR ? EISDIR : EINVAL;
    return ::unlinkat(dir, name.constData(), 0) == 0 ? 0 : errno;
}

QString described(const ScriptFileMove& move)
{
    return QStringLiteral("'%1' to '%2'").arg(move.from, move.to);
}

// The file name limit of the scripts directory, or of its nearest existing
// parent where it is missing.
long nameMaxOf(const FileDescriptor& dir, const QString& root)
{
    long limit = dir.isValid() ? ::fpathconf(dir.get(), _PC_NAME_MAX) : -1;
    if (limit <= 0 && !dir.isValid()) {
        QString existing = scriptsLocation(root);
        while (!QFileInfo(existing).isDir()) {
            const QString parent = QFileInfo(existing).path();
            if (parent == existing)
                break;
            existing = parent;
        }
        limit = ::pathconf(QFile::encodeName(existing).constData(), _PC_NAME_MAX);
    }
    return limit > 0 ? limit : 255;
}

} // namespace

ScriptFilesError::ScriptFilesError(const std::string& message, bool indexSaved)
    : std::runtime_error(message)
    , m_indexSaved(indexSaved)
{
}

ScriptFilesError::~ScriptFilesError() = default;

bool ScriptFilesError::indexSaved() const noexcept
{
    return m_indexSaved;
}

ScriptFiles::Private::Private(const QString& root)
    : root(root)
{
    try {
        dir = openDirectory(QFile::encodeName(scriptsLocation(root)));
    } catch (const PathFailure& failure) {
        if (failure.systemError != ENOENT || failure.danglingLink)
            openFailure = failure.reason;
    }
    nameMax = nameMaxOf(dir, root);
}

ScriptFiles::Private::Private(const FileDescriptor& opened, const QString& root)
    : root(root)
    , dir(opened.duplicate())
{
    if (!dir.isValid())
        openFailure = qt_error_string(errno);
    nameMax = nameMaxOf(dir, root);
}

int ScriptFiles::Private::directory() const
{
    if (!dir.isValid()) {
        fail(QStringLiteral("cannot open the scripts directory '%1': %2")
                 .arg(scriptsLocation(root), openFailure.isEmpty() ? qt_error_string(ENOENT) : openFailure));
    }
    return dir.get();
}

ScriptFiles::ScriptFiles(const QString& root)
    : d(std::make_unique<Private>(root))
{
}

QString ScriptFiles::openFailure() const
{
    return d->openFailure;
}

bool ScriptFiles::isOpen() const noexcept
{
    return d->dir.isValid();
}

ScriptFiles::ScriptFiles(std::unique_ptr<Private> d)
    : d(std::move(d))
{
}

ScriptFiles::~ScriptFiles() = default;

ScriptFiles::ScriptFiles(ScriptFiles&& other) noexcept = default;

QStringList ScriptFiles::present(const QString& scriptId) const
{
    const std::optional<Places> places = placesOf(d->root, scriptId);
    if (!places || !d->dir.isValid())
        return QStringList();
    QStringList present;
    const mode_t directoryType = typeAt(d->dir.get(), entryName(places->directory));
    if (directoryType == S_IFDIR || directoryType == S_IFLNK)
        present.append(places->directory);
    const mode_t archiveType = typeAt(d->dir.get(), entryName(places->archive));
    if (archiveType == S_IFREG || archiveType == S_IFLNK)
        present.append(places->archive);
    return present;
}

QList<ScriptFileMove> ScriptFiles::plannedMoves(const QString& fromId, const QString& toId) const
{
    std::optional<Places> targets;
    try {
        targets = Places{scriptLocation(d->root, toId), scriptArchiveLocation(d->root, toId)};
    } catch (const std::runtime_error& e) {
        fail(QString::fromStdString(e.what()));
    }
    // A taken place refuses the moves even where there is nothing to move
    // into it: the new id's files would be some other script's.
    for (const QString& target : {targets->directory, targets->archive}) {
        if (typeAt(d->dir.get(), entryName(target)) != 0)
            fail(QStringLiteral("'%1' exists already; nothing was changed").arg(target));
    }
    QList<ScriptFileMove> moves;
    const std::optional<Places> sources = placesOf(d->root, fromId);
    for (const QString& source : present(fromId))
        moves.append({source, source == sources->directory ? targets->directory : targets->archive});
    return moves;
}

QList<ScriptFileMove> ScriptFiles::move(const QString& fromId, const QString& toId)
{
    const QList<ScriptFileMove> moves = plannedMoves(fromId, toId);
    // Recorded durably first: a change interrupted from here on can be
    // completed or undone.
    if (d->intent && !moves.isEmpty())
        d->intent->recordRename(fromId, toId, moves);
    const qsizetype before = d->done.size();
    for (const ScriptFileMove& move : moves) {
        if (renameWithoutReplacing(
                d->directory(), entryName(move.from).constData(), d->directory(), entryName(move.to).constData())
            == 0) {
            d->done.append(move);
            continue;
        }
        const QString failed = QStringLiteral("cannot move %1: %2").arg(described(move), qt_error_string(errno));
        try {
            moveBack();
        } catch (const ScriptFilesError& e) {
            fail(failed + QStringLiteral("; ") + QString::fromStdString(e.what()));
        }
        fail(failed + QStringLiteral("; nothing was changed"));
    }
    return d->done.mid(before);
}

void ScriptFiles::moveBack()
{
    QStringList stranded;
    while (!d->done.isEmpty()) {
        const ScriptFileMove move = d->done.takeLast();
        if (renameWithoutReplacing(
                d->directory(), entryName(move.to).constData(), d->directory(), entryName(move.from).constData())
            != 0)
            stranded.append(QStringLiteral("'%1' stays at '%2' (%3)").arg(move.from, move.to, qt_error_string(errno)));
    }
    if (!stranded.isEmpty())
        fail(QStringLiteral("could not move back: ") + stranded.join(QStringLiteral("; ")));
}

QStringList ScriptFiles::remove(const QString& scriptId)
{
    const std::optional<Places> places = placesOf(d->root, scriptId);
    QStringList removed;
    for (const QString& path : present(scriptId)) {
        const QByteArray name = entryName(path);
        const int error = path == places->directory ? removeScriptDirectoryAt(d->directory(), name)
                                                    : removeArchiveAt(d->directory(), name);
        if (error != 0)
            fail(QStringLiteral("cannot remove '%1': %2").arg(path, qt_error_string(error)));
        removed.append(path);
    }
    return removed;
}

void ScriptFiles::removeOnSave(const QString& scriptId)
{
    if (d->removalsWait)
        d->waitingRemovals.append(scriptId);
    else
        remove(scriptId);
}

bool ScriptFiles::namesAnArchive(const QString& scriptId)
{
    return scriptId.endsWith(archiveSuffix);
}

QString ScriptFiles::whyNotStorable(const QString& scriptId) const
{
    try {
        scriptLocation(d->root, scriptId);
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    }
    if (namesAnArchive(scriptId)) {
        return QStringLiteral("script id '%1' ends in %2: its script directory would be the archive of script '%3'")
            .arg(scriptId, archiveSuffix, scriptId.chopped(archiveSuffix.size()));
    }
    // A script id that is one path component names its archive with the suffix.
    const qsizetype length = QFile::encodeName(scriptId).size() + QFile::encodeName(archiveSuffix).size();
    if (length <= d->nameMax)
        return QString();
    return QStringLiteral("script id '%1' is too long: its archive name would be %2 bytes, over the file name "
                          "limit of %3 bytes in the scripts directory")
        .arg(scriptId, QString::number(length), QString::number(d->nameMax));
}

} // namespace BindleManager
