#include "scripts_js_update.h"

#include "tools_p.h"

#include <stdexcept>
#include <string>

namespace BindleManager {

namespace {

// Loads and applies of one update before it gives up on a file that keeps
// changing under it.
constexpr int updateAttempts = 5;
// Reads of a file that was replaced under them.
constexpr int staleReadAttempts = 5;

// Stops a save whose file changed since it was loaded; the save file, left
// by unwinding, discards what was written.
struct FileChanged
{
};

} // namespace

// ScriptsJsParser's friend: builds an index from bytes already read, and
// saves one only while the file still holds them.
class ScriptsJsUpdate
{
public:
    static ScriptsJsParser load(const QString& root, const QByteArray& content, bool mustExist)
    {
        return ScriptsJsParser(root, content, mustExist);
    }

    static bool saveUnlessChanged(ScriptsJsParser& index, const QByteArray& loaded, const ScriptsJsLock& lock)
    {
        index.set(index._json());
        try {
            SaveFile saveFile = openSaveFile(index.m_filePath);
            index._write(saveFile);
            // Last, so that the window in which a writer that does not lock
            // can still be overwritten is as short as the commit itself. A
            // missing file reads as empty, as an empty index was loaded then.
            if (readFileRetryingStale(index.m_filePath, false, staleReadAttempts) != loaded)
                throw FileChanged();
            // A holder whose lock was taken from it commits nothing.
            lock.verifyHeld();
        } catch (const FileChanged&) {
            return false;
        }
        return true;
    }
};

void updateScriptsJs(const QString& root, bool mustExist, const std::function<void(ScriptsJsParser& index)>& change,
    std::chrono::milliseconds timeout)
{
    const ScriptsJsLock lock(root, timeout);
    const QString path = scriptsJsLocation(root);
    for (int attempt = 1; attempt <= updateAttempts; ++attempt) {
        const QByteArray loaded = readFileRetryingStale(path, mustExist, staleReadAttempts);
        ScriptsJsParser index = ScriptsJsUpdate::load(root, loaded, mustExist);
        change(index);
        if (ScriptsJsUpdate::saveUnlessChanged(index, loaded, lock))
            return;
    }
    throw std::runtime_error("Scripts index '" + path.toStdString() + "' changed during each of "
        + std::to_string(updateAttempts) + " attempts to update it; a writer that does not take the lock '"
        + lock.fileName().toStdString() + "' keeps replacing it");
}

ScriptsJsParser readScriptsJs(const QString& root, bool mustExist)
{
    return ScriptsJsUpdate::load(
        root, readFileRetryingStale(scriptsJsLocation(root), mustExist, staleReadAttempts), mustExist);
}

} // namespace BindleManager
