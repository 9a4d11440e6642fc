#include "tools.h"
#include "tools_p.h"

#include "file_permissions.h"

#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSaveFile>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

// SaveFile's internals, for the units of the library that save.
struct SaveFileAccess
{
    static SaveFile make(const QString& filePath) { return SaveFile(filePath); }
    static QSaveFile* file(SaveFile& saveFile) { return saveFile.m_saveFile.get(); }
    static std::unique_ptr<QSaveFile> take(SaveFile& saveFile) { return std::move(saveFile.m_saveFile); }
};

namespace {

// The reason a write or flush failed: the system's where the call that
// stopped it left one, else Qt's. A write that falls short part way sets no
// error text of Qt's, and a flush then reports it as "Unknown error".
QString failureText(const QFileDevice& file, int systemError)
{
    if (systemError != 0)
        return qt_error_string(systemError);
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    return QStringLiteral("short write");
}

[[noreturn]] void throwOpenFailure(const QString& filePath, const QString& reason)
{
    throw FileSaveError(
        "Failed to create temporary save file '" + filePath.toStdString() + "': " + reason.toStdString());
}

std::string commitMessage(const QString& filePath, const QString& reason)
{
    return "Commit on temporary save file '" + filePath.toStdString() + "' failed: " + reason.toStdString();
}

// Resolutions of a name that keeps turning into a link before a save gives up.
constexpr int linkAttempts = 20;

// prefix, then length random letters and digits.
QByteArray randomName(const QByteArray& prefix, int length)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name = prefix;
    for (int i = 0; i < length; ++i)
        name += letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
    return name;
}

// Every name the library gives a save's temporary file in the target's
// directory: a form no person picks, so that a repair may remove exactly
// these and never a person's "scripts.js.backup".
QByteArray temporaryName()
{
    return randomName(QByteArrayLiteral(".bdl2-temp-"), 12);
}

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

// A QSaveFile for one entry of a directory held open, named by the caller's
// path, that never follows a name into another directory and remembers the
// first write that fell short or failed. QFileDevice clears its error at the
// start of every write, a short count from the file engine sets none, and
// commit() ignores a failed flush, so without this a full disk commits a
// truncated file.
//
// QSaveFile resolves its target by name when it opens, following links. It
// opens by a path through "/proc/self/fd/<slot>", the slot a descriptor of
// the target's directory, so that its own commit through get() replaces the
// entry in that very directory. Where others may write the directory, it
// opens in a private directory beside it first, where no name of another
// user can be, and the slot is pointed at the target's directory after.
//
// QSaveFile's named file (where the file system has no unnamed ones) takes
// the library's temporary name as soon as it is open. A commit through get()
// is QSaveFile's own, which renames the file by the name it gave it: right
// before, as that commit closes the file, it gets that name back.
class CheckedSaveFile final : public QSaveFile
{
public:
    explicit CheckedSaveFile(const QString& filePath)
        : m_filePath(filePath)
    {
        connect(this, &QIODevice::aboutToClose, this, [this] {
            if (!m_closingOwn)
                restoreQtName();
        });
    }
    ~CheckedSaveFile() override { discard(); }

    // The path as the caller passed it, for every message.
    QString fileName() const override { return m_filePath; }

    // Throws the open failure.
    void openAt(DirectoryEntry entry);
    // Commits unless a write failed or the target is not what expected says
    // (with one, and then where unchanged() agrees too). Empty on success,
    // else the reason; changed tells a target found changed.
    QString commit(const std::optional<std::optional<FileIdentity>>& expected, const std::function<bool()>& unchanged,
        bool& changed);
    // Closes without committing; the temporary file goes.
    void discard();

protected:
    qint64 writeData(const char* data, qint64 len) override
    {
        errno = 0;
        const qint64 written = QSaveFile::writeData(data, len);
        if (written != len && m_writeFailure.isEmpty())
            m_writeFailure = failureText(*this, errno);
        return written;
    }

private:
    void inspectTarget();
    void openThroughSlot();
    void keepReplacedPermissions();
    void takeTemporaryName(const FileDescriptor& openedIn, bool inTargetDirectory);
    void restoreQtName();
    void closeOwn();
    void openInPlace();
    void openPrivately();
    QString readyToCommit();
    bool isExpected(const std::optional<FileIdentity>& expected) const;
    int descriptorShortage() const;
    QString publish(bool replace, bool& changed);
    QString syncDirectory() const;

