#include "save_file_p.h"

#include <QtCore/QFile>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

QString failureText(const QFileDevice& file, int systemError)
{
    if (systemError != 0)
        return qt_error_string(systemError);
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    return QStringLiteral("short write");
}

namespace {

// The file system offers no sync of this kind: nothing could be lost to it.
bool cannotSync(int error)
{
    return error == EINVAL || error == EROFS || error == ENOTSUP;
}

// The file system offers no exchanging rename (sshfs and some NFS).
bool cannotExchange(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

std::optional<FileIdentity> identityAt(int dir, const char* name)
{
    struct stat status;
    if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
}

enum class Exchange { Replaced, Changed, Unsupported, Failed, Stranded };

// Puts the file named from in place of the entry only where the entry is
// still the file read. A check of the entry and then a rename over it leave
// a moment in which anyone who may rename in the directory can swap another
// file in, and the rename would replace that one. An exchange keeps the file
// it displaces, at from, to be judged after: the file read is removed, any
// other goes back to the entry at once.
Exchange exchangeInto(int dir, const char* from, const char* name, const FileIdentity& read, const FileIdentity& self)
{
    if (::renameat2(dir, from, dir, name, RENAME_EXCHANGE) != 0) {
        if (cannotExchange(errno))
            return Exchange::Unsupported;
        return errno == ENOENT ? Exchange::Changed : Exchange::Failed;
    }
    std::optional<FileIdentity> displaced = identityAt(dir, from);
    if (displaced != read) {
        if (::renameat2(dir, from, dir, name, RENAME_EXCHANGE) != 0)
            return Exchange::Stranded;
        displaced = identityAt(dir, from);
        if (displaced == self)
            return Exchange::Changed;
        // Another swap in between put the file read at the entry, and the
        // exchange back displaced it after all: the new file stands in its
        // place, where that member moved it.
        if (displaced != read)
            return Exchange::Stranded;
    }
    // The old file, which a rename would have dropped; where it stays, the
    // new content stands all the same, and a repair removes the temporary name.
    ::unlinkat(dir, from, 0);
    return Exchange::Replaced;
}

} // namespace

// Closes without handing the file back to QSaveFile's name.
void CheckedSaveFile::closeOwn()
{
    m_closingOwn = true;
    QFileDevice::close();
    m_closingOwn = false;
}

void CheckedSaveFile::discard()
{
    if (!isOpen())
        return;
    // QFileDevice's close keeps QSaveFile from removing its file by a name
    // that may since stand for something else; the named one goes here.
    closeOwn();
    if (!m_tempName.isEmpty())
        ::unlinkat(m_entry.directory.get(), m_tempName.constData(), 0);
    m_tempName.clear();
}

QString CheckedSaveFile::readyToCommit()
{
    if (!m_writeFailure.isEmpty())
        return m_writeFailure;
    errno = 0;
    if (!flush())
        return failureText(*this, errno);
    if (error() != QFileDevice::NoError)
        return errorString();
    // Writes of a process without CAP_FSETID clear set-id bits.
    if ((m_keptMode & (S_ISUID | S_ISGID)) != 0 && ::fchmod(handle(), m_keptMode) != 0)
        return qt_error_string(errno);
    // commit() syncs too but ignores the result; a failed sync is a failed write.
    if (::fdatasync(handle()) != 0 && !cannotSync(errno))
        return qt_error_string(errno);
    return QString();
}

bool CheckedSaveFile::isExpected(const std::optional<FileIdentity>& expected) const
{
    struct stat status;
    if (::fstatat(m_entry.directory.get(), m_entry.name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && !expected;
    return expected && S_ISREG(status.st_mode) && *expected == FileIdentity{status.st_dev, status.st_ino};
}

// EMFILE or ENFILE where this process cannot open the two descriptors that a
// read of the target takes, else 0: a comparison that failed for want of
// them must not be taken for a target that changed.
int CheckedSaveFile::descriptorShortage() const
{
    const auto probe = [this] {
        return FileDescriptor(::openat(m_entry.directory.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    };
    const FileDescriptor first = probe();
    const FileDescriptor second = first.isValid() ? probe() : FileDescriptor();
    return !second.isValid() && (errno == EMFILE || errno == ENFILE) ? errno : 0;
}

// Replaces the entry by the file named from where that is the file read
// (when read is given and the file system can exchange names), else over
// whatever stands there. Empty on success, else the reason; kept where from
// now names another's file, which must not be removed.
QString CheckedSaveFile::replaceBy(const char* from, const std::optional<FileIdentity>& read, bool& changed, bool& kept)
{
    const int dir = m_entry.directory.get();
    const char* name = m_entry.name.constData();
    struct stat own;
    if (read && ::fstat(handle(), &own) == 0) {
        switch (exchangeInto(dir, from, name, *read, FileIdentity{own.st_dev, own.st_ino})) {
        case Exchange::Replaced:
            return QString();
        case Exchange::Changed:
            changed = true;
            return QString();
        case Exchange::Failed:
            return qt_error_string(errno);
        case Exchange::Stranded:
            kept = true;
            return QStringLiteral("the file was swapped for another while it was replaced, and that other file "
                                  "could not be put back; it stands at %1 in the same directory")
                .arg(QFile::decodeName(from));
        case Exchange::Unsupported:
            break;
        }
    }
    return ::renameat(dir, from, dir, name) == 0 ? QString() : qt_error_string(errno);
}

// Puts the new file in place: over the entry where replace is true (only
// where it is the file read, when read is given), else only where there is
// none (changed where one appeared).
QString CheckedSaveFile::publish(bool replace, const std::optional<FileIdentity>& read, bool& changed)
{
    const int dir = m_entry.directory.get();
    const char* name = m_entry.name.constData();
    if (!m_tempName.isEmpty()) {
        if (!replace) {
            if (renameWithoutReplacing(dir, m_tempName.constData(), dir, name) != 0) {
                changed = errno == EEXIST;
                return qt_error_string(errno);
            }
            m_tempName.clear();
            return QString();
        }
        bool kept = false;
        const QString failure = replaceBy(m_tempName.constData(), read, changed, kept);
        if (kept || (failure.isEmpty() && !changed))
            m_tempName.clear();
        return failure;
    }
    const QByteArray self = descriptorPath(handle());
    if (!replace) {
        if (::linkat(AT_FDCWD, self.constData(), dir, name, AT_SYMLINK_FOLLOW) == 0)
            return QString();
        changed = errno == EEXIST;
        return qt_error_string(errno);
    }
    for (;;) {
        const QByteArray linked = temporaryName();
        if (::linkat(AT_FDCWD, self.constData(), dir, linked.constData(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            return qt_error_string(errno);
        }
        bool kept = false;
        const QString failure = replaceBy(linked.constData(), read, changed, kept);
        if (!kept && (!failure.isEmpty() || changed))
            ::unlinkat(dir, linked.constData(), 0);
        return failure;
    }
}

QString CheckedSaveFile::commit(
    const std::optional<std::optional<FileIdentity>>& expected, const std::function<bool()>& unchanged, bool& changed)
{
    changed = false;
    // Only QSaveFile's own commit, through get(), opens by the slot; the
    // comparison below may need the descriptor.
    m_slot = FileDescriptor();
    QString failure = readyToCommit();
    if (failure.isEmpty() && expected && !isExpected(*expected))
        changed = true;
    if (failure.isEmpty() && !changed && expected && unchanged && !unchanged()) {
        const int shortage = descriptorShortage();
        if (shortage != 0)
            failure = qt_error_string(shortage);
        else
            changed = true;
    }
    if (failure.isEmpty() && !changed)
        failure = publish(!expected || *expected, expected ? *expected : std::nullopt, changed);
    if (!failure.isEmpty() || changed) {
        discard();
        return failure;
    }
    closeOwn();
    return syncDirectory();
}

// A rename is durable only once its directory is synced: where that fails,
// the new content is in place but may be gone after a crash, and the save
// must not be reported as done.
QString CheckedSaveFile::syncDirectory() const
{
    const FileDescriptor dir(::openat(m_entry.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.isValid() && (::fsync(dir.get()) == 0 || cannotSync(errno)))
        return QString();
    return QStringLiteral(
        "the new content was renamed into place, but the directory could not be synced: %1; it may be lost after a crash")
        .arg(qt_error_string(errno));
}

} // namespace BindleManager
