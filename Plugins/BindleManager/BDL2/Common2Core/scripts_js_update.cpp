#include "scripts_js_update.h"
#include "scripts_js_update_p.h"

#include "change_intents_p.h"
#include "document_content_p.h"
#include "script_files_p.h"
#include "scripts_js_lock_p.h"
#include "tools_p.h"
#include "utf8_check_p.h"

#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QSet>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace BindleManager {

namespace {

// Loads and applies of one update before it gives up on a file that keeps
// changing under it.
constexpr int updateAttempts = 5;
// Reads of a file that was replaced under them: about 1.5 s in all.
constexpr int staleReadAttempts = 10;

const QByteArray indexName = QByteArrayLiteral("scripts.js");

} // namespace

// ScriptsJsParser's friend: builds an index from bytes already read, and
// saves one only where the file is still the one read and still holds them.
class ScriptsJsUpdate
{
public:
    static ScriptsJsParser load(const QString& root, const QByteArray& content, bool mustExist)
    {
        return ScriptsJsParser(root, content, mustExist);
    }

    // The lock of the bindle whose scripts directory is open as dir.
    static ScriptsJsLock lock(const FileDescriptor& dir, const QString& root, std::chrono::milliseconds timeout)
    {
        return ScriptsJsLock(dir.get(), root, timeout);
    }

    // The script files of the scripts directory open as dir.
    static ScriptFiles files(const FileDescriptor& dir, const QString& root)
    {
        return ScriptFiles(std::make_unique<ScriptFiles::Private>(dir, root));
    }

    static ScriptFiles::Private& internals(ScriptFiles& files) { return *files.d; }

    // Loads, changes and saves the index below dir under lock, until a save
    // finds the file as it was loaded; the file last loaded is kept in
    // loadedOut, where it is given.
    static void update(const FileDescriptor& dir, const ScriptsJsLock& lock, const QString& root, bool mustExist,
        const std::function<void(ScriptsJsParser& index)>& change, FileContent* loadedOut = nullptr);

    // entry is where the index goes; loaded the file read (no identity:
    // there was none, and none may appear meanwhile).
    static bool saveUnlessChanged(
        ScriptsJsParser& index, DirectoryEntry entry, const FileContent& loaded, const ScriptsJsLock& lock)
    {
        // Looked up by its name again: what stands there right before the commit.
        const DirectoryEntry compared{entry.directory.duplicate(), entry.name, entry.throughLink, FileDescriptor()};
        std::optional<SaveFile> saveFile;
        try {
            saveFile.emplace(openSaveFileAt(std::move(entry), index.m_filePath));
        } catch (const LinkAppeared&) {
            return false;
        }
        index.holdAndWrite(*saveFile);
        // The mark that the check below sets ends with the commit, done or not.
        const auto commitEnded = qScopeGuard([&lock] { lock.endCommit(); });
        // Last, so that the window in which a writer that does not lock can
        // still be overwritten is as short as the commit itself. A missing
        // file reads as empty, as an empty index was loaded then.
        // A file that cannot be read again (a link put in its place, for
        // one) has changed too; the next attempt reports what it is.
        return commitIfUnchanged(*saveFile, loaded.identity, [&] {
            bool unchanged;
            try {
                unchanged = readEntry(compared, index.m_filePath, false, maxJsDocumentSize()).data == loaded.data;
            } catch (const FileReadFailure& failure) {
                // Out of descriptors is no change of the index: said as it is.
                if (failure.systemError() == EMFILE || failure.systemError() == ENFILE)
                    throw;
                unchanged = false;
            } catch (const std::runtime_error&) {
                unchanged = false;
            }
            // A holder whose lock was taken from it commits nothing.
            lock.verifyHeld();
            return unchanged;
        });
    }
};

