// Path resolution for directories that others can write: every component is
// reached relative to the descriptor of the directory it stands in, and a
// symbolic link is followed only where it is the caller's or root's. What the library's
// own units share; hosts do not see it.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <sys/types.h>

namespace BindleManager {

// Owns one file descriptor; -1 owns nothing.
class Q_DECL_HIDDEN FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(other.release())
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release();
    // A second descriptor of the same open file; invalid where dup failed.
    FileDescriptor duplicate() const;

private:
    int m_fd = -1;
};

// Why a path could not be resolved: the system's error and the text for a
// message. A refused link has EACCES and a text that names the link.
struct Q_DECL_HIDDEN PathFailure
{
    int systemError;
    QString reason;
    // A link in the last component leads nowhere: the entry is not missing,
    // it cannot be opened.
    bool danglingLink = false;
    // A link on the way belongs to another user and was not followed;
    // reason names it and its owner.
    bool refusedLink = false;
};

// One entry of a directory: the directory held open (O_PATH) and the entry's
// name in it. The entry itself may be missing.
struct Q_DECL_HIDDEN DirectoryEntry
{
    FileDescriptor directory;
    QByteArray name;
    // The entry was reached through a symbolic link in the last component:
    // a missing entry then is a dangling link, not a missing file.
    bool throughLink = false;
    // The file the walk found under name (O_PATH, no link), so that what is
    // opened is what was judged; invalid where there was none, or where the
    // entry is to be looked up by its name again.
    FileDescriptor file;
    // Where the entry is a link of this process's own descriptor directory
    // (resolveInputEntry() only): that descriptor, the open file the link
    // stands for; -1 elsewhere. Not owned.
    int ownDescriptor = -1;
};

// Whether a symbolic link may be followed: it belongs to this process's
// user or to root. In a directory others can write, every other user's link
// may have been put there to mislead, and a directory's owner, even of one
// only its owner may write, is just another user who decides what it holds.
Q_DECL_HIDDEN bool isTrustedLink(uid_t linkOwner);

// Opens the directory at path, one component at a time from "/" (absolute)
// or the working directory, following only trusted links.
// Throws PathFailure.
Q_DECL_HIDDEN FileDescriptor openDirectory(const QByteArray& path);

// openDirectory, except that missing directories are made on the way (with
// the mode a new directory gets from umask and the parent's default ACL).
// Throws PathFailure.
Q_DECL_HIDDEN FileDescriptor makeDirectory(const QByteArray& path);

// The entry that path names, its directories reached as openDirectory
// reaches them; links in the last component are followed where trusted.
// Throws PathFailure.
Q_DECL_HIDDEN DirectoryEntry resolveEntry(const QByteArray& path);

// resolveEntry, except that a last component that is a link of this
// process's own descriptor directory (/proc/self/fd/N, /dev/fd/N, /dev/stdin
// and the like) is that open descriptor (ownDescriptor), not a link to
// follow: the kernel's links there stand for open files, and their text
// ("pipe:[123]") is no path. The caller's own process made them, so they are
// the caller's. Only for files a user names as input, never for a bindle's.
// Throws PathFailure.
Q_DECL_HIDDEN DirectoryEntry resolveInputEntry(const QByteArray& path);

// The entry name of the directory dir, whose path messages show as
// shownDir, its links followed where trusted. Throws PathFailure.
Q_DECL_HIDDEN DirectoryEntry resolveEntryAt(
    const FileDescriptor& dir, const QByteArray& shownDir, const QByteArray& name);

// renameat2 with RENAME_NOREPLACE; -1 and errno EEXIST where the target is
// there. Where the file system has no such rename the target is looked for
// first, which leaves a gap but never replaces a file found.
Q_DECL_HIDDEN int renameWithoutReplacing(int fromDir, const char* from, int toDir, const char* to);

// Whether another user could change what path leads to: a link on the way
// (also one of the caller's, which may stand in a directory others write),
// a "..", or a directory on the way whose entries another user may rename
// (its owner is not the caller or root, or others may write it, except that
// in a sticky directory an entry of the caller's or root's stays put).
// True where the path cannot be judged.
Q_DECL_HIDDEN bool othersMayRedirect(const QByteArray& path);

// "/proc/self/fd/<fd>": the open file itself, for calls that take only a path.
Q_DECL_HIDDEN QByteArray descriptorPath(int fd);

// Why a call through a descriptorPath() failed with error: where /proc is
// not mounted (every such path then is missing), "/proc is not mounted; it
// is needed to reach open files by their descriptors (/proc/self/fd)", so
// that the failure is never taken for a missing file; else the system's text.
Q_DECL_HIDDEN QString descriptorPathFailure(int error);

// Whether error, from a call through a descriptorPath(), means that /proc is
// not mounted rather than that the file is missing.
Q_DECL_HIDDEN bool isProcMissing(int error);

} // namespace BindleManager
