/*
 * Reads the scripts index in several forms and takes changes to it through the locked update or a
 * dry run. Both wrap the change in keepingMembers, which compares the index before and after it
 * and refuses, or lists, what a save would drop. changeIndex chooses between the two and turns
 * NothingToChange into false. Errors from reading are rethrown with the index's path, while those
 * that carry their own message pass through the locked update unchanged. Timings go out as notes.
 */
#include "index_access.h"

#include "deferred_signals.h"
#include "documents.h"
#include "failures.h"
#include "lock_wait.h"
#include "reporting.h"

#include <scripts_js_update.h>
#include <tools.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>

using namespace BindleManager;

namespace {

QString records(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(count);
}

ScriptsJsParser loadedIndex(const Context& context, bool mustExist, QByteArray& content)
{
    try {
        return readScriptsJs(context.root, mustExist, content);
    } catch (...) {
        rethrowLocated(scriptsJsLocation(context.root));
    }
}

QList<ScriptsJsRecord> loadedRecords(const Context& context, bool mustExist, QByteArray& content)
{
    try {
        return readScriptsJsRecords(context.root, mustExist, content);
    } catch (...) {
        rethrowLocated(scriptsJsLocation(context.root));
    }
}

// A member of a record in the loaded index that a save does not write.
struct UnkeptMember
{
    // Made from the fields inside the record, for asking after the change whether the index still
    // has it.
    QString scriptId;
    // The name the record has in the file, which can differ from its script id; the refusal quotes
    // it so that the user finds the spot.
    QString recordMember;
    DroppedMember dropped;
};

QList<UnkeptMember> unkeptMembers(const QJsonObject& loaded)
{
    QList<UnkeptMember> unkept;
    for (auto it = loaded.constBegin(); it != loaded.constEnd(); ++it) {
        const QJsonObject record = it.value().toObject();
        for (const DroppedMember& dropped : droppedMembers(record))
            unkept.append({idFieldsOf(record).id(), it.key(), dropped});
    }
    return unkept;
}

// The change, refused after it where the save would drop members of records
// it keeps, unless --drop-unknown allows that; what it drops goes to dropped.
std::function<void(ScriptsJsParser&)> keepingMembers(
    const Context& context, const std::function<void(ScriptsJsParser&)>& change, QStringList& dropped)
{
    const QString indexPath = scriptsJsLocation(context.root);
    // The path and the change are copied, since the caller may pass a temporary lambda. The
    // context and the dropped list are held by reference and have to outlive the returned
    // function.
    return [&context, indexPath, change, &dropped](ScriptsJsParser& index) {
        // Collected before the change runs, because afterwards a removed or replaced record no
        // longer shows which members it was loaded with.
        const QList<UnkeptMember> unkept = unkeptMembers(index.get());
        change(index);
        // The locked update may run this again on a fresh index; only the last run's members are
        // to be reported.
        dropped.clear();
        for (const UnkeptMember& member : unkept) {
            // A record that a removing command took out loses nothing worth asking about. Without
            // removesRecords a missing id does not excuse the member: after a rename from A to B,
            // A is gone, but its record is saved under B without that member.
            if (context.removesRecords && !index.hasExportedScriptInformation(member.scriptId))
                continue;
            // Thrown after the change but before the save, so the file stays as it is. The first
            // such member ends the check; later ones are not listed.
            if (!context.dropUnknown) {
                throw failure(QStringLiteral("%1: member '%2': '%3' is %4, and this save would drop it; "
                                             "--drop-unknown drops it")
                                  .arg(indexPath, member.recordMember, member.dropped.member, member.dropped.reason));
            }
            dropped.append(QStringLiteral("'%1' of script %2").arg(member.dropped.member, member.scriptId));
        }
    };
}

// keepingMembers for a change outside the locked update (a dry run) of the
// index loaded from content, which is also refused before it runs where
// saving would lose text, as the locked update refuses it.
std::function<void(ScriptsJsParser&)> keepingText(const Context& context, const QByteArray& content,
    const std::function<void(ScriptsJsParser&)>& change, QStringList& dropped)
{
    const QString indexPath = scriptsJsLocation(context.root);
    const auto kept = keepingMembers(context, change, dropped);
    return [indexPath, content, kept](ScriptsJsParser& index) {
        // Looks at the bytes as they were read, since the parsed index no longer shows which of
        // them were invalid.
        requireValidUtf8(indexPath, content);
        kept(index);
    };
}

// What --drop-unknown let a save drop: "would drop" lines of a dry run, or
// a notice on stderr.
void reportDropped(const Context& context, bool dryRun, const QStringList& dropped)
{
    if (dryRun) {
        QStringList actions;
        for (const QString& member : dropped)
            actions.append(QStringLiteral("drop ") + member);
        printWouldDo(context, actions);
        return;
    }
    for (const QString& member : dropped)
        notice(context, QStringLiteral("dropped ") + member);
}

// What read gives, its records and time noted for --verbose.
template<typename Read>
auto timedRead(const Context& context, const Read& read) -> decltype(read())
{
    // Whatever read returns needs getExportedScriptInformations(), which the parser and
    // IndexRecords both have. The clock covers loading and conversion; a read that throws leaves
    // no note.
    QElapsedTimer timer;
    timer.start();
    auto index = read();
    note(context,
        QStringLiteral("read %1: %2 in %3 ms")
            .arg(scriptsJsLocation(context.root), records(index.getExportedScriptInformations().size()),
                QString::number(timer.elapsed())));
    return index;
}

} // namespace

