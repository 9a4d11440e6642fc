#include "save_file_p.h"

#include "file_permissions.h"

#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

namespace {

// prefix, then length random letters and digits.
QByteArray randomName(const QByteArray& prefix, int length)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name = prefix;
    for (int i = 0; i < length; ++i)
        name += letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
    return name;
}

} // namespace

QByteArray temporaryName()
{
    return randomName(QByteArrayLiteral(".bdl2-temp-"), 12);
}

namespace {

// The private directory a QSaveFile is opened in: made by this process,
// beside the target, that nobody else may enter; removed at the end of the
// open.
class PrivateDirectory
{
public:
    explicit PrivateDirectory(const FileDescriptor& parent)
        : m_parent(parent)
        , m_name(randomName(QByteArrayLiteral(".bdl2-save-"), 12))
    {
        if (::mkdirat(m_parent.get(), m_name.constData(), 0700) != 0)
            throw PathFailure{errno, qt_error_string(errno)};
        m_fd = FileDescriptor(
            ::openat(m_parent.get(), m_name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (!m_fd.isValid() || ::fstat(m_fd.get(), &status) != 0) {
            const int error = errno;
            remove();
            throw PathFailure{error, qt_error_string(error)};
        }
        // Another user who renamed it away and put a directory of theirs in its place.
        if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
            remove();
            throw PathFailure{EACCES, QStringLiteral("the temporary directory beside it was replaced")};
        }
    }
    ~PrivateDirectory() { remove(); }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    const FileDescriptor& descriptor() const { return m_fd; }

private:
    // Removed with what it holds: a QSaveFile's named file where the open
    // failed before it was moved out. Nobody else may put anything into it.
    void remove()
    {
        if (::unlinkat(m_parent.get(), m_name.constData(), AT_REMOVEDIR) == 0 || errno != ENOTEMPTY || !m_fd.isValid())
            return;
        if (DIR* entries = ::fdopendir(m_fd.duplicate().release())) {
            while (const dirent* entry = ::readdir(entries)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    ::unlinkat(m_fd.get(), entry->d_name, 0);
            }
            ::closedir(entries);
        }
        ::unlinkat(m_parent.get(), m_name.constData(), AT_REMOVEDIR);
    }

    const FileDescriptor& m_parent;
    const QByteArray m_name;
    FileDescriptor m_fd;
};

// Where nobody but this process's user or root may put a name into the
// directory, the QSaveFile may open right there.
bool othersMayWrite(const FileDescriptor& dir)
{
    struct stat status;
    return ::fstat(dir.get(), &status) != 0 || !isTrustedLink(status.st_uid)
        || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether QSaveFile's file in the directory dir will be unnamed (O_TMPFILE),
// so that a process killed before it commits leaves nothing. Where it will
// have a name of QSaveFile's form (FUSE, NFS), a kill before the file takes
// the library's name would leave a file that a repair cannot tell from a
// person's "scripts.js.backup": it is opened in a private directory then,
// whose leftover a repair removes. The unnamed file that asks is gone when
// it is closed. Another failure (no right to write, a read-only or full
// file system) is QSaveFile's to report, as it meets it.
bool unnamedFilesIn(const FileDescriptor& dir)
{
    const FileDescriptor probe(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    return probe.isValid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL);
}

// The name under which the file open at fd stands in the directory dir,
// among the names that begin with prefix; empty where there is none (an
// unnamed file).
QByteArray nameOf(int fd, const FileDescriptor& dir, const QByteArray& prefix)
{
    struct stat status;
    if (::fstat(fd, &status) != 0 || status.st_nlink == 0)
        return QByteArray();
    DIR* entries = ::fdopendir(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!entries)
        return QByteArray();
    // Judged by each name's status: network file systems list other inode
    // numbers than they report for the file.
    QByteArray found;
    while (const dirent* entry = ::readdir(entries)) {
        struct stat candidate;
        if (QByteArray(entry->d_name).startsWith(prefix)
            && ::fstatat(dir.get(), entry->d_name, &candidate, AT_SYMLINK_NOFOLLOW) == 0
            && candidate.st_ino == status.st_ino && candidate.st_dev == status.st_dev)
            found = entry->d_name;
    }
    ::closedir(entries);
    return found;
}

} // namespace

// Only regular files are replaced: a FIFO, device or socket would become a
// regular file. The checks and their words are QSaveFile's, made on the file
// itself, not on its name again. A link where the entry was resolved to a
// file throws LinkAppeared.
void CheckedSaveFile::inspectTarget()
{
    FileDescriptor target = m_entry.file.isValid()
        ? std::move(m_entry.file)
        : FileDescriptor(::openat(m_entry.directory.get(), m_entry.name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (!target.isValid() || ::fstat(target.get(), &status) != 0) {
        if (errno != ENOENT)
            throwOpenFailure(m_filePath, qt_error_string(errno));
        return;
    }
    if (S_ISLNK(status.st_mode))
        throw LinkAppeared();
    if (S_ISDIR(status.st_mode))
        throwOpenFailure(m_filePath, QSaveFile::tr("Filename refers to a directory"));
    if (!S_ISREG(status.st_mode))
        throwOpenFailure(m_filePath, notRegularFile(status.st_mode));
    if (::faccessat(AT_FDCWD, descriptorPath(target.get()).constData(), W_OK, AT_EACCESS) != 0) {
        if (isProcMissing(errno))
            throwOpenFailure(m_filePath, descriptorPathFailure(errno));
        throwOpenFailure(m_filePath, QStringLiteral("Existing file %1 is not writable").arg(m_filePath));
    }
    m_replaced = std::move(target);
    m_replacedStatus = status;
}

void CheckedSaveFile::openAt(DirectoryEntry entry)
{
    m_entry = std::move(entry);
    if (m_entry.name == ".")
        throwOpenFailure(m_filePath, QSaveFile::tr("Filename refers to a directory"));
    inspectTarget();
    try {
        if (othersMayWrite(m_entry.directory) || !unnamedFilesIn(m_entry.directory))
            openPrivately();
        else
            openInPlace();
    } catch (const PathFailure& failure) {
        discard();
        throwOpenFailure(m_filePath, failure.reason);
    } catch (...) {
        discard();
        throw;
    }
}

// Opens the QSaveFile through the slot.
void CheckedSaveFile::openThroughSlot()
{
    const QString qtPath = QFile::decodeName(descriptorPath(m_slot.get()) + '/' + m_entry.name);
    setFileName(qtPath);
    if (!open(QIODevice::WriteOnly)) {
        if (isProcMissing(ENOENT))
            throwOpenFailure(m_filePath, descriptorPathFailure(ENOENT));
        throwOpenFailure(m_filePath, errorString().replace(qtPath, m_filePath));
    }
}

// Gives the file the replaced file's permissions at once, as QSaveFile does,
// so that a commit through get() keeps them too. The replaced file is not
// needed after: its descriptor goes, so that a save holds no more
// descriptors than it must.
void CheckedSaveFile::keepReplacedPermissions()
{
    if (!m_replacedStatus)
        return;
    const QString failure = keepPermissions(handle(), m_replaced.get(), *m_replacedStatus);
    m_replaced = FileDescriptor();
    if (!failure.isEmpty())
        throwOpenFailure(m_filePath, failure);
    struct stat kept;
    m_keptMode = ::fstat(handle(), &kept) == 0 ? kept.st_mode & 07777 : 0;
}

// Where only the directory's owner may add names, no name in it can lead
// the QSaveFile elsewhere. QSaveFile's named file (where it gets one after
// all) is the library's from the moment it is open, so that any failure
// after removes it.
void CheckedSaveFile::openInPlace()
{
    m_slot = m_entry.directory.duplicate();
    if (!m_slot.isValid())
        throwOpenFailure(m_filePath, qt_error_string(errno));
    openThroughSlot();
    takeTemporaryName(m_entry.directory, true);
    keepReplacedPermissions();
}

// Opens in a private directory beside the target, where no name of another
// user can be and no kill leaves a file of QSaveFile's name, and then points
// the slot at the target's directory. A failure closes the file before the
// private directory goes: a file system that keeps an open file's removed
// name (sshfs's .fuse_hidden files) would otherwise keep the directory too.
void CheckedSaveFile::openPrivately()
{
    PrivateDirectory privateDir(m_entry.directory);
    try {
        m_slot = privateDir.descriptor().duplicate();
        if (!m_slot.isValid())
            throwOpenFailure(m_filePath, qt_error_string(errno));
        openThroughSlot();
        keepReplacedPermissions();
        takeTemporaryName(privateDir.descriptor(), false);
        if (::dup3(m_entry.directory.get(), m_slot.get(), O_CLOEXEC) < 0)
            throwOpenFailure(m_filePath, qt_error_string(errno));
    } catch (...) {
        discard();
        throw;
    }
}

// Moves QSaveFile's named file, open in the directory openedIn, into the
// target's directory under the library's name; nothing for an unnamed file.
// In the target's directory the file is recorded by QSaveFile's name first,
// so that a failed rename leaves it to discard(), which removes it once it
// is closed; in a private directory, the directory's removal does.
void CheckedSaveFile::takeTemporaryName(const FileDescriptor& openedIn, bool inTargetDirectory)
{
    const QByteArray qtName = nameOf(handle(), openedIn, m_entry.name + '.');
    if (qtName.isEmpty())
        return;
    m_qtTempName = qtName;
    if (inTargetDirectory)
        m_tempName = qtName;
    const QByteArray name = temporaryName();
    if (renameWithoutReplacing(openedIn.get(), qtName.constData(), m_entry.directory.get(), name.constData()) != 0)
        throwOpenFailure(m_filePath, qt_error_string(errno));
    m_tempName = name;
}

// A failure leaves QSaveFile's rename nothing to find: its commit fails and
// the target stays as it was.
void CheckedSaveFile::restoreQtName()
{
    if (m_tempName.isEmpty())
        return;
    const int dir = m_entry.directory.get();
    if (renameWithoutReplacing(dir, m_tempName.constData(), dir, m_qtTempName.constData()) == 0)
        m_tempName.clear();
}

} // namespace BindleManager
