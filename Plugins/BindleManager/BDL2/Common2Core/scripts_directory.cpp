#include "scripts_directory.h"

#include "directory_listing_p.h"
#include "place_look_p.h"
#include "safe_path.h"
#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace BindleManager {

namespace {

using Kind = ScriptPlace::Kind;

// The components of a script's place below its script directory, as the
// location functions compose them: {"index.html"}, {"topics", "topics.js"}.
QList<QByteArray> placeInScriptDirectory(const QString& root, const QString& place)
{
    static const QString anyScript = QStringLiteral("1.1");
    return QFile::encodeName(place.mid(scriptLocation(root, anyScript).size() + 1)).split('/');
}

// The entry as the directory tells it; a link, and an entry of a file
// system that does not tell its type, judged by the link rule: another
// user's link is listed as a link to nothing, never followed.
ScriptsDirectoryEntry entryOf(const FileDescriptor& dir, const QByteArray& shownDir, const ListedName& found,
    const QList<QByteArray>& page, const QList<QByteArray>& topicsFile)
{
    const QByteArray name(found.name, qsizetype(found.size));
    unsigned char type = found.type;
    struct stat status;
    if (type == DT_UNKNOWN && ::fstatat(dir.get(), found.name, &status, AT_SYMLINK_NOFOLLOW) == 0)
        type = IFTODT(status.st_mode);
    ScriptsDirectoryEntry entry;
    entry.name = QFile::decodeName(name);
    entry.isLink = type == DT_LNK;
    const Kind kind = entry.isLink ? lookAt(dir, shownDir, name, false).kind
        : type == DT_DIR           ? Kind::Directory
        : type == DT_REG           ? Kind::File
                                   : Kind::Other;
    entry.isDirectory = kind == Kind::Directory;
    entry.isFile = kind == Kind::File;
    if (entry.isDirectory) {
        entry.hasPage = lookBelow(dir, shownDir, QList<QByteArray>{name} + page).kind == Kind::File;
        entry.hasTopicsFile = lookBelow(dir, shownDir, QList<QByteArray>{name} + topicsFile).kind == Kind::File;
    }
    return entry;
}

// The scripts directory of root, opened by the link rule; invalid where it
// cannot be opened.
FileDescriptor openScriptsDirectory(const QByteArray& shown)
{
    try {
        return openDirectory(shown);
    } catch (const PathFailure&) {
        return FileDescriptor();
    }
}

} // namespace

std::optional<QList<ScriptsDirectoryEntry>> listScriptsDirectory(const QString& root)
{
    const QByteArray shown = QFile::encodeName(scriptsLocation(root));
    const FileDescriptor scripts = openScriptsDirectory(shown);
    if (!scripts.isValid())
        return std::nullopt;
    const QList<QByteArray> page = placeInScriptDirectory(root, scriptHtmlLocation(root, QStringLiteral("1.1")));
    const QList<QByteArray> topicsFile = placeInScriptDirectory(root, topicsJsLocation(root, QStringLiteral("1.1")));
    QList<ScriptsDirectoryEntry> entries;
    const bool listed = listDirectoryAt(scripts.get(), ".",
        [&](const ListedName& found) { entries.append(entryOf(scripts, shown, found, page, topicsFile)); });
    if (!listed)
        return std::nullopt;
    std::sort(entries.begin(), entries.end(),
        [](const ScriptsDirectoryEntry& a, const ScriptsDirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

std::optional<ScriptsDirectoryEntry> scriptsDirectoryEntry(const QString& root, const QString& name)
{
    const QByteArray encoded = QFile::encodeName(name);
    if (encoded.isEmpty() || encoded.contains('/') || encoded == "." || encoded == "..")
        return std::nullopt;
    const QByteArray shown = QFile::encodeName(scriptsLocation(root));
    const FileDescriptor scripts = openScriptsDirectory(shown);
    struct stat status;
    if (!scripts.isValid() || ::fstatat(scripts.get(), encoded.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    const ListedName found{
        encoded.constData(), std::size_t(encoded.size()), static_cast<unsigned char>(IFTODT(status.st_mode))};
    return entryOf(scripts, shown, found, placeInScriptDirectory(root, scriptHtmlLocation(root, QStringLiteral("1.1"))),
        placeInScriptDirectory(root, topicsJsLocation(root, QStringLiteral("1.1"))));
}

} // namespace BindleManager
