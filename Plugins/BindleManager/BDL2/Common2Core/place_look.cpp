#include "place_look_p.h"

#include "tools_p.h"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

namespace {

using Kind = ScriptPlace::Kind;

Kind kindOfMode(mode_t mode)
{
    if (S_ISDIR(mode))
        return Kind::Directory;
    return S_ISREG(mode) ? Kind::File : Kind::Other;
}

// Nothing there, or a directory on the way that is not one.
bool isMissing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// What stands at a place of the given mode, with the reason that names
// anything but a directory or a regular file.
PlaceLook lookOfMode(mode_t mode)
{
    const Kind kind = kindOfMode(mode);
    return {kind, kind == Kind::Other ? notRegularFile(mode) : QString(), FileDescriptor()};
}

PlaceLook unreadable(int error)
{
    return {Kind::Unreadable, qt_error_string(error), FileDescriptor()};
}

// What a walk that failed found: another user's link, not followed;
// nothing; or a place that cannot be looked at.
PlaceLook lookOfFailure(const PathFailure& failure)
{
    if (failure.refusedLink)
        return {Kind::LinkNotFollowed, failure.reason, FileDescriptor()};
    if (failure.danglingLink || isMissing(failure.systemError))
        return {};
    return {Kind::Unreadable, failure.reason, FileDescriptor()};
}

// What the trusted link at name leads to, found by the library's walk,
// which refuses another user's link further on, naming it.
PlaceLook followed(const FileDescriptor& dir, const QByteArray& shownDir, const QByteArray& name, bool keepDirectory)
{
    DirectoryEntry entry;
    try {
        entry = resolveEntryAt(dir, shownDir, name);
    } catch (const PathFailure& failure) {
        return lookOfFailure(failure);
    }
    // A link that leads to a directory by "." or ".." ends in the directory
    // itself.
    if (!entry.file.isValid()) {
        if (entry.name != ".")
            return {};
        return {Kind::Directory, QString(), keepDirectory ? std::move(entry.directory) : FileDescriptor()};
    }
    struct stat status;
    if (::fstat(entry.file.get(), &status) != 0)
        return unreadable(errno);
    PlaceLook look = lookOfMode(status.st_mode);
    if (look.kind == Kind::Directory && keepDirectory)
        look.directory = std::move(entry.file);
    return look;
}

// What stands at the file found, whose status is given; held open where it
// is a regular file.
FileLook judgedFile(FileDescriptor found, const struct stat& status)
{
    PlaceLook look = lookOfMode(status.st_mode);
    const bool isFile = look.kind == Kind::File;
    return {std::move(look), isFile ? std::move(found) : FileDescriptor(), status};
}

// followed(), a regular file it leads to held open.
FileLook followedToFile(const FileDescriptor& dir, const QByteArray& shownDir, const QByteArray& name)
{
    DirectoryEntry entry;
    try {
        entry = resolveEntryAt(dir, shownDir, name);
    } catch (const PathFailure& failure) {
        return {lookOfFailure(failure), FileDescriptor(), {}};
    }
    // A link that leads to a directory by "." or ".." ends in the directory
    // itself.
    if (!entry.file.isValid()) {
        const Kind kind = entry.name == "." ? Kind::Directory : Kind::Missing;
        return {{kind, QString(), FileDescriptor()}, FileDescriptor(), {}};
    }
    struct stat status;
    if (::fstat(entry.file.get(), &status) != 0)
        return {unreadable(errno), FileDescriptor(), {}};
    return judgedFile(std::move(entry.file), status);
}

// What stands at name, judged by a descriptor of the entry itself (O_PATH,
// never through a link), which a read then opens: what is read is what was
// judged.
FileLook lookAtFile(const FileDescriptor& dir, const QByteArray& shownDir, const QByteArray& name)
{
    FileDescriptor found(::openat(dir.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found.isValid())
        return {isMissing(errno) ? PlaceLook() : unreadable(errno), FileDescriptor(), {}};
    struct stat status;
    if (::fstat(found.get(), &status) != 0)
        return {unreadable(errno), FileDescriptor(), {}};
    if (S_ISLNK(status.st_mode))
        return followedToFile(dir, shownDir, name);
    return judgedFile(std::move(found), status);
}

// The place at path below dir in one call where no component is a link,
// as for nearly every place: openat2 refuses links of every kind. Nothing
// where it refuses one, fails otherwise than finding the place missing, or
// the kernel lacks it: the walk then decides, and says why.
std::optional<FileLook> lookWithoutLinks(const FileDescriptor& dir, const QByteArray& path)
{
    struct open_how how = {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do
        fd = ::syscall(SYS_openat2, dir.get(), path.constData(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (isMissing(errno))
            return FileLook();
        return std::nullopt;
    }
    FileDescriptor found{int(fd)};
    struct stat status;
    // A link in the last component is opened itself; the walk judges it.
    if (::fstat(found.get(), &status) != 0 || S_ISLNK(status.st_mode))
        return std::nullopt;
    return judgedFile(std::move(found), status);
}

// lookBelow(), the last component looked at by lookAtFile() where keepFile.
FileLook walkBelow(
    const FileDescriptor& dir, const QByteArray& shownDir, const QList<QByteArray>& components, bool keepFile);

} // namespace

PlaceLook lookAt(const FileDescriptor& dir, const QByteArray& shownDir, const QByteArray& name, bool keepDirectory)
{
    // Nearly every directory asked for is one: a single call opens it.
    if (keepDirectory) {
        const int fd = ::openat(dir.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return {Kind::Directory, QString(), FileDescriptor(fd)};
        if (errno == ENOENT)
            return {};
    }
    struct stat status;
    if (::fstatat(dir.get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return isMissing(errno) ? PlaceLook() : unreadable(errno);
    if (S_ISLNK(status.st_mode))
        return followed(dir, shownDir, name, keepDirectory);
    if (!S_ISDIR(status.st_mode) || !keepDirectory)
        return lookOfMode(status.st_mode);
    // It became a directory since the open above: opened once more, never
    // through a link.
    const int fd = ::openat(dir.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 ? PlaceLook{Kind::Directory, QString(), FileDescriptor(fd)} : unreadable(errno);
}

namespace {

FileLook walkBelow(
    const FileDescriptor& dir, const QByteArray& shownDir, const QList<QByteArray>& components, bool keepFile)
{
    if (components.isEmpty())
        return {};
    PlaceLook look;
    const FileDescriptor* at = &dir;
    QByteArray shown = shownDir;
    for (qsizetype i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        if (last && keepFile)
            return lookAtFile(*at, shown, components.at(i));
        PlaceLook next = lookAt(*at, shown, components.at(i), !last);
        if (last)
            return {std::move(next), FileDescriptor(), {}};
        if (next.kind != Kind::Directory) {
            const bool notLooked = next.kind == Kind::LinkNotFollowed || next.kind == Kind::Unreadable;
            return {notLooked ? std::move(next) : PlaceLook(), FileDescriptor(), {}};
        }
        look = std::move(next);
        at = &look.directory;
        shown += '/' + components.at(i);
    }
    return {std::move(look), FileDescriptor(), {}};
}

} // namespace

PlaceLook lookBelow(const FileDescriptor& dir, const QByteArray& shownDir, const QList<QByteArray>& components)
{
    return walkBelow(dir, shownDir, components, false).look;
}

FileLook lookBelowKeepingFile(const FileDescriptor& dir, const QByteArray& shownDir, const QList<QByteArray>& components)
{
    if (components.isEmpty())
        return {};
    if (std::optional<FileLook> found = lookWithoutLinks(dir, components.join('/')))
        return std::move(*found);
    return walkBelow(dir, shownDir, components, true);
}

} // namespace BindleManager