Esi idFieldsOf(const QJsonObject& record)
{
    Esi esi;
    // An id that is missing or not a whole number becomes 0 instead of failing, so this can be
    // used on records that would not convert.
    esi.exercise.id = record.value(QLatin1String("exerciseId")).toInt(0);
    esi.script.id = record.value(QLatin1String("scriptId")).toInt(0);
    esi.script.customName = record.value(QLatin1String("scriptCustomName")).toString();
    return esi;
}

QJsonObject readIndexObject(const Context& context, QByteArray& content)
{
    const QString path = scriptsJsLocation(context.root);
    QElapsedTimer timer;
    timer.start();
    try {
        const QJsonObject index
            = JsParser<TarnUtils::JsonObject, QJsonObject>::readRetryingStale(QStringLiteral("scriptsJs"), path, true, content);
        note(context,
            QStringLiteral("read %1: %2 members in %3 ms")
                .arg(path, QString::number(index.size()), QString::number(timer.elapsed())));
        return index;
    } catch (...) {
        rethrowLocated(path);
    }
}

QJsonObject readIndexObject(const Context& context)
{
    QByteArray content;
    return readIndexObject(context, content);
}

std::optional<Esi> recordOf(
    const Context& context, const QJsonObject& index, const QByteArray& content, const QString& scriptId)
{
    // Walks the whole index without stopping at the first match, so that a later member of the
    // same id replaces an earlier one.
    std::optional<Esi> found;
    for (auto it = index.constBegin(); it != index.constEnd(); ++it) {
        const QJsonObject record = it.value().toObject();
        // A cheap test on the raw fields: members that match neither by name nor by id are passed
        // over without conversion, so a broken record elsewhere does not matter.
        if (it.key() != scriptId && idFieldsOf(record).id() != scriptId)
            continue;
        try {
            Esi esi = Esi::fromJson(record, true, Esi::UploadState::BdlUnknownUploadState);
            // Tested again on the converted record, since a member may be named A and yet hold the
            // record of B. Asked for A, it is converted but not returned.
            if (esi.id() == scriptId)
                found = std::move(esi);
        } catch (const std::exception& e) {
            // A member that matches but does not convert fails the lookup, even where an earlier
            // one was found already.
            throwBadRecord(scriptsJsLocation(context.root), content, it.key(), QString::fromUtf8(e.what()));
        }
    }
    return found;
}

ScriptsJsParser readIndex(const Context& context, bool mustExist)
{
    QByteArray content;
    return readIndex(context, mustExist, content);
}

ScriptsJsParser readIndex(const Context& context, bool mustExist, QByteArray& content)
{
    return timedRead(context, [&] { return loadedIndex(context, mustExist, content); });
}

IndexRecords::IndexRecords(QList<ScriptsJsRecord> members)
    : m_members(std::move(members))
{
    // Members come in name order, which is nearly always the order of the
    // ids: hinting at the end makes each insert constant time.
    for (const ScriptsJsRecord& member : std::as_const(m_members)) {
        const QString id = member.record.id();
        // The map is empty at first, and lastKey() may not be asked then. For ids A, C, B the
        // first two go in at the end, and B takes the other hint, which costs a normal search but
        // still puts it in the right place. A repeated id replaces the earlier record, so the last
        // member wins.
        const bool ascending = m_records.isEmpty() || m_records.lastKey() < id;
        m_records.insert(ascending ? m_records.cend() : m_records.cbegin(), id, member.record);
    }
}

