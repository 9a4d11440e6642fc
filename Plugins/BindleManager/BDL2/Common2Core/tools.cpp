#include "tools.h"
#include "tools_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtCore/QStringBuilder>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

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
    throw std::runtime_error(
        "Failed to create temporary save file '" + filePath.toStdString() + "': " + reason.toStdString());
}

// What a path leads to when it is neither a regular file nor a directory.
std::string kindOf(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return "FIFO";
    case S_IFSOCK:
        return "socket";
    case S_IFCHR:
        return "character device";
    case S_IFBLK:
        return "block device";
    default:
        return "unknown file type";
    }
}

QString notRegular(mode_t mode)
{
    return QString::fromStdString("not a regular file (" + kindOf(mode) + ")");
}

// The kernel's limit on links followed in one path lookup.
constexpr int maxSymlinks = 40;

// The file that open(filePath, O_CREAT) would write to: an existing file by
// its real path, a new one (or the missing end of a chain of links) in the
// real directory it would be created in. Links are followed as the kernel
// follows them, so ".." after a link leaves the link's target, not the text
// before it; QSaveFile would clean the text instead and write elsewhere.
QByteArray kernelTarget(const QString& filePath)
{
    QByteArray path = QFile::encodeName(filePath);
    // No file has no name; QSaveFile says so in its own words.
    if (path.isEmpty())
        return path;
    for (int links = 0;; ++links) {
        if (char* real = ::realpath(path.constData(), nullptr)) {
            const QByteArray resolved(real);
            std::free(real);
            return resolved;
        }
        if (errno != ENOENT)
            throwOpenFailure(filePath, qt_error_string(errno));
        const qsizetype slash = path.lastIndexOf('/');
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.constData(), target, sizeof target);
        if (length < 0) {
            if (errno != EINVAL && errno != ENOENT)
                throwOpenFailure(filePath, qt_error_string(errno));
            // Nothing there yet: the new file goes into the real directory.
            const QByteArray dir = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
            char* real = ::realpath(dir.constData(), nullptr);
            if (!real)
                throwOpenFailure(filePath, qt_error_string(errno));
            QByteArray resolved(real);
            std::free(real);
            if (!resolved.endsWith('/'))
                resolved += '/';
            return resolved + path.mid(slash + 1);
        }
        if (length == qsizetype(sizeof target))
            throwOpenFailure(filePath, qt_error_string(ENAMETOOLONG));
        if (links == maxSymlinks)
            throwOpenFailure(filePath, qt_error_string(ELOOP));
        // A dangling link: follow it to where the file would be created.
        const QByteArray next(target, length);
        path = next.startsWith('/') || slash < 0 ? next : path.left(slash + 1) + next;
    }
}

// A QSaveFile for the file that a read of the caller's path gets, named by
// the caller's path, that keeps the replaced file's owner and mode and
// remembers the first write that fell short or failed. QFileDevice clears its
// error at the start of every write, a short count from the file engine sets
// none, and commit() ignores a failed flush, so without this a full disk
// commits a truncated file.
class CheckedSaveFile final : public QSaveFile
{
public:
    explicit CheckedSaveFile(const QString& filePath)
        : QSaveFile(filePath)
        , m_filePath(filePath)
    {
    }

    // The path as the caller passed it, for every message.
    QString fileName() const override { return m_filePath; }
    // The file that the commit replaces or creates; free of links.
    QString targetPath() const { return QSaveFile::fileName(); }
    const QString& writeFailure() const { return m_writeFailure; }

    // Throws the open failure. Only regular files are replaced: a FIFO,
    // device or socket would become a regular file, and a directory is
    // refused by QSaveFile in its own words.
    void openForWriting()
    {
        const QByteArray target = kernelTarget(m_filePath);
        struct stat status;
        if (::stat(target.constData(), &status) == 0) {
            if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
                throwOpenFailure(m_filePath, notRegular(status.st_mode));
            m_replaced = S_ISREG(status.st_mode);
            m_replacedStatus = status;
        } else if (errno != ENOENT) {
            throwOpenFailure(m_filePath, qt_error_string(errno));
        }
        setFileName(QFile::decodeName(target));
        if (!open(QIODevice::WriteOnly)) {
            QString reason = errorString();
            // Qt names the file it was given; the caller knows it by another name.
            if (targetPath() != m_filePath)
                reason.replace(targetPath(), m_filePath);
            throwOpenFailure(m_filePath, reason);
        }
    }

