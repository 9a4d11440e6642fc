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

