#include "topics_js_update.h"

#include "document_content_p.h"
#include "scripts_js_lock.h"
#include "scripts_js_lock_p.h"
#include "topic.h"
#include "topics_document_p.h"
#include "tools.h"
#include "tools_p.h"
#include "utf8_check_p.h"

#include <QtCore/QFile>
#include <QtCore/QScopeGuard>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace BindleManager {

namespace {

// Loads and applies of one update before it gives up on a file that keeps
// changing under it, and reads of a file replaced under them.
constexpr int updateAttempts = 5;
constexpr int staleReadAttempts = 10;

const QByteArray topicsName = QByteArrayLiteral("topics");
const QByteArray topicsJsName = QByteArrayLiteral("topics.js");

[[noreturn]] void failAt(const QString& path, const QString& reason)
{
    throw std::runtime_error("cannot open the directory '" + path.toStdString() + "': " + reason.toStdString());
}

// The directory name in parent (shown as parentPath), reached by the link
// rule; made where missing and create is true, else missing is an error.
FileDescriptor directoryAt(const FileDescriptor& parent, const QString& parentPath, const QByteArray& name,
    const QString& path, bool create)
{
    const QByteArray shown = QFile::encodeName(parentPath);
    try {
        DirectoryEntry entry = resolveEntryAt(parent, shown, name);
        if (!entry.file.isValid() && create) {
            if (::mkdirat(entry.directory.get(), entry.name.constData(), 0777) != 0 && errno != EEXIST)
                throw std::runtime_error("cannot create the directory '" + path.toStdString()
                    + "': " + qt_error_string(errno).toStdString());
            entry = resolveEntryAt(parent, shown, name);
        }
        if (!entry.file.isValid()) {
            if (create)
                failAt(path, qt_error_string(ENOENT));
            throw std::runtime_error("the script directory '" + path.toStdString() + "' is missing");
        }
        struct stat status;
        if (::fstat(entry.file.get(), &status) != 0)
            failAt(path, qt_error_string(errno));
        if (!S_ISDIR(status.st_mode))
            failAt(path, qt_error_string(ENOTDIR));
        return std::move(entry.file);
    } catch (const PathFailure& failure) {
        failAt(path, failure.reason);
    }
}

} // namespace

// ScriptsJsLock's friend: the lock of the bindle whose scripts directory is
// open, and the check before a commit.
class TopicsJsUpdate
{
public:
    static ScriptsJsLock lock(const FileDescriptor& dir, const QString& root, std::chrono::milliseconds timeout)
    {
        return ScriptsJsLock(dir.get(), root, timeout);
    }
    static void verifyHeld(const ScriptsJsLock& lock) { lock.verifyHeld(); }
    static void endCommit(const ScriptsJsLock& lock) { lock.endCommit(); }
};

void updateTopicsJs(const QString& root, const QString& scriptId,
    const std::function<void(QJsonArray& topics)>& change, std::chrono::milliseconds timeout)
{
    const QString path = topicsJsLocation(root, scriptId);
    const QString scriptPath = scriptLocation(root, scriptId);
    const QString topicsPath = topicsLocation(root, scriptId);
    // Resolved once, each relative to the one above: whatever a name comes
    // to stand for meanwhile, the lock, the loads and the saves stay here.
    const FileDescriptor scripts = openScriptsDirectory(root);
    const ScriptsJsLock lock = TopicsJsUpdate::lock(scripts, root, timeout);
    const FileDescriptor scriptDir
        = directoryAt(scripts, scriptsLocation(root), QFile::encodeName(scriptId), scriptPath, false);
    const FileDescriptor topicsDir = directoryAt(scriptDir, scriptPath, topicsName, topicsPath, true);
    const QByteArray shownTopics = QFile::encodeName(topicsPath);
    for (int attempt = 1; attempt <= updateAttempts; ++attempt) {
        const FileContent loaded
            = readEntryRetryingStale(
            topicsDir, topicsPath, topicsJsName, path, false, staleReadAttempts, maxJsDocumentSize());
        requireValidUtf8(path, loaded.data);
        TopicsDocument document(path, loaded.data, false);
        document.requireParsed(loaded.data);
        // Topics that do not read are not rewritten as if they did.
        judgingContent(path, loaded.data, [&] { return Topic::topicsFromJson(document.get()); });
        QJsonArray topics = document.get();
        change(topics);

        DirectoryEntry entry;
        try {
            entry = resolveEntryAt(topicsDir, shownTopics, topicsJsName);
        } catch (const PathFailure& failure) {
            throw FileSaveError(
                "Failed to create temporary save file '" + path.toStdString() + "': " + failure.reason.toStdString());
        }
        // Looked up by its name again: what stands there right before the commit.
        const DirectoryEntry compared{entry.directory.duplicate(), entry.name, entry.throughLink, FileDescriptor()};
        std::optional<SaveFile> saveFile;
        try {
            saveFile.emplace(openSaveFileAt(std::move(entry), path));
        } catch (const LinkAppeared&) {
            continue;
        }
        document.writeTopics(topics, *saveFile);
        // The mark that the check below sets ends with the commit, done or not.
        const auto commitEnded = qScopeGuard([&lock] { TopicsJsUpdate::endCommit(lock); });
        const bool saved = commitIfUnchanged(*saveFile, loaded.identity, [&] {
            bool unchanged;
            try {
                unchanged = readEntry(compared, path, false, maxJsDocumentSize()).data == loaded.data;
            } catch (const std::runtime_error&) {
                unchanged = false;
            }
            TopicsJsUpdate::verifyHeld(lock);
            return unchanged;
        });
        if (saved)
            return;
    }
    throw std::runtime_error("Topics file '" + path.toStdString() + "' changed during each of "
        + std::to_string(updateAttempts) + " attempts to update it; a writer that does not take the lock '"
        + lock.fileName().toStdString() + "' keeps replacing it");
}

} // namespace BindleManager