namespace {

// Whether id is storable without asking ScriptFiles::whyNotStorable, which
// composes a path: most ids are plainly one path component of a few bytes.
bool plainlyStorable(const QString& id, long nameMax)
{
    static const QString archiveSuffix = QStringLiteral(".tar.bz2");
    return !id.isEmpty() && id != QLatin1String(".") && id != QLatin1String("..") && !id.contains(QLatin1Char('/'))
        && !id.endsWith(archiveSuffix) && id.size() * 3 + archiveSuffix.size() <= nameMax;
}

// The ids of records that may not be storable, before a change.
QSet<QString> doubtfulIds(const QMap<QString, ExportedScriptInformation>& records, long nameMax)
{
    QSet<QString> doubtful;
    for (auto id = records.keyBegin(); id != records.keyEnd(); ++id) {
        if (!plainlyStorable(*id, nameMax))
            doubtful.insert(*id);
    }
    return doubtful;
}

// Refuses a record that the change added under an id that could never be
// stored; those already in the index stay, so that they can be removed.
void requireStorable(const ScriptFiles& files, long nameMax, const QSet<QString>& doubtfulBefore,
    const QMap<QString, ExportedScriptInformation>& after)
{
    for (auto id = after.keyBegin(); id != after.keyEnd(); ++id) {
        if (plainlyStorable(*id, nameMax) || doubtfulBefore.contains(*id))
            continue;
        const QString why = files.whyNotStorable(*id);
        if (!why.isEmpty())
            throw std::runtime_error("cannot save the record of script '" + id->toStdString() + "': "
                + why.toStdString() + "; nothing was saved");
    }
}

DirectoryEntry indexEntry(const FileDescriptor& dir, const QString& root, bool followLinks)
{
    if (!followLinks)
        return DirectoryEntry{dir.duplicate(), indexName, false, FileDescriptor()};
    try {
        return resolveEntryAt(dir, QFile::encodeName(scriptsLocation(root)), indexName);
    } catch (const PathFailure& failure) {
        throw FileSaveError("Failed to create temporary save file '" + scriptsJsLocation(root).toStdString()
            + "': " + failure.reason.toStdString());
    }
}

} // namespace

void ScriptsJsUpdate::update(const FileDescriptor& dir, const ScriptsJsLock& lock, const QString& root,
    bool mustExist, const std::function<void(ScriptsJsParser& index)>& change, FileContent* loadedOut)
{
    const QString path = scriptsJsLocation(root);
    ScriptFiles storable = files(dir, root);
    const long nameMax = internals(storable).nameMax;
    for (int attempt = 1; attempt <= updateAttempts; ++attempt) {
        const FileContent loaded = readEntryRetryingStale(
            dir, scriptsLocation(root), indexName, path, mustExist, staleReadAttempts, maxJsDocumentSize());
        requireValidUtf8(path, loaded.data);
        if (loadedOut)
            *loadedOut = loaded;
        ScriptsJsParser index = load(root, loaded.data, mustExist);
        const QSet<QString> doubtful = doubtfulIds(index.getExportedScriptInformations(), nameMax);
        change(index);
        requireStorable(storable, nameMax, doubtful, index.getExportedScriptInformations());
        if (saveUnlessChanged(index, indexEntry(dir, root, true), loaded, lock))
            return;
    }
    throw std::runtime_error("Scripts index '" + path.toStdString() + "' changed during each of "
        + std::to_string(updateAttempts) + " attempts to update it; a writer that does not take the lock '"
        + lock.fileName().toStdString() + "' keeps replacing it");
}

void updateScriptsJs(const QString& root, bool mustExist, const std::function<void(ScriptsJsParser& index)>& change,
    std::chrono::milliseconds timeout)
{
    // Resolved once: the lock, the loads, the comparisons and the saves all
    // work below this descriptor.
    const FileDescriptor dir = openScriptsDirectory(root);
    const ScriptsJsLock lock = ScriptsJsUpdate::lock(dir, root, timeout);
    ScriptsJsUpdate::update(dir, lock, root, mustExist, change);
}

