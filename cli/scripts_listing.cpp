/*
 * Reads a directory once and answers from memory what each name in it is. The constructor turns
 * the entries into Entry values, sorts them and indexes them by name; holds judges a path by that
 * index where it can and by QFileInfo otherwise. What the index answers is the state at
 * construction and does not follow later changes.
 */
#include "scripts_listing.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed opendir closes nothing.
struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The type of the entry, links followed; DT_UNKNOWN where it cannot be told.
unsigned char followedType(int dirFd, const char* name)
{
    struct stat status;
    return ::fstatat(dirFd, name, &status, 0) == 0 ? static_cast<unsigned char>(IFTODT(status.st_mode))
                                                   : static_cast<unsigned char>(DT_UNKNOWN);
}

ScriptsListing::Entry entryOf(int dirFd, const dirent& entry)
{
    unsigned char type = entry.d_type;
    // Not every file system tells the type in the directory itself.
    if (type == DT_UNKNOWN) {
        struct stat status;
        if (::fstatat(dirFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
            type = IFTODT(status.st_mode);
    }
    ScriptsListing::Entry result;
    result.name = QFile::decodeName(entry.d_name);
    // Taken before type is replaced by the target's: a link to a directory ends with isLink and
    // isDir both set, a dangling one with isLink alone.
    result.isLink = type == DT_LNK;
    if (result.isLink)
        type = followedType(dirFd, entry.d_name);
    result.isDir = type == DT_DIR;
    result.isFile = type == DT_REG;
    return result;
}

} // namespace

ScriptsListing::ScriptsListing(const QString& directory)
    : m_prefix(directory + QDir::separator())
{
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(QFile::encodeName(directory).constData()));
    if (!dir)
        return;
    m_listed = true;
    while (const dirent* entry = ::readdir(dir.get())) {
        const QByteArrayView name(entry->d_name);
        if (name == ".." || name == ".")
            continue;
        m_entries.append(entryOf(::dirfd(dir.get()), *entry));
    }
    std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // The index holds positions in m_entries, so it can be filled only after the sort.
    m_byName.reserve(m_entries.size());
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        m_byName.insert(m_entries.at(i).name, i);
}

const ScriptsListing::Entry* ScriptsListing::find(const QString& name) const
{
    const auto it = m_byName.constFind(name);
    return it == m_byName.constEnd() ? nullptr : &m_entries.at(*it);
}

bool ScriptsListing::holds(const QString& path, bool isDirectory) const
{
    if (m_listed && path.startsWith(m_prefix)) {
        const QStringView rest = QStringView(path).mid(m_prefix.size());
        const qsizetype slash = rest.indexOf(QDir::separator());
        // For the prefix /r/scripts/ and the path /r/scripts/7/a.js, rest is 7/a.js and the entry
        // looked up is 7. Without a further separator slash is -1, and left(-1) gives the whole
        // rest.
        const Entry* entry = find(rest.left(slash).toString());
        if (slash < 0)
            return entry && (isDirectory ? entry->isDir : entry->isFile);
        if (!entry || !entry->isDir)
            return false;
    }
    const QFileInfo info(path);
    return isDirectory ? info.isDir() : info.isFile();
}