QJsonObject indexObjectOf(const QByteArray& content)
{
    return JsParser<TarnUtils::JsonObject, QJsonObject>::parse(content).object();
}

IndexRecords readRecords(const Context& context, bool mustExist)
{
    QByteArray content;
    return readRecords(context, mustExist, content);
}

IndexRecords readRecords(const Context& context, bool mustExist, QByteArray& content)
{
    return timedRead(context, [&] { return IndexRecords(loadedRecords(context, mustExist, content)); });
}

ScriptFilesChanged updateIndexAndFiles(const Context& context, bool mustExist,
    const std::function<void(ScriptsJsParser&, ScriptFiles&)>& change)
{
    const QString path = scriptsJsLocation(context.root);
    QElapsedTimer timer;
    timer.start();
    // Counts the runs of the change, to tell the first one, right after taking the lock, from one
    // repeated because the file changed meanwhile.
    int attempts = 0;
    QStringList dropped;
    // Held from the change on until the save is done and the lock released:
    // a writer stopped under the lock leaves its lock file and its save's
    // temporary file behind.
    DeferredSignals deferred;
    // Wraps the caller's change for the locked update: signals are deferred first, then the run is
    // noted, then the change runs inside the check for dropped members. An exception from any step
    // leaves before the save.
    const auto noted = [&](ScriptsJsParser& index, ScriptFiles& files) {
        deferred.begin();
        if (attempts++ == 0) {
            note(context,
                QStringLiteral("took the lock of %1 and read %2 after %3 ms")
                    .arg(
                        path, records(index.getExportedScriptInformations().size()), QString::number(timer.elapsed())));
        } else {
            note(context,
                QStringLiteral("%1 changed under the lock by a writer that takes none; read it again: %2")
                    .arg(path, records(index.getExportedScriptInformations().size())));
        }
        // The locked update refuses an index that saving would not keep as text.
        keepingMembers(
            context, [&](ScriptsJsParser& kept) { change(kept, files); }, dropped)(index);
    };
    ScriptFilesChanged changed;
    try {
        waitForLock(context, [&](std::chrono::milliseconds timeout) {
            // Waiting is left to waitForLock, which supplies the timeout; the result leaves the
            // callback through changed.
            changed = updateScriptsJsAndFiles(context.root, mustExist, noted, timeout);
        });
    } catch (const NothingToChange&) {
        // These types say enough by themselves and are rethrown before the last handler can add
        // the index's path. changeIndex has to see NothingToChange, and runRemove asks a
        // ScriptFilesError whether the index was saved. A new type that a change throws needs its
        // own clause here to arrive unchanged.
        throw;
    } catch (const CommandFailure&) {
        throw;
    } catch (const UsageError&) {
        throw;
    } catch (const LocatedError&) {
        throw;
    } catch (const ScriptFilesError&) {
        throw;
    } catch (...) {
        rethrowLocated(path);
    }
    note(context,
        QStringLiteral("saved %1: %2 bytes after %3 ms")
            .arg(path, QString::number(QFileInfo(path).size()), QString::number(timer.elapsed())));
    // Reported only after the save has succeeded, so a failed one does not claim to have dropped
    // anything.
    reportDropped(context, false, dropped);
    return changed;
}

void updateIndex(const Context& context, bool mustExist, const std::function<void(ScriptsJsParser&)>& change)
{
    updateIndexAndFiles(context, mustExist, [&](ScriptsJsParser& index, ScriptFiles&) { change(index); });
}

bool changeIndex(
    const Context& context, bool dryRun, bool mustExist, const std::function<void(ScriptsJsParser&)>& change)
{
    // Covers both ways, so a change that finds nothing to do gives false in a dry run as well.
    // Other exceptions go on to the caller.
    try {
        if (!dryRun) {
            updateIndex(context, mustExist, change);
            return true;
        }
        QByteArray content;
        ScriptsJsParser index = readIndex(context, mustExist, content);
        checkedDryChange(context, index, content, change);
        return true;
    } catch (const NothingToChange&) {
        return false;
    }
}

void checkedDryChange(const Context& context, BindleManager::ScriptsJsParser& index, const QByteArray& content,
    const std::function<void(ScriptsJsParser&)>& change)
{
    QStringList dropped;
    // Changes the caller's index in memory, with nothing written to disk. A caller that needs a
    // record as it was has to copy it first, as runRename does.
    keepingText(context, content, change, dropped)(index);
    reportDropped(context, true, dropped);
}
