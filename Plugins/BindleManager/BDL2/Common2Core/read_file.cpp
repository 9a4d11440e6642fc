#include "tools.h"
#include "tools_p.h"

#include "directory_listing_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BindleManager {

namespace {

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

// Why a file of this kind is not opened, or empty for a regular file.
QString refusalOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QCoreApplication::translate("QIODevice", "file to open is a directory");
    if (!S_ISREG(mode))
        return notRegularFile(mode);
    return QString();
}

// How long the holder of a lease has to give it up before the kernel breaks
// it; a reader that meets one waits that long.
std::chrono::milliseconds leaseBreakTime()
{
    QFile setting(QStringLiteral("/proc/sys/fs/lease-break-time"));
    bool ok = false;
    const int seconds = setting.open(QIODevice::ReadOnly) ? setting.readAll().trimmed().toInt(&ok) : 0;
    return std::chrono::seconds(ok && seconds > 0 ? seconds + 1 : 46);
}

// The descriptor of a file, or why there is none: the system's error, or
// for something other than a regular file the refusal.
struct OpenedFile
{
    FileDescriptor fd;
    int error = 0;
    QString refusal;
};

// Opens path (a regular file's, judged) with flags, never blocking. A lease
// on the file (a file server's oplock) makes such an open fail at once but
// starts its break; the open is tried again until the holder gives the lease
// up, as a blocking open would wait.
FileDescriptor openWaitingOutLeases(const QByteArray& path, int flags)
{
    const auto open = [&] {
        int fd;
        do
            fd = ::open(path.constData(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        return FileDescriptor(fd);
    };
    FileDescriptor fd = open();
    if (fd.isValid() || errno != EWOULDBLOCK)
        return fd;
    const auto deadline = std::chrono::steady_clock::now() + leaseBreakTime();
    for (auto pause = std::chrono::milliseconds(1); std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        fd = open();
        if (fd.isValid() || errno != EWOULDBLOCK)
            return fd;
    }
    errno = EWOULDBLOCK;
    return fd;
}

// Opens the entry with flags where it is a regular file. What it is, is
// judged by a descriptor of the entry itself (O_PATH, never through a link)
// before anything opens it as a file, so a FIFO or device is never opened,
// and what is opened is the file judged (through its descriptor's path).
// With O_CREAT a missing entry is created as a new file, never at the end of
// a link.
OpenedFile openEntry(const DirectoryEntry& entry, int flags, mode_t mode = 0)
{
    const int dir = entry.directory.get();
    const char* name = entry.name.constData();
    // The walk's own descriptor of the file where it holds one: judged and
    // opened without a copy.
    FileDescriptor looked;
    if (!entry.file.isValid())
        looked = FileDescriptor(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.file.isValid() && !looked.isValid() && errno == ENOENT && (flags & O_CREAT) != 0) {
        FileDescriptor created(::openat(dir, name, flags | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
        if (created.isValid() || errno != EEXIST)
            return OpenedFile{std::move(created), errno, QString()};
        looked = FileDescriptor(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    const FileDescriptor& target = entry.file.isValid() ? entry.file : looked;
    struct stat status;
    if (!target.isValid() || ::fstat(target.get(), &status) != 0)
        return OpenedFile{FileDescriptor(), errno, QString()};
    if (S_ISLNK(status.st_mode))
        return OpenedFile{FileDescriptor(), ELOOP, QString()};
    // A directory opened for writing fails as the open itself would.
    if (S_ISDIR(status.st_mode) && (flags & O_ACCMODE) != O_RDONLY)
        return OpenedFile{FileDescriptor(), EISDIR, QString()};
    const QString refusal = refusalOf(status.st_mode);
    if (!refusal.isEmpty())
        return OpenedFile{FileDescriptor(), 0, refusal};
    FileDescriptor fd = openWaitingOutLeases(descriptorPath(target.get()), flags & ~O_CREAT);
    const int error = errno;
    // The file was there a moment ago: a missing descriptor path means no /proc.
    if (!fd.isValid() && isProcMissing(error))
        return OpenedFile{FileDescriptor(), error, descriptorPathFailure(error)};
    return OpenedFile{std::move(fd), error, QString()};
}

// Reads go on as blocking reads, as every other reader's.
bool makeBlocking(const FileDescriptor& fd)
{
    const int flags = ::fcntl(fd.get(), F_GETFL);
    return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// One read(2), resumed after a signal; a failure throws, for a read that
// fails part way must never look like the end of the file.
qsizetype readSome(const FileDescriptor& fd, char* buffer, qsizetype size, const QString& filename)
{
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, size_t(size));
        if (n >= 0)
            return n;
        // Another holder of the open file may have made it non-blocking.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            struct pollfd input = {fd.get(), POLLIN, 0};
            if (::poll(&input, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        if (errno != EINTR)
            throwReadFailure(filename, errno);
    }
}

constexpr qsizetype readSlack = 64;

[[noreturn]] void throwTooLarge(const QString& filename, qint64 size, qint64 maxSize)
{
    throwReadFailure(
        filename, QStringLiteral("%1 bytes is more than a JS document can hold (at most %2 bytes)").arg(size).arg(maxSize));
}

// The whole file open at fd, at most maxSize bytes of it: a file that grows
// while it is read, or a pipe, fails once it holds more.
QByteArray readAll(const FileDescriptor& fd, qsizetype sizeHint, const QString& filename, qint64 maxSize)
{
    // The size is only a hint: the file may change while it is read. The
    // room beyond it takes the padding a JSON parser appends without
    // moving the bytes.
    QByteArray data;
    data.reserve(sizeHint + readSlack);
    data.resize(sizeHint);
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
            if (filled > maxSize)
                throwTooLarge(filename, filled, maxSize);
        }
    }
    data.truncate(filled);
    return data;
}

// A regular file opened for reading, read whole within maxSize.
FileContent readOpened(const FileDescriptor& fd, const QString& filename, qint64 maxSize)
{
    struct stat status;
    if (::fstat(fd.get(), &status) != 0)
        throwReadFailure(filename, errno);
    if (qint64(status.st_size) > maxSize)
        throwTooLarge(filename, qint64(status.st_size), maxSize);
    if (!makeBlocking(fd))
        throwReadFailure(filename, errno);
    return FileContent{readAll(fd, qsizetype(status.st_size), filename, maxSize), FileIdentity{status.st_dev, status.st_ino}};
}

// One of this process's open files, named by its descriptor. A regular file
// is opened anew through /proc, as the kernel opens such a name: read from
// its start, within maxSize, without moving the offset the descriptor shares
// with other processes. A pipe, terminal, socket or device is read through a
// second descriptor from where it stands to its end, within maxSize too
// (open already, nothing blocks on opening it). A directory is refused.
FileContent readOwnDescriptor(int descriptor, const QString& filename, qint64 maxSize)
{
    struct stat status;
    if (::fstat(descriptor, &status) != 0)
        throwReadFailure(filename, errno);
    if (S_ISDIR(status.st_mode))
        throwReadFailure(filename, refusalOf(status.st_mode));
    if (S_ISREG(status.st_mode)) {
        const FileDescriptor fd = openWaitingOutLeases(descriptorPath(descriptor), O_RDONLY);
        if (!fd.isValid()) {
            const int error = errno;
            throwReadFailure(filename, descriptorPathFailure(error), error);
        }
        return readOpened(fd, filename, maxSize);
    }
    const FileDescriptor fd(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (!fd.isValid())
        throwReadFailure(filename, errno);
    return FileContent{readAll(fd, 0, filename, maxSize), FileIdentity{status.st_dev, status.st_ino}};
}

// Whether the entry is missing is decided by the open alone: a name that is
// being replaced by a rename is never missing in between. A dangling link is
// not missing either, it fails to open.
FileContent readResolved(const DirectoryEntry& entry, const QString& filename, bool mustExist, qint64 maxSize)
{
    if (entry.ownDescriptor >= 0)
        return readOwnDescriptor(entry.ownDescriptor, filename, maxSize);
    const OpenedFile opened = openEntry(entry, O_RDONLY);
    const FileDescriptor& fd = opened.fd;
    if (!opened.refusal.isEmpty())
        throwReadFailure(filename, opened.refusal);
    if (!fd.isValid()) {
        if (opened.error != ENOENT || entry.throughLink)
            throwReadFailure(filename, opened.error);
        if (mustExist)
            throw FileReadError("File '" + filename.toStdString() + "' doesn't exist");
        return FileContent();
    }
    return readOpened(fd, filename, maxSize);
}

// Resolves and reads; a name that turns into a link between the two is
// resolved again, and the link then judged.
template<typename Resolve>
FileContent readWhole(const Resolve& resolve, const QString& filename, bool mustExist, qint64 maxSize)
{
    constexpr int attempts = 20;
    for (int attempt = 1;; ++attempt) {
        DirectoryEntry entry;
        try {
            entry = resolve();
        } catch (const PathFailure& failure) {
            const bool missing = failure.systemError == ENOENT && !failure.danglingLink;
            if (missing && !mustExist)
                return FileContent();
            if (missing)
                throw FileReadError("File '" + filename.toStdString() + "' doesn't exist");
            throwReadFailure(filename, failure.reason, failure.systemError);
        }
        try {
            return readResolved(entry, filename, mustExist, maxSize);
        } catch (const ReadFailure& failure) {
            if (failure.systemError != ELOOP || attempt == attempts)
                throw;
        }
    }
}

template<typename Read, typename Refresh>
auto retryingStale(const Read& read, int attempts, const Refresh& refresh)
{
    for (int attempt = 1;; ++attempt) {
        try {
            return read();
        } catch (const ReadFailure& failure) {
            if (failure.systemError != ESTALE || attempt >= attempts)
                throw FileReadFailure(failure.message, failure.systemError);
        }
        // The kernel of a FUSE client keeps the name's cached entry, which
        // leads to the file that another client replaced, until the entry
        // runs out (a second on GlusterFS), whatever fails through it. A
        // listing of the directory from its start tells it the names' files
        // afresh: the next open finds the new file at once.
        refresh();
        // A distributed file system may take longer to settle after another
        // client's rename: ten attempts wait about two seconds in all.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10 << (attempt - 1), 500)));
    }
}

// Lists the directory at path, or the one open as dirFd (AT_FDCWD for the
// working directory), for retryingStale.
auto listingOf(int dirFd, const QByteArray& path)
{
    return [dirFd, path] { listDirectoryAt(dirFd, path.isEmpty() ? "." : path.constData(), [](const ListedName&) {}); };
}

} // namespace

QString notRegularFile(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return QStringLiteral("not a regular file (FIFO)");
    case S_IFSOCK:
        return QStringLiteral("not a regular file (socket)");
    case S_IFCHR:
        return QStringLiteral("not a regular file (character device)");
    case S_IFBLK:
        return QStringLiteral("not a regular file (block device)");
    default:
        return QStringLiteral("not a regular file (unknown file type)");
    }
}

FileReadError::FileReadError(const std::string& message)
    : std::runtime_error(message)
{
}

FileReadError::~FileReadError() = default;

FileReadFailure::FileReadFailure(const std::string& message, int systemError)
    : FileReadError(message)
    , m_systemError(systemError)
{
}

FileReadFailure::~FileReadFailure() = default;

int FileReadFailure::systemError() const noexcept
{
    return m_systemError;
}

FileContent readEntry(const DirectoryEntry& entry, const QString& filename, bool mustExist, qint64 maxSize)
{
    try {
        return readResolved(entry, filename, mustExist, maxSize);
    } catch (const ReadFailure& failure) {
        throw FileReadFailure(failure.message, failure.systemError);
    }
}

QByteArray readJudgedFile(const FileDescriptor& file, const struct stat& status, const QString& filename, qint64 maxSize)
{
    try {
        if (!S_ISREG(status.st_mode))
            throwReadFailure(filename, refusalOf(status.st_mode));
        const FileDescriptor fd = openWaitingOutLeases(descriptorPath(file.get()), O_RDONLY);
        if (!fd.isValid()) {
            const int error = errno;
            throwReadFailure(filename, descriptorPathFailure(error), error);
        }
        // What was opened is the file judged: its status is that file's.
        if (qint64(status.st_size) > maxSize)
            throwTooLarge(filename, qint64(status.st_size), maxSize);
        if (!makeBlocking(fd))
            throwReadFailure(filename, errno);
        return readAll(fd, qsizetype(status.st_size), filename, maxSize);
    } catch (const ReadFailure& failure) {
        throw FileReadFailure(failure.message, failure.systemError);
    }
}

QByteArray readFile(const QString& filename, bool mustExist)
{
    return readFileRetryingStale(filename, mustExist, 1, unlimitedSize);
}

QByteArray readFileRetryingStale(const QString& filename, bool mustExist, int attempts, qint64 maxSize)
{
    const QByteArray path = QFile::encodeName(filename);
    const qsizetype slash = path.lastIndexOf('/');
    return retryingStale(
        [&] { return readWhole([&] { return resolveEntry(path); }, filename, mustExist, maxSize).data; }, attempts,
        listingOf(AT_FDCWD, slash < 0 ? QByteArray() : slash == 0 ? QByteArray("/") : path.left(slash)));
}

QByteArray readInputFile(const QString& filename)
{
    const QByteArray path = QFile::encodeName(filename);
    return retryingStale(
        [&] { return readWhole([&] { return resolveInputEntry(path); }, filename, true, unlimitedSize).data; }, 1,
        [] {});
}

FileContent readEntryRetryingStale(const FileDescriptor& dir, const QString& dirPath, const QByteArray& name,
    const QString& filename, bool mustExist, int attempts, qint64 maxSize)
{
    const QByteArray shownDir = QFile::encodeName(dirPath);
    return retryingStale(
        [&] { return readWhole([&] { return resolveEntryAt(dir, shownDir, name); }, filename, mustExist, maxSize); },
        attempts, listingOf(dir.get(), QByteArray()));
}

namespace {

// Opens file by its own name, which it keeps, where nobody but this
// process's user or root can change what the name leads to: the file judged
// is there, so the open creates nothing, and it must be the very file.
template<typename Failed>
void openByName(QFile& file, const FileDescriptor& judged, bool readOnly, const Failed& failed)
{
    struct stat expected;
    if (::fstat(judged.get(), &expected) != 0)
        throw failed(qt_error_string(errno));
    if (!file.open(readOnly ? QIODevice::ReadOnly : QIODevice::ReadWrite))
        throw failed(file.errorString());
    struct stat opened;
    if (::fstat(file.handle(), &opened) != 0 || opened.st_dev != expected.st_dev || opened.st_ino != expected.st_ino) {
        file.close();
        throw failed(QStringLiteral("the file was replaced while it was opened"));
    }
}

} // namespace

void openFile(QFile& file, bool readOnly, bool existingOnly)
{
    const std::string access = readOnly ? "reading" : "r/w";
    const std::string name = file.fileName().toStdString();
    const auto failed = [&](const QString& reason) {
        return std::runtime_error("Unable to open file '" + name + "' for " + access + ": " + reason.toStdString());
    };
    DirectoryEntry entry;
    try {
        entry = resolveEntry(QFile::encodeName(file.fileName()));
    } catch (const PathFailure& failure) {
        if (existingOnly && failure.systemError == ENOENT)
            throw failed(QStringLiteral("<file does not exist!>"));
        throw failed(failure.reason);
    }
    // A read-write open creates the file, but only a regular file, and
    // never at the end of a link.
    const bool create = !readOnly && !existingOnly && !entry.throughLink;
    const int flags = readOnly ? O_RDONLY : O_RDWR | (create ? O_CREAT : 0);
    OpenedFile judged = openEntry(entry, flags, 0666);
    if (!judged.refusal.isEmpty())
        throw failed(judged.refusal);
    if (!judged.fd.isValid()) {
        if (existingOnly && judged.error == ENOENT)
            throw failed(QStringLiteral("<file does not exist!>"));
        throw failed(qt_error_string(judged.error));
    }
    if (!othersMayRedirect(QFile::encodeName(file.fileName()))) {
        openByName(file, judged.fd, readOnly, failed);
        return;
    }
    if (!makeBlocking(judged.fd))
        throw failed(qt_error_string(errno));
    // Another user could make the name lead elsewhere, to a FIFO or through
    // a link, by the time the QFile opened it: it takes the descriptor
    // judged here, and Qt keeps no name for that.
    if (!file.open(
            judged.fd.get(), readOnly ? QIODevice::ReadOnly : QIODevice::ReadWrite, QFileDevice::AutoCloseHandle))
        throw failed(file.errorString());
    judged.fd.release();
}

} // namespace BindleManager
