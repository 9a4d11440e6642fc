#include "tools.h"
#include "tools_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtCore/QStringBuilder>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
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

// A QSaveFile that remembers the first write that fell short or failed.
// QFileDevice clears its error at the start of every write, a short count
// from the file engine sets none, and commit() ignores a failed flush, so
// without this a full disk commits a truncated file.
class CheckedSaveFile final : public QSaveFile
{
public:
    using QSaveFile::QSaveFile;

    const QString& writeFailure() const { return m_writeFailure; }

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
    QString m_writeFailure;
};

// Makes the rename of a commit durable. Best effort, as QSaveFile treats its
// own sync: the commit has happened whatever this reports.
void syncDirectoryOf(const QString& filePath)
{
    // QSaveFile follows symlinks, so the rename happened beside the link's target.
    QString resolved = QFileInfo(filePath).canonicalFilePath();
    if (resolved.isEmpty())
        resolved = filePath;
    const QByteArray dir = QFile::encodeName(QFileInfo(resolved).absolutePath());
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

    QString failure = static_cast<const CheckedSaveFile&>(*file).writeFailure();
    if (failure.isEmpty()) {
        errno = 0;
        if (!file->flush())
            failure = failureText(*file, errno);
    }
    if (failure.isEmpty() && file->error() != QFileDevice::NoError)
        failure = file->errorString();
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
    syncDirectoryOf(file->fileName());
}

SaveFile SaveFile::open(const QString& filePath)
{
    SaveFile saveFile(filePath);
    if (!saveFile.m_saveFile->open(QIODevice::WriteOnly)) {
        throw std::runtime_error("Failed to create temporary save file '" + filePath.toStdString()
            + "': " + saveFile.m_saveFile->errorString().toStdString());
    }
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

QByteArray readFile(const QString& filename, bool mustExist)
{
    QFile file(filename);
    if (!file.exists()) {
        if (mustExist)
            throw std::runtime_error("File '" + filename.toStdString() + "' doesn't exist");
        return QByteArray();
    }
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            "Unable to read file at " + filename.toStdString() + ": " + file.errorString().toStdString());
    return file.readAll();
}

QByteArray readFileRetryingStale(const QString& filename, bool mustExist, int attempts)
{
    const std::string stale = ": " + qt_error_string(ESTALE).toStdString();
    for (int attempt = 1;; ++attempt) {
        try {
            return readFile(filename, mustExist);
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            const bool isStale = message.size() > stale.size()
                && message.compare(message.size() - stale.size(), stale.size(), stale) == 0;
            if (!isStale || attempt >= attempts)
                throw;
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
