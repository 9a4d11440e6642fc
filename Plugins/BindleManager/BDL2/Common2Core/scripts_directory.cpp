#include "scripts_directory.h"

#include "safe_path.h"
#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <algorithm>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

namespace {

struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};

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

ScriptsDirectoryEntry entryOf(int dirFd, const dirent& found, const QByteArray& page, const QByteArray& topicsFile)
{
    unsigned char type = found.d_type;
    struct stat status;
    // Not every file system tells the type in the directory itself.
    if (type == DT_UNKNOWN && ::fstatat(dirFd, found.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
        type = IFTODT(status.st_mode);
    ScriptsDirectoryEntry entry;
    entry.name = QFile::decodeName(found.d_name);
    entry.isLink = type == DT_LNK;
    if (entry.isLink)
        type = ::fstatat(dirFd, found.d_name, &status, 0) == 0 ? static_cast<unsigned char>(IFTODT(status.st_mode))
                                                                 : static_cast<unsigned char>(DT_UNKNOWN);
    entry.isDirectory = type == DT_DIR;
    entry.isFile = type == DT_REG;
    if (entry.isDirectory) {
        const QByteArray name(found.d_name);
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
    // The walk's descriptor is O_PATH: reading the entries takes one of its own.
    const int fd = ::openat(scripts.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    const QByteArray page = placeInScriptDirectory(root, scriptHtmlLocation(root, QStringLiteral("1.1")));
    const QByteArray topicsFile = placeInScriptDirectory(root, topicsJsLocation(root, QStringLiteral("1.1")));
    QList<ScriptsDirectoryEntry> entries;
    while (const dirent* found = ::readdir(dir.get())) {
        const QByteArrayView name(found->d_name);
        if (name == "." || name == "..")
            continue;
        entries.append(entryOf(fd, *found, page, topicsFile));
    }
    std::sort(entries.begin(), entries.end(),
        [](const ScriptsDirectoryEntry& a, const ScriptsDirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

} // namespace BindleManager
