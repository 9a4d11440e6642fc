/*
 * Reads and updates the scripts index for the commands, and holds the option checks, id lookups
 * and text forms they share. A reader takes a full parser, a list of records or the bare JSON
 * object, and a load that fails is reported at the path of the index. A real change ends in
 * updateIndexAndFiles(), which takes the lock, runs the change through keepingMembers() and tells
 * what was dropped after the save. A dry run sends the same change through keepingText() on an
 * index read without the lock. Both obey the dropUnknown flag of the Context, which chosenBindle()
 * sets, so that must run first.
 */
#include "command_support.h"

#include "deferred_signals.h"
#include "documents.h"
#include "jsontext.h"
#include "lock_wait.h"
#include "text.h"

#include <script_files.h>
#include <scripts_js_update.h>
#include <tools.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <unistd.h>

using namespace BindleManager;

CommandFailure failure(const QString& message)
{
    // The text travels as UTF-8 and messageOf() reads it back as UTF-8, so names outside ASCII
    // come through whole.
    return CommandFailure(message.toStdString());
}

QString messageOf(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

void printJson(const Context& context, const QJsonDocument& document)
{
    // Qt ends the indented form with a line break, so none is added here.
    context.out << QString::fromUtf8(document.toJson(QJsonDocument::Indented));
}

void note(const Context& context, const QString& message)
{
    // The temporary stream flushes as the statement ends, so the line is out before the command
    // goes on.
    if (context.verbosity == Verbosity::Verbose)
        QTextStream(stderr) << "bdl2: " << escaped(message) << '\n';
}

void notice(const Context& context, const QString& message)
{
    if (context.verbosity != Verbosity::Quiet)
        QTextStream(stderr) << "bdl2: " << escaped(message) << '\n';
}

QString orDash(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}

namespace {

// Writes value in decimal, zero-padded to digits, ending before end; returns
// its first character.
char16_t* digitsBefore(char16_t* end, int value, int digits)
{
    // Works from the last digit back: 7 with two digits gives "07". Digits beyond the count are
    // lost and a negative value gives no digits at all, so callers pass values that are not
    // negative and fit.
    for (int i = 0; i < digits; ++i, value /= 10)
        *--end = char16_t(u'0' + value % 10);
    return end;
}

} // namespace

// Qt::ISODate's text of the time at its offset from UTC, written directly:
// list writes one per record, and Qt's formatting takes longer than loading.
QString localIso(const QDateTime& time)
{
    if (!time.isValid())
        return QStringLiteral("-");
    // With the offset, so that the text names one instant.
    const QDateTime local = time.timeSpec() == Qt::LocalTime ? time : time.toLocalTime();
    const QDate date = local.date();
    // The buffer below has room for four year digits and no sign, so other years go through Qt.
    // The conversion to a fixed offset makes Qt write that offset, which it leaves out for a local
    // time.
    if (date.year() < 0 || date.year() > 9999)
        return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
    const QTime clock = local.time();
    const int offset = local.offsetFromUtc();
    // 19 characters of date and time, then either "Z" (20 in all) or an offset such as "+02:00"
    // (25 in all). There is no terminator, so the length has to go along with the text.
    char16_t text[25];
    char16_t* end = text + (offset == 0 ? 20 : 25);
    if (offset == 0) {
        text[19] = u'Z';
    } else {
        // The sign is taken off first, so that the division and remainder stay positive: -12600
        // seconds are 210 minutes, 30 past 3 hours, written "-03:30".
        const int minutes = std::abs(offset) / 60;
        digitsBefore(text + 25, minutes % 60, 2);
        text[22] = u':';
        digitsBefore(text + 22, minutes / 60, 2);
        text[19] = offset < 0 ? u'-' : u'+';
    }
    // Each position given is the one just past a field, since digitsBefore() writes backwards: the
    // seconds fill 17 and 18, the year 0 to 3.
    digitsBefore(text + 19, clock.second(), 2);
    text[16] = u':';
    digitsBefore(text + 16, clock.minute(), 2);
    text[13] = u':';
    digitsBefore(text + 13, clock.hour(), 2);
    text[10] = u'T';
    digitsBefore(text + 10, date.day(), 2);
    text[7] = u'-';
    digitsBefore(text + 7, date.month(), 2);
    text[4] = u'-';
    digitsBefore(text + 4, date.year(), 4);
    // This constructor copies the characters, which it must, as the array ends with the function.
    return QString(reinterpret_cast<const QChar*>(text), end - text);
}

QList<std::reference_wrapper<const Esi>> numericOrder(const QMap<QString, Esi>& records)
{
    // The list refers to the values inside the map, so records must outlive it and stay unchanged
    // while it is used; a temporary map would leave it dangling.
    QList<std::reference_wrapper<const Esi>> ordered(records.cbegin(), records.cend());
    std::stable_sort(ordered.begin(), ordered.end(), [](const Esi& a, const Esi& b) {
        if (a.exercise.id != b.exercise.id)
            return a.exercise.id < b.exercise.id;
        if (a.script.id != b.script.id)
            return a.script.id < b.script.id;
        return a.script.customName < b.script.customName;
    });
    return ordered;
}

QJsonObject recordJson(const Esi& esi)
{
    QJsonObject json = esi.toJson().toObject();
    // The id is made from the record's fields, and insert() replaces a member "id" should the
    // record form ever have one.
    json.insert(QLatin1String("id"), esi.id());
    return json;
}

QJsonObject topicJson(const Topic& topic)
{
    // An unset filter is written as null, so that a reader can tell it from one that is set but
    // empty.
    return QJsonObject{
        {QLatin1String("id"), topic.id},
        {QLatin1String("channel"), topic.channel},
        {QLatin1String("type"), topic.type},
        {QLatin1String("start"), topic.start},
        {QLatin1String("duration"), topic.duration},
        {QLatin1String("filter"), topic.filterSet ? QJsonValue(topic.filter) : QJsonValue()},
        {QLatin1String("filename"), topic.filename},
        {QLatin1String("description"), topic.description},
    };
}

namespace {

QString records(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(count);
}

ScriptsJsParser loadedIndex(const Context& context, bool mustExist)
{
    try {
        return readScriptsJs(context.root, mustExist);
    } catch (...) {
        // Called inside the handler, while the caught exception is still the current one, since
        // only the path is handed over.
        rethrowLocated(scriptsJsLocation(context.root));
    }
}

QList<ScriptsJsRecord> loadedRecords(const Context& context, bool mustExist)
{
    try {
        return readScriptsJsRecords(context.root, mustExist);
    } catch (...) {
        rethrowLocated(scriptsJsLocation(context.root));
    }
}

// A member of a record in the loaded index that a save does not write.
struct UnkeptMember
{
    // Made from the record's own id fields, which may differ from the member name beside it.
    QString scriptId;
    QString recordMember;
    DroppedMember dropped;
};

// Looks at the JSON as loaded. A value that is not an object is judged as an empty record.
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
    // The context and dropped are held by reference and must outlive the returned function; the
    // change and the path are copied into it.
    return [&context, indexPath, change, &dropped](ScriptsJsParser& index) {
        // Listed before the change runs, because afterwards a record may be gone or rewritten and
        // no longer show what it held.
        const QList<UnkeptMember> unkept = unkeptMembers(index.get());
        change(index);
        // The change may run again on a fresh index, and names from the earlier run would then be
        // reported twice.
        dropped.clear();
        for (const UnkeptMember& member : unkept) {
            // Where the command removes records, one that is gone after the change was meant to go
            // with all its members, so its losses need no leave. Without that flag a missing
            // record still counts as a loss.
            if (context.removesRecords && !index.hasExportedScriptInformation(member.scriptId))
                continue;
            // Throwing from inside the change stops the update before the save, so the file keeps
            // the member.
            if (!context.dropUnknown) {
                throw failure(QStringLiteral("%1: member '%2': '%3' is %4, and this save would drop it; "
                                             "--drop-unknown drops it")
                                  .arg(indexPath, member.recordMember, member.dropped.member, member.dropped.reason));
            }
            dropped.append(QStringLiteral("'%1' of script %2").arg(member.dropped.member, member.scriptId));
        }
    };
}

// keepingMembers for a change outside the update road (a dry run), which
// is also refused before it runs where saving would lose text, as the road
// refuses it.
std::function<void(ScriptsJsParser&)> keepingText(
    const Context& context, const std::function<void(ScriptsJsParser&)>& change, QStringList& dropped)
{
    const QString indexPath = scriptsJsLocation(context.root);
    const auto kept = keepingMembers(context, change, dropped);
    return [indexPath, kept](ScriptsJsParser& index) {
        // Reads the file again for its raw bytes, as the parsed index holds only decoded text. It
        // comes before the change, so this refusal wins over any error of the change itself.
        requireValidUtf8(indexPath, readJsDocumentFile(indexPath, false));
        kept(index);
    };
}

// What --drop-unknown let a save drop: "would drop" lines of a dry run, or
// a notice on stderr.
void reportDropped(const Context& context, bool dryRun, const QStringList& dropped)
{
    // These lines go through printWouldDo(), so a dry run with JSON output does not show them.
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

} // namespace

Esi idFieldsOf(const QJsonObject& record)
{
    Esi esi;
    // A member that is missing, a string such as "3" or a fraction such as 1.5 gives 0 instead of
    // an error, so this works on records that would not convert.
    esi.exercise.id = record.value(QLatin1String("exerciseId")).toInt(0);
    esi.script.id = record.value(QLatin1String("scriptId")).toInt(0);
    esi.script.customName = record.value(QLatin1String("scriptCustomName")).toString();
    return esi;
}

QJsonObject readIndexObject(const Context& context)
{
    const QString path = scriptsJsLocation(context.root);
    QElapsedTimer timer;
    timer.start();
    try {
        const QJsonObject index
            = JsParser<TarnUtils::JsonObject, QJsonObject>::readRetryingStale(QStringLiteral("scriptsJs"), path, true);
        // Counts members, not scripts: two members whose fields make the same script id count as
        // two here but as one in readRecords().
        note(context,
            QStringLiteral("read %1: %2 members in %3 ms")
                .arg(path, QString::number(index.size()), QString::number(timer.elapsed())));
        return index;
    } catch (...) {
        rethrowLocated(path);
    }
}

std::optional<Esi> recordOf(const Context& context, const QJsonObject& index, const QString& scriptId)
{
    std::optional<Esi> found;
    for (auto it = index.constBegin(); it != index.constEnd(); ++it) {
        const QJsonObject record = it.value().toObject();
        // Cheap test before the costly conversion: a member is a candidate by its name or by its
        // id fields. A broken record elsewhere in the index therefore does not stop this lookup,
        // while a broken candidate does.
        if (it.key() != scriptId && idFieldsOf(record).id() != scriptId)
            continue;
        try {
            Esi esi = Esi::fromJson(record, true, Esi::UploadState::BdlUnknownUploadState);
            // A member filed under scriptId whose own fields make another id is passed over. The
            // loop runs on after a match, so that a later member of the same id replaces it.
            if (esi.id() == scriptId)
                found = std::move(esi);
        } catch (const std::exception& e) {
            throwBadRecord(scriptsJsLocation(context.root), it.key(), QString::fromUtf8(e.what()));
        }
    }
    return found;
}

ScriptsJsParser readIndex(const Context& context, bool mustExist)
{
    QElapsedTimer timer;
    timer.start();
    ScriptsJsParser index = loadedIndex(context, mustExist);
    note(context,
        QStringLiteral("read %1: %2 in %3 ms")
            .arg(scriptsJsLocation(context.root), records(index.getExportedScriptInformations().size()),
                QString::number(timer.elapsed())));
    return index;
}

IndexRecords::IndexRecords(QList<ScriptsJsRecord> members)
    : m_members(std::move(members))
{
    // Members come in name order, which is nearly always the order of the
    // ids: hinting at the end makes each insert constant time.
    for (const ScriptsJsRecord& member : std::as_const(m_members)) {
        const QString id = member.record.id();
        // An id that is not above the last key gets the other hint, which costs an ordinary
        // search. A repeated id takes that path too, and insert() then overwrites the earlier
        // record, so the last member wins.
        const bool ascending = m_records.isEmpty() || m_records.lastKey() < id;
        m_records.insert(ascending ? m_records.cend() : m_records.cbegin(), id, member.record);
    }
}

IndexRecords readRecords(const Context& context, bool mustExist)
{
    QElapsedTimer timer;
    timer.start();
    IndexRecords index(loadedRecords(context, mustExist));
    note(context,
        QStringLiteral("read %1: %2 in %3 ms")
            .arg(scriptsJsLocation(context.root), records(index.getExportedScriptInformations().size()),
                QString::number(timer.elapsed())));
    return index;
}

// The library calls noted under the lock, and noted calls the change. Whatever the change throws
// comes back out through waitForLock() and is sorted by the handlers below.
ScriptFilesChanged updateIndexAndFiles(const Context& context, bool mustExist,
    const std::function<void(ScriptsJsParser&, ScriptFiles&)>& change)
{
    const QString path = scriptsJsLocation(context.root);
    QElapsedTimer timer;
    timer.start();
    int attempts = 0;
    QStringList dropped;
    // Held from the change on until the save is done and the lock released:
    // a writer stopped under the lock leaves its lock file and its save's
    // temporary file behind.
    DeferredSignals deferred;
    const auto noted = [&](ScriptsJsParser& index, ScriptFiles& files) {
        // Begun only once the lock is held, so that a signal can still end the first wait for it.
        deferred.begin();
        // A second call means that the index was loaded anew, so the change has to start over from
        // what it now holds.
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
        // The road refuses an index that saving would not keep as text.
        keepingMembers(
            context, [&](ScriptsJsParser& kept) { change(kept, files); }, dropped)(index);
    };
    ScriptFilesChanged changed;
    try {
        waitForLock(context, [&](std::chrono::milliseconds timeout) {
            changed = updateScriptsJsAndFiles(context.root, mustExist, noted, timeout);
        });
    } catch (const NothingToChange&) {
        // This type and the four below pass unchanged, since callers tell them apart by type:
        // changeIndex() catches NothingToChange to return false. Anything else is taken as a fault
        // of the index and gets its path.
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
    // Reached only when the save went through, so a failed update never claims to have dropped
    // anything.
    reportDropped(context, false, dropped);
    return changed;
}

void updateIndex(const Context& context, bool mustExist, const std::function<void(ScriptsJsParser&)>& change)
{
    // The change gets no access to the script files, and the result about them is discarded.
    updateIndexAndFiles(context, mustExist, [&](ScriptsJsParser& index, ScriptFiles&) { change(index); });
}

QCommandLineOption dryRunOption()
{
    return {QStringLiteral("dry-run"), QStringLiteral("Print what would change, and change nothing.")};
}

bool isDryRun(const QCommandLineParser& parser)
{
    return parser.isSet(QStringLiteral("dry-run"));
}

void printWouldDo(const Context& context, const QStringList& actions)
{
    if (context.json)
        return;
    for (const QString& action : actions)
        context.out << "would " << action << '\n';
}

bool changeIndex(
    const Context& context, bool dryRun, bool mustExist, const std::function<void(ScriptsJsParser&)>& change)
{
    try {
        if (!dryRun) {
            updateIndex(context, mustExist, change);
            return true;
        }
        ScriptsJsParser index = readIndex(context, mustExist);
        // The index is local to this call, so the changed copy is thrown away when it returns.
        checkedDryChange(context, index, change);
        return true;
    } catch (const NothingToChange&) {
        // A dry run comes here as well. The change threw before any dropped member was collected,
        // so no "would drop" line was printed.
        return false;
    }
}

// Changes the caller's index in place, so afterwards it shows the state a save would have written.
// If a check fails, nothing is printed, but the index may already be altered.
void checkedDryChange(
    const Context& context, BindleManager::ScriptsJsParser& index, const std::function<void(ScriptsJsParser&)>& change)
{
    QStringList dropped;
    keepingText(context, change, dropped)(index);
    reportDropped(context, true, dropped);
}

QList<QCommandLineOption> bindleOptions()
{
    return {
        {QStringLiteral("local"), QStringLiteral("Work on the local bindle directory (the default root).")},
        {QStringLiteral("server"), QStringLiteral("Work on the upload directory.")},
    };
}

QList<QCommandLineOption> writerOptions()
{
    return bindleOptions() << dryRunOption();
}

QCommandLineOption dropUnknownOption()
{
    return {QStringLiteral("drop-unknown"),
        QStringLiteral("Let the save drop members of records that the record form does not carry (see check).")};
}

QList<QCommandLineOption> indexWriterOptions()
{
    return writerOptions() << dropUnknownOption();
}

Context chosenBindle(const Context& given, const QCommandLineParser& parser)
{
    Context context = given;
    // Commands without --drop-unknown come through here too, and isSet() prints a warning for an
    // option the parser does not define. optionNames() just lists what was given.
    context.dropUnknown = parser.optionNames().contains(QStringLiteral("drop-unknown"));
    const bool local = parser.isSet(QStringLiteral("local"));
    const bool server = parser.isSet(QStringLiteral("server"));
    // With neither option the root stays as it came in, but the returned context still carries the
    // dropUnknown flag set above.
    if (!local && !server)
        return context;
    if (local && server)
        throw UsageError(QStringLiteral("--local and --server name two bindles; give one"));
    if (context.rootGiven)
        throw UsageError(QStringLiteral("--%1 and --root name two bindles; give one")
                             .arg(local ? QStringLiteral("local") : QStringLiteral("server")));
    // Has to come before the directories are asked for, since neither has a place without a home.
    requireHome(QStringLiteral("the %1 has no place; set HOME or give --root DIR")
                    .arg(local ? QStringLiteral("local bindle directory") : QStringLiteral("upload directory")));
    Context chosen = context;
    chosen.root = local ? localBdlDir() : serverBdlDir();
    return chosen;
}

namespace {

// A word as a shell takes it back: as it is where it holds nothing the
// shell reads, else in single quotes.
QString shellQuoted(const QString& word)
{
    // Static, so the pattern is built once. An empty word does not match, and so comes back as a
    // pair of quotes that the shell still counts as an argument.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:@%+=,-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    // No escape works inside single quotes, so each quote in the word closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    return QLatin1Char('\'') + QString(word).replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
}

} // namespace

void requireBindle(const Context& context)
{
    // isDir() follows links, so a scripts directory reached through a link counts.
    if (!QFileInfo(scriptsLocation(context.root)).isDir())
        throw failure(QStringLiteral("no bindle at %1; create one with bdl2 --root %2 init")
                          .arg(context.root, shellQuoted(context.root)));
}

void requireStorable(const ScriptFiles& files, const QString& scriptId)
{
    // An empty reason means that the id can be stored.
    const QString reason = files.whyNotStorable(scriptId);
    if (reason.isEmpty())
        return;
    if (ScriptFiles::namesAnArchive(scriptId))
        throw UsageError(reason);
    throw failure(reason);
}

QString requiredValue(const QCommandLineParser& parser, const QString& option)
{
    // Asks whether the option was given, not whether it has text: an empty value passes here and
    // is left to the caller to judge. Of a repeated option, value() returns the last.
    if (!parser.isSet(option))
        throw UsageError(QStringLiteral("missing option --%1").arg(option));
    return parser.value(option);
}

int requiredId(const QCommandLineParser& parser, const QString& option)
{
    const QString text = requiredValue(parser, option);
    bool ok = false;
    // Read as 64 bits, so that 2147483648 is reported as out of range instead of as no number.
    // Base 10 is fixed: "010" is ten and "0x10" is refused.
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok)
        throw UsageError(QStringLiteral("--%1: '%2' is not a number").arg(option, text));
    if (value < 1 || value > std::numeric_limits<int>::max()) {
        throw UsageError(QStringLiteral("--%1: %2 is out of range (1 to %3)")
                             .arg(option, text, QString::number(std::numeric_limits<int>::max())));
    }
    // The range check above makes this narrowing lossless.
    return int(value);
}

QList<QCommandLineOption> noOptions()
{
    return {};
}

QList<Location> locationsOf(const QString& root, const QString& scriptId)
{
    return {
        {QStringLiteral("script directory"), QStringLiteral("scriptDirectory"), scriptLocation(root, scriptId), true},
        {QStringLiteral("page"), QStringLiteral("page"), scriptHtmlLocation(root, scriptId), false},
        {QStringLiteral("archive"), QStringLiteral("archive"), scriptArchiveLocation(root, scriptId), false},
        {QStringLiteral("topics file"), QStringLiteral("topicsFile"), topicsJsLocation(root, scriptId), false},
    };
}

bool present(const Location& location)
{
    const QFileInfo info(location.path);
    // The kind has to match too: a plain file where the script directory belongs counts as absent,
    // and so does a link whose target is gone.
    return location.isDirectory ? info.isDir() : info.isFile();
}

QByteArray readStandardInput()
{
    QFile input;
    if (!input.open(STDIN_FILENO, QIODevice::ReadOnly))
        throw failure(QStringLiteral("cannot read standard input: ") + input.errorString());
    const QByteArray data = input.readAll();
    // readAll() returns what it got before an error, so without this check input that was cut
    // short would pass as whole.
    if (input.error() != QFileDevice::NoError)
        throw failure(QStringLiteral("cannot read standard input: ") + input.errorString());
    return data;
}

QString exactIdArgument(const QString& scriptId)
{
    return QChar(0) + scriptId;
}

std::optional<QString> exactId(const QString& argument)
{
    // Undoes exactIdArgument(): a NUL followed by 3.2 gives "3.2", while a plain 3.2 gives
    // nothing. A lone NUL gives an empty id, which is not the same as nothing.
    if (argument.startsWith(QChar(0)))
        return argument.mid(1);
    return std::nullopt;
}

namespace {

// The two index classes share no base, only the name of this lookup, so a template serves both
// overloads.
template<typename Index>
QString givenScriptIdOf(const Index& index, const QString& given)
{
    return givenScriptId([&](const QString& scriptId) { return index.hasExportedScriptInformation(scriptId); }, given);
}

} // namespace

QSet<QString> scriptIdsOf(const QJsonObject& index)
{
    QSet<QString> scriptIds;
    scriptIds.reserve(index.size());
    for (auto it = index.constBegin(); it != index.constEnd(); ++it) {
        // Both names go in, because recordOf() finds candidates by either. Where they agree the
        // set keeps one; where they differ, a name may be listed that no record truly has, so a
        // hit here is no proof of a record.
        scriptIds.insert(it.key());
        scriptIds.insert(idFieldsOf(it.value().toObject()).id());
    }
    return scriptIds;
}

QString givenScriptId(const std::function<bool(const QString&)>& holds, const QString& given)
{
    // An exact id is returned without asking the index, so the caller must handle one that it does
    // not hold.
    if (const std::optional<QString> exact = exactId(given))
        return *exact;
    const std::optional<QString> printed = unescaped(given);
    // The texts must differ, or an id that reads the same escaped and plain would clash with
    // itself below.
    const bool asPrinted = printed && *printed != given && holds(*printed);
    // Say the given text A unescapes to B. If the index holds only B, the result is B; if it holds
    // only A or neither, it is A, so an unknown id reaches the caller as typed. If it holds both,
    // the call fails below.
    if (!holds(given))
        return asPrinted ? *printed : given;
    // One text that is one script's id as written and another's as printed
    // names neither: taking one would edit or remove the other's record.
    if (asPrinted) {
        throw failure(QStringLiteral("script id %1 is ambiguous: give %2 for the script of that exact text, or the "
                                     "exact text of script %1")
                          .arg(*printed, given));
    }
    return given;
}

QString givenScriptId(const ScriptsJsParser& index, const QString& given)
{
    return givenScriptIdOf(index, given);
}

QString givenScriptId(const IndexRecords& index, const QString& given)
{
    return givenScriptIdOf(index, given);
}