    // Gives the new file the owner, group and mode of the file it replaces, as
    // far as the system lets this process: root keeps both, another user the
    // group where it belongs to it; what the system refuses (EPERM, or an id
    // with no meaning here) stays the saver's. Empty on success, else the reason.
    QString keepOwnership()
    {
        if (!m_replaced)
            return QString();
        const int fd = handle();
        if (::fchown(fd, m_replacedStatus.st_uid, m_replacedStatus.st_gid) != 0) {
            if (errno != EPERM && errno != EINVAL)
                return qt_error_string(errno);
            if (::fchown(fd, uid_t(-1), m_replacedStatus.st_gid) != 0 && errno != EPERM && errno != EINVAL)
                return qt_error_string(errno);
        }
        // After chown, which clears the set-id bits; Qt copied only the permission bits.
        if (::fchmod(fd, m_replacedStatus.st_mode & 07777) != 0)
            return qt_error_string(errno);
        return QString();
    }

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
    const QString m_filePath;
    bool m_replaced = false;
    struct stat m_replacedStatus = {};
    QString m_writeFailure;
};

// Makes the rename of a commit durable. Best effort, as QSaveFile treats its
// own sync: the commit has happened whatever this reports.
void syncDirectoryOf(const QString& targetPath)
{
    const QByteArray dir = QFile::encodeName(QFileInfo(targetPath).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

std::string commitMessage(const QSaveFile& file, const QString& reason)
{
    return "Commit on temporary save file '" + file.fileName().toStdString() + "' failed: " + reason.toStdString();
}

// A read that failed, with the system's error where there is one: the
// retrying reader tells a stale handle by it. Hosts get a std::runtime_error.
struct ReadFailure
{
    std::string message;
    int systemError;
};

[[noreturn]] void throwReadFailure(const QString& filename, const QString& reason, int systemError = 0)
{
    throw ReadFailure{"Unable to read file at " + filename.toStdString() + ": " + reason.toStdString(), systemError};
}

[[noreturn]] void throwReadFailure(const QString& filename, int systemError)
{
    throwReadFailure(filename, qt_error_string(systemError), systemError);
}

void refuseUnlessRegular(const QString& filename, mode_t mode)
{
    if (S_ISDIR(mode))
        throwReadFailure(filename, QCoreApplication::translate("QIODevice", "file to open is a directory"));
    if (!S_ISREG(mode))
        throwReadFailure(filename, notRegular(mode));
}

// Owns one file descriptor.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }

private:
    const int m_fd;
};

// One read(2), resumed after a signal; a failure throws, for a read that
// fails part way must never look like the end of the file.
qsizetype readSome(const FileDescriptor& fd, char* buffer, qsizetype size, const QString& filename)
{
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, size_t(size));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            throwReadFailure(filename, errno);
    }
}

// Script ids and topic file names name one entry of a directory; anything
// else would reach outside the bindle.
void requireSingleComponent(const QString& component, const char* what)
{
    if (component.contains(QDir::separator()) || component == QLatin1String(".") || component == QLatin1String("..")) {
        throw std::runtime_error(
            std::string(what) + " '" + component.toStdString() + "' is not a single path component");
    }
}

} // namespace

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
    // Deleted on every way out; deleting an uncommitted QSaveFile discards
    // its temporary file.
    const std::unique_ptr<QSaveFile> file = std::move(m_saveFile);
    if (!file || !file->isOpen())
        return;
    // Unwinding: the content may be half written, and a second exception
    // would end the program.
    if (std::uncaught_exceptions() > m_uncaughtExceptions)
        return;

    CheckedSaveFile& checked = static_cast<CheckedSaveFile&>(*file);
    QString failure = checked.writeFailure();
    if (failure.isEmpty()) {
        errno = 0;
        if (!file->flush())
            failure = failureText(*file, errno);
    }
    if (failure.isEmpty() && file->error() != QFileDevice::NoError)
        failure = file->errorString();
    if (failure.isEmpty())
        failure = checked.keepOwnership();
    // commit() syncs too but ignores the result; a failed sync is a failed write.
    if (failure.isEmpty() && ::fdatasync(file->handle()) != 0 && errno != EINVAL && errno != EROFS)
        failure = qt_error_string(errno);
    if (!failure.isEmpty()) {
        // Qt's own text reads "Unknown error" after this, hence the copy above.
        file->cancelWriting();
        throw std::runtime_error(commitMessage(*file, failure));
    }

    if (!file->commit())
        throw std::runtime_error(commitMessage(*file, file->errorString()));
    syncDirectoryOf(checked.targetPath());
}

