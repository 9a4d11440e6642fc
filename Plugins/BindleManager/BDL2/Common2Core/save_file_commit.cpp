#include "save_file_p.h"

#include <cerrno>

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

// Puts the new file in place: over the entry where replace is true, else
// only where there is none (changed where one appeared).
QString CheckedSaveFile::publish(bool replace, bool& changed)
{
    const int dir = m_entry.directory.get();
    const char* name = m_entry.name.constData();
    if (!m_tempName.isEmpty()) {
        const int result = replace ? ::renameat(dir, m_tempName.constData(), dir, name)
                                   : renameWithoutReplacing(dir, m_tempName.constData(), dir, name);
        if (result != 0) {
            changed = errno == EEXIST;
            return qt_error_string(errno);
        }
        m_tempName.clear();
        return QString();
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
        if (::renameat(dir, linked.constData(), dir, name) == 0)
            return QString();
        const QString failure = qt_error_string(errno);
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
        failure = publish(!expected || *expected, changed);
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
