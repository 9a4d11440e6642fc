#include "safe_path.h"

#include <QtCore/QFile>
#include <QtCore/QList>

#include <cerrno>
#include <climits>
#include <deque>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace BindleManager {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Without this check a self-assignment would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int FileDescriptor::release()
{
    // Closing the number is now up to the caller; the -1 left behind keeps the destructor from
    // closing it too.
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

FileDescriptor FileDescriptor::duplicate() const
{
    // A plain dup() would drop close-on-exec and leak the copy into programs started later.
    return FileDescriptor(m_fd < 0 ? -1 : ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
}

bool isTrustedLink(uid_t linkOwner)
{
    return linkOwner == ::geteuid() || linkOwner == 0;
}

QByteArray descriptorPath(int fd)
{
    // The path works only in this process and only while fd stays open, so the descriptor must
    // outlive its use.
    return "/proc/self/fd/" + QByteArray::number(fd);
}

bool isProcMissing(int error)
{
    if (error != ENOENT)
        return false;
    struct statfs fileSystem;
    return ::statfs("/proc/self/fd", &fileSystem) != 0 || fileSystem.f_type != PROC_SUPER_MAGIC;
}

QString descriptorPathFailure(int error)
{
    if (isProcMissing(error))
        return QStringLiteral("/proc is not mounted; it is needed to reach open files by their descriptors (/proc/self/fd)");
    return qt_error_string(error);
}

namespace {

// The kernel's limit on links followed in one path lookup.
constexpr int maxSymlinks = 40;

[[noreturn]] void fail(int error)
{
    throw PathFailure{error, qt_error_string(error)};
}

FileDescriptor openAt(int dir, const char* name, int flags)
{
    int fd;
    do
        fd = ::openat(dir, name, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

struct stat statusOf(const FileDescriptor& fd)
{
    struct stat status;
    if (::fstat(fd.get(), &status) != 0)
        fail(errno);
    return status;
}

QString userName(uid_t uid)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    // A user without an entry, or with one too large for the buffer, is shown by number.
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

QByteArray joined(const QByteArray& dir, const QByteArray& name)
{
    // A relative path starts with an empty shown directory, and must not gain a leading slash
    // here.
    if (dir.isEmpty())
        return name;
    return dir.endsWith('/') ? dir + name : dir + '/' + name;
}

// One lookup: the components still to walk, the directory reached so far
// and its path as walked, for messages.
class Walk
{
public:
    // Good for one lookup: directory() and entry() both move m_dir out.
    Walk(FileDescriptor start, const QByteArray& shownStart, const QByteArray& path, bool create = false)
        : m_dir(std::move(start))
        , m_shown(shownStart)
        , m_create(create)
    {
        prepend(path);
    }

    // From now on a last component that is a link of this process's own
    // descriptor directory is taken as that descriptor.
    void takeOwnDescriptors() { m_ownDescriptors = true; }

    // Walks every component as a directory.
    FileDescriptor directory()
    {
        while (!m_pending.empty())
            step();
        return std::move(m_dir);
    }

    // Walks to the last component and returns it as an entry, following it
    // while it is a trusted link.
    DirectoryEntry entry()
    {
        for (;;) {
            while (m_pending.size() > 1)
                step();
            if (m_pending.empty())
                return {std::move(m_dir), QByteArrayLiteral("."), m_throughLink, FileDescriptor()};
            const QByteArray name = m_pending.front();
            if (name == "..") {
                step();
                continue;
            }
            // Judged by what was opened, so that what is followed is the
            // link that was judged.
            FileDescriptor last = openAt(m_dir.get(), name.constData(), O_PATH | O_NOFOLLOW);
            if (!last.isValid()) {
                if (errno != ENOENT)
                    fail(errno);
                return {std::move(m_dir), name, m_throughLink, FileDescriptor()};
            }
            if (!S_ISLNK(statusOf(last).st_mode))
                return {std::move(m_dir), name, m_throughLink, std::move(last)};
            const int own = m_ownDescriptors ? ownDescriptorOf(last, name) : -1;
            if (own >= 0)
                return {std::move(m_dir), name, m_throughLink, FileDescriptor(), own};
            m_pending.pop_front();
            follow(last, name);
            m_throughLink = true;
        }
    }

private:
    void prepend(const QByteArray& path)
    {
        const QList<QByteArray> parts = path.split('/');
        // Going backwards keeps the order: "a//./b" pushes b, then a, in front of what is pending.
        // A ".." stays, because its meaning depends on where the links before it lead.
        for (auto part = parts.crbegin(); part != parts.crend(); ++part) {
            if (!part->isEmpty() && *part != ".")
                m_pending.push_front(*part);
        }
    }

    // Into the next component: a directory, or a link to follow.
    void step()
    {
        const QByteArray name = m_pending.front();
        m_pending.pop_front();
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing. Below, EEXIST from
        // mkdirat counts as success, since another process may have made the directory in between.
        FileDescriptor next = openAt(m_dir.get(), name.constData(), O_PATH | O_NOFOLLOW);
        // A directory made here is reached as any other: by what was opened.
        if (!next.isValid() && errno == ENOENT && m_create
            && (::mkdirat(m_dir.get(), name.constData(), 0777) == 0 || errno == EEXIST))
            next = openAt(m_dir.get(), name.constData(), O_PATH | O_NOFOLLOW);
        if (!next.isValid())
            throw PathFailure{errno, qt_error_string(errno), m_throughLink && errno == ENOENT};
        const struct stat status = statusOf(next);
        // Must come before the general case, which would go by the link's text.
        if (S_ISLNK(status.st_mode) && isProcLink(next)) {
            enterProcLink(next, name);
            return;
        }
        if (S_ISLNK(status.st_mode)) {
            follow(next, name);
            return;
        }
        if (!S_ISDIR(status.st_mode))
            fail(ENOTDIR);
        m_dir = std::move(next);
        m_shown = joined(m_shown, name);
    }

    void requireTrusted(const FileDescriptor& link, const QByteArray& name) const
    {
        const struct stat linkStatus = statusOf(link);
        if (isTrustedLink(linkStatus.st_uid))
            return;
        // Where the link was set up on purpose, its target is the path to give.
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(link.get(), "", target, sizeof target - 1);
        const QByteArray text = length > 0 ? QByteArray(target, length) : QByteArray();
        const QByteArray leadsTo = text.startsWith('/') ? text : joined(m_shown, text);
        throw PathFailure{EACCES,
            QStringLiteral("'%1' is a link owned by user %2, not by you or root; not followed (give the path it "
                           "leads to, '%3', where you trust it)")
                .arg(QFile::decodeName(joined(m_shown, name)), userName(linkStatus.st_uid),
                    QFile::decodeName(leadsTo)),
            false, true};
    }

    // The links of the proc file system (a process's root, its descriptors)
    // lead where the kernel knows, not where their text says; the kernel
    // follows them.
    static bool isProcLink(const FileDescriptor& link)
    {
        struct statfs fileSystem;
        return ::fstatfs(link.get(), &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
    }

    // The descriptor that link, named name in the directory reached, stands
    // for where that directory is this process's (or this thread's) own
    // descriptor directory; -1 elsewhere.
    int ownDescriptorOf(const FileDescriptor& link, const QByteArray& name) const
    {
        bool isNumber = false;
        const int fd = name.toInt(&isNumber);
        if (!isNumber || fd < 0 || !isProcLink(link))
            return -1;
        struct stat reached;
        if (::fstat(m_dir.get(), &reached) != 0)
            return -1;
        for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
            struct stat status;
            if (::stat(own, &status) == 0 && status.st_dev == reached.st_dev && status.st_ino == reached.st_ino)
                return fd;
        }
        return -1;
    }

    void enterProcLink(const FileDescriptor& link, const QByteArray& name)
    {
        requireTrusted(link, name);
        // O_NOFOLLOW is left out on purpose: here the kernel has to go through the link.
        FileDescriptor next = openAt(m_dir.get(), name.constData(), O_PATH | O_DIRECTORY);
        if (!next.isValid())
            fail(errno);
        m_dir = std::move(next);
        m_shown = joined(m_shown, name);
    }

    void follow(const FileDescriptor& link, const QByteArray& name)
    {
        requireTrusted(link, name);
        // The count covers the whole lookup, so links that point at each other end with ELOOP at
        // the 41st.
        if (++m_links > maxSymlinks)
            fail(ELOOP);
        char target[PATH_MAX];
        // The empty name makes readlinkat read the link that the descriptor refers to, not
        // whatever now bears its name.
        const ssize_t length = ::readlinkat(link.get(), "", target, sizeof target);
        if (length < 0)
            fail(errno);
        // readlinkat cuts a long text without an error, so a full buffer may hold only part of it.
        if (size_t(length) == sizeof target)
            fail(ENAMETOOLONG);
        const QByteArray text(target, length);
        if (text.startsWith('/')) {
            m_dir = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
            if (!m_dir.isValid())
                fail(errno);
            m_shown = QByteArrayLiteral("/");
        }
        // A relative text continues from m_dir, the link's directory. With "c" pending, a link to
        // "x/y" leaves x, y, c.
        prepend(text);
    }

    FileDescriptor m_dir;
    QByteArray m_shown;
    std::deque<QByteArray> m_pending;
    int m_links = 0;
    bool m_throughLink = false;
    const bool m_create;
    bool m_ownDescriptors = false;
};

FileDescriptor startOf(const QByteArray& path)
{
    FileDescriptor start = openAt(AT_FDCWD, path.startsWith('/') ? "/" : ".", O_PATH | O_DIRECTORY);
    if (!start.isValid())
        fail(errno);
    return start;
}

// The directory in one call where no component is a link, as for nearly
// every path: openat2 refuses links of every kind, and where it refuses one
// (or the kernel lacks it) the walk decides.
FileDescriptor openWithoutLinks(const QByteArray& path)
{
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do
        fd = ::syscall(SYS_openat2, AT_FDCWD, path.constData(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    return FileDescriptor(int(fd));
}

} // namespace

// renameat2 with RENAME_NOREPLACE; EEXIST where the target is there. Where
// the file system has no such rename (sshfs, for one) the target is looked
// for first, which leaves a gap but never replaces a file found: a link and
// an unlink instead would leave the open file behind as .fuse_hidden*.
int renameWithoutReplacing(int fromDir, const char* from, int toDir, const char* to)
{
    if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat status;
    if (::fstatat(toDir, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    return ::renameat(fromDir, from, toDir, to);
}

FileDescriptor openDirectory(const QByteArray& path)
{
    if (path.isEmpty())
        fail(ENOENT);
    FileDescriptor fast = openWithoutLinks(path);
    if (fast.isValid())
        return fast;
    // Also reached when the directory is missing or unreadable, so the error reported is that of
    // the component that failed.
    return Walk(startOf(path), path.startsWith('/') ? QByteArrayLiteral("/") : QByteArray(), path).directory();
}

FileDescriptor makeDirectory(const QByteArray& path)
{
    if (path.isEmpty())
        fail(ENOENT);
    // No openat2 attempt here, as that call never creates anything.
    return Walk(startOf(path), path.startsWith('/') ? QByteArrayLiteral("/") : QByteArray(), path, true).directory();
}

namespace {

// The entry path names; with ownDescriptors, as resolveInputEntry takes it.
DirectoryEntry entryOf(const QByteArray& path, bool ownDescriptors)
{
    if (path.isEmpty())
        fail(ENOENT);
    const auto walked = [ownDescriptors](Walk walk) {
        if (ownDescriptors)
            walk.takeOwnDescriptors();
        return walk.entry();
    };
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray name = path.mid(slash + 1);
    if (slash >= 0 && !name.isEmpty() && name != "." && name != "..") {
        const QByteArray dirPath = slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
        FileDescriptor fast = openWithoutLinks(dirPath);
        if (fast.isValid())
            return walked(Walk(std::move(fast), dirPath, name));
    }
    return walked(Walk(startOf(path), path.startsWith('/') ? QByteArrayLiteral("/") : QByteArray(), path));
}

} // namespace

DirectoryEntry resolveEntry(const QByteArray& path)
{
    return entryOf(path, false);
}

DirectoryEntry resolveInputEntry(const QByteArray& path)
{
    return entryOf(path, true);
}

DirectoryEntry resolveEntryAt(const FileDescriptor& dir, const QByteArray& shownDir, const QByteArray& name)
{
    // The walk consumes its start, and the caller keeps dir.
    FileDescriptor start = dir.duplicate();
    if (!start.isValid())
        fail(errno);
    return Walk(std::move(start), shownDir, name).entry();
}

bool othersMayRedirect(const QByteArray& path)
{
    QByteArray absolute = path;
    if (!path.startsWith('/')) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return true;
        absolute = joined(QByteArray(cwd), path);
    }
    FileDescriptor dir = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    QList<QByteArray> parts = absolute.split('/');
    parts.removeAll(QByteArray());
    parts.removeAll(QByteArrayLiteral("."));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        struct stat dirStatus;
        struct stat entryStatus;
        if (!dir.isValid() || ::fstat(dir.get(), &dirStatus) != 0 || parts.at(i) == "..")
            return true;
        const bool entryThere
            = ::fstatat(dir.get(), parts.at(i).constData(), &entryStatus, AT_SYMLINK_NOFOLLOW) == 0;
        if (entryThere && S_ISLNK(entryStatus.st_mode))
            return true;
        const bool sticky = (dirStatus.st_mode & S_ISVTX) != 0;
        const bool entryStays = sticky && (!entryThere || isTrustedLink(entryStatus.st_uid));
        if (!isTrustedLink(dirStatus.st_uid) || ((dirStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !entryStays))
            return true;
        if (i + 1 < parts.size())
            dir = openAt(dir.get(), parts.at(i).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    }
    return false;
}

} // namespace BindleManager