SaveFile SaveFile::open(const QString& filePath)
{
    SaveFile saveFile(filePath);
    static_cast<CheckedSaveFile&>(*saveFile.m_saveFile).openForWriting();
    return saveFile;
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

namespace {

QByteArray readWhole(const QString& filename, bool mustExist)
{
    // QFile::exists() holds for a dangling link too (the static one does
    // not), which is then an open failure, not a missing file.
    if (!QFile(filename).exists()) {
        if (mustExist)
            throw std::runtime_error("File '" + filename.toStdString() + "' doesn't exist");
        return QByteArray();
    }
    // Something that is no regular file is refused before it is opened:
    // opening a device can have effects of its own, a socket cannot be
    // opened at all. The status of what was opened is checked again, and the
    // open does not block, so a FIFO put in place in between cannot hang it.
    const QByteArray path = QFile::encodeName(filename);
    struct stat status;
    if (::stat(path.constData(), &status) == 0)
        refuseUnlessRegular(filename, status.st_mode);
    const FileDescriptor fd(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        throwReadFailure(filename, errno);
    if (::fstat(fd.get(), &status) != 0)
        throwReadFailure(filename, errno);
    refuseUnlessRegular(filename, status.st_mode);

    // The size is only a hint: the file may change while it is read.
    QByteArray data(qsizetype(status.st_size), Qt::Uninitialized);
    qsizetype filled = 0;
    for (;;) {
        if (filled < data.size()) {
            const qsizetype n = readSome(fd, data.data() + filled, data.size() - filled, filename);
            if (n == 0)
                break;
            filled += n;
        } else {
            // Full: whether the file ended or grew, without doubling the buffer to find out.
            char more[16 * 1024];
            const qsizetype n = readSome(fd, more, qsizetype(sizeof more), filename);
            if (n == 0)
                break;
            data.append(more, n);
            filled = data.size();
        }
    }
    data.truncate(filled);
    return data;
}

} // namespace

QByteArray readFile(const QString& filename, bool mustExist)
{
    return readFileRetryingStale(filename, mustExist, 1);
}

QByteArray readFileRetryingStale(const QString& filename, bool mustExist, int attempts)
{
    for (int attempt = 1;; ++attempt) {
        try {
            return readWhole(filename, mustExist);
        } catch (const ReadFailure& failure) {
            if (failure.systemError != ESTALE || attempt >= attempts)
                throw std::runtime_error(failure.message);
        }
        // The client drops its cached handle on the failure; the next open
        // looks the name up afresh.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    }
}

void openFile(QFile& file, bool readOnly, bool existingOnly)
{
    const char* const access = readOnly ? "reading" : "r/w";
    if (existingOnly && !file.exists()) {
        throw std::runtime_error(
            "Unable to open file '" + file.fileName().toStdString() + "' for " + access + ": <file does not exist!>");
    }
    if (!file.open(readOnly ? QIODevice::ReadOnly : QIODevice::ReadWrite)) {
        throw std::runtime_error("Unable to open file '" + file.fileName().toStdString() + "' for " + access + ": "
            + file.errorString().toStdString());
    }
}

QString localBdlDir()
{
    return QDir::homePath() % QDir::separator() % QLatin1String("BDL2");
}

QString serverBdlDir()
{
    return QDir::homePath() % QDir::separator() % QLatin1String("BDL2-Uploads");
}

QString bdlOverviewLocation()
{
    return QStringLiteral("/shd/WQZ/WS/share/Tarn/BDL-overview");
}

QString scriptsLocation(const QString& root)
{
    return root % QDir::separator() % QLatin1String("scripts");
}

QString scriptsJsLocation(const QString& root)
{
    return scriptsLocation(root) % QDir::separator() % QLatin1String("scripts.js");
}

QString scriptLocation(const QString& root, const QString& scriptId)
{
    requireSingleComponent(scriptId, "script id");
    return scriptsLocation(root) % QDir::separator() % scriptId;
}

QString scriptHtmlLocation(const QString& root, const QString& scriptId)
{
    return scriptLocation(root, scriptId) % QDir::separator() % QLatin1String("index.html");
}

QString scriptArchiveLocation(const QString& root, const QString& scriptId)
{
    return scriptLocation(root, scriptId) % QLatin1String(".tar.bz2");
}

QString topicsLocation(const QString& root, const QString& scriptId)
{
    return scriptLocation(root, scriptId) % QDir::separator() % QLatin1String("topics");
}

QString topicsJsLocation(const QString& root, const QString& scriptId)
{
    return topicsLocation(root, scriptId) % QDir::separator() % QLatin1String("topics.js");
}

QString topicLocation(const QString& root, const QString& scriptId, const QString& topicFilename)
{
    requireSingleComponent(topicFilename, "topic file name");
    return topicsLocation(root, scriptId) % QDir::separator() % topicFilename;
}

} // namespace BindleManager