    const QString m_filePath;
    DirectoryEntry m_entry;
    FileDescriptor m_slot;
    // The file replaced, and its status; none for a new file.
    FileDescriptor m_replaced;
    std::optional<struct stat> m_replacedStatus;
    mode_t m_keptMode = 0;
    // The QSaveFile's named file in the target's directory, by the library's
    // name and by QSaveFile's; empty for an unnamed one.
    QByteArray m_tempName;
    QByteArray m_qtTempName;
    bool m_closingOwn = false;
    QString m_writeFailure;
};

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

// The file system offers no sync of this kind: nothing could be lost to it.
bool cannotSync(int error)
{
    return error == EINVAL || error == EROFS || error == ENOTSUP;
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

CheckedSaveFile& checked(QSaveFile& file)
{
    return static_cast<CheckedSaveFile&>(file);
}

} // namespace

FileSaveError::FileSaveError(const std::string& message)
    : std::runtime_error(message)
{
}

FileSaveError::~FileSaveError() = default;

SaveFile::SaveFile(const QString& filePath)
    : m_saveFile(std::make_unique<CheckedSaveFile>(filePath))
    , m_uncaughtExceptions(std::uncaught_exceptions())
{
}

SaveFile::SaveFile(SaveFile&& other) noexcept
    : m_uncaughtExceptions(other.m_uncaughtExceptions)
{
    m_saveFile.swap(other.m_saveFile);
}

SaveFile::~SaveFile() noexcept(false)
{
    // Deleted on every way out; deleting an uncommitted file discards it.
    const std::unique_ptr<QSaveFile> file = std::move(m_saveFile);
    if (!file || !file->isOpen())
        return;
    // Unwinding: the content may be half written, and a second exception
    // would end the program.
    if (std::uncaught_exceptions() > m_uncaughtExceptions)
        return;
    bool changed = false;
    const QString failure = checked(*file).commit(std::nullopt, {}, changed);
    if (!failure.isEmpty())
        throw FileSaveError(commitMessage(file->fileName(), failure));
}

SaveFile SaveFile::open(const QString& filePath)
{
    // No file has no name; QSaveFile says so in its own words.
    if (filePath.isEmpty()) {
        QSaveFile unnamed;
        unnamed.open(QIODevice::WriteOnly);
        throwOpenFailure(filePath, unnamed.errorString());
    }
    // A name that turns into a link between its resolution and the open is
    // resolved again, and the link then judged.
    for (int attempt = 1;; ++attempt) {
        DirectoryEntry entry;
        try {
            entry = resolveEntry(QFile::encodeName(filePath));
        } catch (const PathFailure& failure) {
            throwOpenFailure(filePath, failure.reason);
        }
        try {
            return openSaveFileAt(std::move(entry), filePath);
        } catch (const LinkAppeared&) {
            if (attempt == linkAttempts)
                throwOpenFailure(filePath, qt_error_string(ELOOP));
        }
    }
}

void SaveFile::commit()
{
    if (!m_saveFile)
        throw std::logic_error("SaveFile::commit(): the SaveFile holds no file (it was moved from or committed)");
    const std::unique_ptr<QSaveFile> file = std::move(m_saveFile);
    if (!file->isOpen())
        throw std::logic_error("SaveFile::commit(): the file was committed through get()");
    bool changed = false;
    const QString failure = checked(*file).commit(std::nullopt, {}, changed);
    if (!failure.isEmpty())
        throw FileSaveError(commitMessage(file->fileName(), failure));
}

QSaveFile* SaveFile::get()
{
    return m_saveFile.get();
}

QSaveFile* SaveFile::operator->()
{
    return m_saveFile.get();
}

SaveFile openSaveFile(const QString& filePath)
{
    return SaveFile::open(filePath);
}

void writeSaveFile(const QString& filePath, const QByteArray& content)
{
    SaveFile saveFile = openSaveFile(filePath);
    saveFile->write(content);
}

SaveFile openSaveFileAt(DirectoryEntry entry, const QString& filePath)
{
    SaveFile saveFile = SaveFileAccess::make(filePath);
    checked(*SaveFileAccess::file(saveFile)).openAt(std::move(entry));
    return saveFile;
}

bool commitIfUnchanged(
    SaveFile& file, const std::optional<FileIdentity>& expected, const std::function<bool()>& unchanged)
{
    const std::unique_ptr<QSaveFile> saveFile = SaveFileAccess::take(file);
    bool changed = false;
    const QString failure = checked(*saveFile).commit(expected, unchanged, changed);
    if (changed)
        return false;
    if (!failure.isEmpty())
        throw FileSaveError(commitMessage(saveFile->fileName(), failure));
    return true;
}

} // namespace BindleManager
