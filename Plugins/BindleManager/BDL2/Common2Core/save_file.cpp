#include "save_file_p.h"

#include <QtCore/QFile>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>

namespace BindleManager {

// SaveFile's internals, for the units of the library that save.
struct SaveFileAccess
{
    static SaveFile make(const QString& filePath) { return SaveFile(filePath); }
    static QSaveFile* file(SaveFile& saveFile) { return saveFile.m_saveFile.get(); }
    static std::unique_ptr<QSaveFile> take(SaveFile& saveFile) { return std::move(saveFile.m_saveFile); }
};

[[noreturn]] void throwOpenFailure(const QString& filePath, const QString& reason)
{
    throw FileSaveError(
        "Failed to create temporary save file '" + filePath.toStdString() + "': " + reason.toStdString());
}

namespace {

std::string commitMessage(const QString& filePath, const QString& reason)
{
    return "Commit on temporary save file '" + filePath.toStdString() + "' failed: " + reason.toStdString();
}

// Resolutions of a name that keeps turning into a link before a save gives up.
constexpr int linkAttempts = 20;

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