namespace {

// The message of the exception in flight, whatever its type.
std::string messageOf(const std::exception_ptr& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const QString& text) {
        return text.toStdString();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

ScriptFilesChanged updateScriptsJsAndFiles(const QString& root, bool mustExist,
    const std::function<void(ScriptsJsParser& index, ScriptFiles& files)>& change, std::chrono::milliseconds timeout)
{
    const FileDescriptor dir = openScriptsDirectory(root);
    const ScriptsJsLock lock = ScriptsJsUpdate::lock(dir, root, timeout);
    ScriptFiles files = ScriptsJsUpdate::files(dir, root);
    auto& state = ScriptsJsUpdate::internals(files);
    state.removalsWait = true;
    // The record of the change: written before its first step, removed once
    // the index is saved and the files are where it names them, and left
    // where they are not, for check --fix to complete or undo the change.
    FileContent loaded;
    ChangeIntentFile intent(dir.get(), root);
    intent.setIndexBefore(&loaded);
    state.intent = &intent;
    try {
        ScriptsJsUpdate::update(
            dir, lock, root, mustExist,
            [&](ScriptsJsParser& index) {
                // A change made again on a fresh index starts from the files as
                // they were.
                files.moveBack();
                state.waitingRemovals.clear();
                intent.reset();
                change(index, files);
                if (!state.waitingRemovals.isEmpty())
                    intent.recordRemovals(state.waitingRemovals);
            },
            &loaded);
    } catch (...) {
        const std::exception_ptr thrown = std::current_exception();
        state.intent = nullptr;
        try {
            files.moveBack();
        } catch (const ScriptFilesError& undone) {
            throw ScriptFilesError(messageOf(thrown) + "; nothing was saved, but " + undone.what(), false);
        }
        intent.remove();
        throw;
    }
    state.intent = nullptr;
    state.removalsWait = false;
    ScriptFilesChanged changed{state.done, QStringList()};
    for (const QString& scriptId : std::as_const(state.waitingRemovals)) {
        try {
            changed.removed += files.remove(scriptId);
        } catch (const ScriptFilesError& e) {
            throw ScriptFilesError(e.what(), true);
        }
    }
    intent.remove();
    return changed;
}

void createScriptsJs(const QString& root, std::chrono::milliseconds timeout)
{
    createScriptsJs(root, std::function<void()>(), timeout);
}

void createScriptsJs(const QString& root, const std::function<void()>& locked, std::chrono::milliseconds timeout)
{
    FileDescriptor dir;
    try {
        dir = makeDirectory(QFile::encodeName(scriptsLocation(root)));
    } catch (const PathFailure& failure) {
        throw std::runtime_error("cannot create the directory '" + scriptsLocation(root).toStdString()
            + "': " + failure.reason.toStdString());
    }
    const ScriptsJsLock lock = ScriptsJsUpdate::lock(dir, root, timeout);
    if (locked)
        locked();
    const QString path = scriptsJsLocation(root);
    const std::runtime_error exists("'" + path.toStdString() + "' already exists");
    struct stat status;
    if (::fstatat(dir.get(), indexName.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        throw exists;
    if (errno != ENOENT) {
        throw FileSaveError("Failed to create temporary save file '" + path.toStdString()
            + "': " + qt_error_string(errno).toStdString());
    }
    ScriptsJsParser index = ScriptsJsUpdate::load(root, QByteArray(), false);
    // Not even a link of the index's name that appears meanwhile is followed.
    if (!ScriptsJsUpdate::saveUnlessChanged(index, indexEntry(dir, root, false), FileContent(), lock))
        throw exists;
}

ScriptsJsParser scriptsJsOfContent(const QString& root, const QByteArray& content, bool mustExist)
{
    return ScriptsJsUpdate::load(root, content, mustExist);
}

ScriptsJsParser readScriptsJs(const QString& root, bool mustExist)
{
    QByteArray content;
    return readScriptsJs(root, mustExist, content);
}

ScriptsJsParser readScriptsJs(const QString& root, bool mustExist, QByteArray& content)
{
    content = readFileRetryingStale(scriptsJsLocation(root), mustExist, staleReadAttempts, maxJsDocumentSize());
    return scriptsJsOfContent(root, content, mustExist);
}

} // namespace BindleManager
