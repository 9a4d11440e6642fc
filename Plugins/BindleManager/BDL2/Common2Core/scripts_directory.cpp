#include "scripts_directory.h"

#include "directory_listing_p.h"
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

// The name of a script's place relative to its script directory, as the
// location functions compose it: "index.html", "topics/topics.js".
QByteArray placeInScriptDirectory(const QString& root, const QString& place)
{
    static const QString anyScript = QStringLiteral("1.1");
    return QFile::encodeName(place.mid(scriptLocation(root, anyScript).size() + 1));
}

bool isRegularFileAt(int dirFd, const QByteArray& path)
{
    struct stat status;
    return ::fstatat(dirFd, path.constData(), &status, 0) == 0 && S_ISREG(status.st_mode);
}

ScriptsDirectoryEntry entryOf(int dirFd, const ListedName& found, const QByteArray& page, const QByteArray& topicsFile)
{
    unsigned char type = found.type;
    struct stat status;
    // Not every file system tells the type in the directory itself.
    if (type == DT_UNKNOWN && ::fstatat(dirFd, found.name, &status, AT_SYMLINK_NOFOLLOW) == 0)
        type = IFTODT(status.st_mode);
    ScriptsDirectoryEntry entry;
    entry.name = QFile::decodeName(found.name);
    entry.isLink = type == DT_LNK;
    if (entry.isLink)
        type = ::fstatat(dirFd, found.name, &status, 0) == 0 ? static_cast<unsigned char>(IFTODT(status.st_mode))
                                                                 : static_cast<unsigned char>(DT_UNKNOWN);
    entry.isDirectory = type == DT_DIR;
    entry.isFile = type == DT_REG;
    if (entry.isDirectory) {
        const QByteArray name(found.name);
        entry.hasPage = isRegularFileAt(dirFd, name + '/' + page);
        entry.hasTopicsFile = isRegularFileAt(dirFd, name + '/' + topicsFile);
    }
    return entry;
}

} // namespace

std::optional<QList<ScriptsDirectoryEntry>> listScriptsDirectory(const QString& root)
{
    FileDescriptor scripts;
    try {
        scripts = openDirectory(QFile::encodeName(scriptsLocation(root)));
    } catch (const PathFailure&) {
        return std::nullopt;
    }
    const QByteArray page = placeInScriptDirectory(root, scriptHtmlLocation(root, QStringLiteral("1.1")));
    const QByteArray topicsFile = placeInScriptDirectory(root, topicsJsLocation(root, QStringLiteral("1.1")));
    QList<ScriptsDirectoryEntry> entries;
    const bool listed = listDirectoryAt(scripts.get(), ".",
        [&](const ListedName& found) { entries.append(entryOf(scripts.get(), found, page, topicsFile)); });
    if (!listed)
        return std::nullopt;
    std::sort(entries.begin(), entries.end(),
        [](const ScriptsDirectoryEntry& a, const ScriptsDirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

} // namespace BindleManager
