#include "place_look_p.h"

#include "tools_p.h"

#include <cerrno>

#include <fcntl.h>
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

// What the trusted link at name leads to, found by the library's walk,
// which refuses another user's link further on, naming it.
PlaceLook followed(const FileDescriptor& dir, const QByteArray& shownDir, const QByteArray& name, bool keepDirectory)
{
    DirectoryEntry entry;
    try {
        entry = resolveEntryAt(dir, shownDir, name);
    } catch (const PathFailure& failure) {
        if (failure.refusedLink)
            return {Kind::LinkNotFollowed, failure.reason, FileDescriptor()};
        if (failure.danglingLink || isMissing(failure.systemError))
            return {};
        return {Kind::Unreadable, failure.reason, FileDescriptor()};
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

PlaceLook lookBelow(const FileDescriptor& dir, const QByteArray& shownDir, const QList<QByteArray>& components)
{
    if (components.isEmpty())
        return {};
    PlaceLook look;
    const FileDescriptor* at = &dir;
    QByteArray shown = shownDir;
    for (qsizetype i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        PlaceLook next = lookAt(*at, shown, components.at(i), !last);
        if (last)
            return next;
        if (next.kind != Kind::Directory)
            return next.kind == Kind::LinkNotFollowed || next.kind == Kind::Unreadable ? std::move(next) : PlaceLook();
        look = std::move(next);
        at = &look.directory;
        shown += '/' + components.at(i);
    }
    return look;
}

} // namespace BindleManager
