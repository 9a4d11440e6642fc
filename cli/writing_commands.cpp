/*
 * Creates the scripts index and puts records into it, from command-line options or from a JSON
 * array. Adding and importing follow one path: all input is read, parsed and judged first, then an
 * edit function is handed to changeIndex, which runs it on the index and tells whether anything
 * changed. Within that edit, clashing ids are looked for first, then the action texts are worked
 * out against the index as it stands, and the records go in last. A dry run takes the same path
 * and prints what would be done, unless JSON output is asked for.
 */
#include "writing_commands.h"

#include "arguments.h"
#include "deferred_signals.h"
#include "documents.h"
#include "esi.h"
#include "failures.h"
#include "index_access.h"
#include "jsontext.h"
#include "lock_wait.h"
#include "options.h"
#include "printed_forms.h"
#include "reporting.h"
#include "script_id_arguments.h"
#include "script_places.h"
#include "text.h"

#include <record_form.h>
#include <scripts_js_update.h>
#include <tools.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <unistd.h>

using namespace BindleManager;

QList<QCommandLineOption> initOptions()
{
    return writerOptions();
}

// The dry run looks for an existing index itself, while the real run leaves that refusal to
// createScriptsJs, which meets the file at the moment of creating it. With JSON output both runs
// print the same object.
int runInit(const Context& given, const QCommandLineParser& parser, const QStringList&)
{
    const Context context = chosenBindle(given, parser);
    const QString index = scriptsJsLocation(context.root);
    const bool dryRun = isDryRun(parser);
    if (dryRun) {
        // QFileInfo::exists follows links and is false for a link whose target is gone, so the
        // link is asked for separately. Without that, a dry run would promise to create an index
        // where the name is already taken.
        if (QFileInfo::exists(index) || QFileInfo(index).isSymLink())
            throw failure(QStringLiteral("'%1' already exists").arg(index));
        printWouldDo(context, {QStringLiteral("create '%1'").arg(escaped(index))});
    } else {
        // Makes the directories and creates without replacing: a file or link of the index's name, there
        // or appearing meanwhile, stays as it is. Signals are held under the lock, as for every writer: a
        // stop there would leave the lock file, and a save's temporary file, behind.
        DeferredSignals deferred;
        waitForLock(context, [&](std::chrono::milliseconds timeout) {
            createScriptsJs(context.root, [&] { deferred.begin(); }, timeout);
        });
        // Ended before the report, so that reading the size and printing happen after the wait for
        // the lock and the creation are over.
        deferred.end();
        note(context, QStringLiteral("created %1: %2 bytes").arg(index, QString::number(QFileInfo(index).size())));
    }
    if (context.json)
        printJson(context, QJsonDocument(QJsonObject{{QLatin1String("index"), index}}));
    else if (!dryRun)
        context.out << escaped(index) << '\n';
    return 0;
}

QList<QCommandLineOption> addCommandOptions()
{
    return QList<QCommandLineOption>{
               {QStringLiteral("exercise-id"), QStringLiteral("Exercise id, 1 or more (required)."),
                   QStringLiteral("N")},
               {QStringLiteral("exercise-name"), QStringLiteral("Exercise name (required)."), QStringLiteral("TEXT")},
               {QStringLiteral("script-id"), QStringLiteral("Script id number, 1 or more (required)."),
                   QStringLiteral("N")},
               {QStringLiteral("script-name"), QStringLiteral("Script name (required)."), QStringLiteral("TEXT")},
               {QStringLiteral("custom-name"), QStringLiteral("Custom name; becomes part of the script id."),
                   QStringLiteral("TEXT")},
               {QStringLiteral("created-at"),
                   QStringLiteral(
                       "Creation time in ISO 8601 (local time unless it names an offset), or \"now\" (the default)."),
                   QStringLiteral("TIME")},
               {QStringLiteral("replace"), QStringLiteral("Replace a record with the same script id.")},
           }
    + indexWriterOptions();
}

namespace {

// A local time that names no instant, or two, is refused with the reason;
// Qt would take the first as invalid and the second as one of them.
void requireOneInstant(const QString& text)
{
    // Read as UTC, the text gives its date and time as written, with no local rule applied to
    // them. A text that already has an offset does not parse with a second one behind it; like
    // other malformed text, it returns here and is left to the caller.
    const QDateTime fields = QDateTime::fromString(text + QLatin1Char('Z'), Qt::ISODate);
    if (!fields.isValid())
        return;
    const QDate date = fields.date();
    const QTime time = fields.time();
    // The offsets in force a day before and a day after: a transition on
    // that day goes from one to the other.
    QList<int> offsets;
    // The day before comes first, so offsets.first() is the offset in force before a transition.
    // On a day without one nearby, both entries are equal.
    for (const int days : {-1, 1})
        offsets.append(QDateTime(date.addDays(days), time, Qt::LocalTime).offsetFromUtc());
    // The date and time take 19 characters in ISO form, as in 2024-03-31T02:30:00, so what follows
    // them is the offset, such as +01:00.
    const auto offsetText
        = [&](int offset) { return QDateTime(date, time, Qt::OffsetFromUTC, offset).toString(Qt::ISODate).mid(19); };
    // Where clocks go from 02:00 to 03:00 and the offset from +01:00 to +02:00, 02:30 does not
    // occur that night. The message then proposes +01:00, the offset before the skip.
    if (!QDateTime(date, time, Qt::LocalTime).isValid()) {
        throw UsageError(QStringLiteral("--created-at: '%1' is not a local time: it falls in a gap, where the clocks "
                                        "skip forward (daylight saving time); give it with an offset, such as %2")
                             .arg(text, offsetText(offsets.first())));
    }
    // The offsets under which the time as written is really what the local clock shows. Two
    // different ones mean two instants.
    QStringList instants;
    for (const int offset : offsets) {
        // Subtracting an offset gives the instant the text would name under it, and the conversion
        // back shows whether that offset was in force then. Where 03:00 goes back to 02:00, 02:30
        // is 00:30 UTC at +02:00 and 01:30 UTC at +01:00, and both read 02:30 locally. The check
        // for a known offset keeps an ordinary day, with its two equal offsets, from counting as
        // two.
        const QDateTime local = fields.addSecs(-offset).toLocalTime();
        if (local.date() == date && local.time() == time && !instants.contains(offsetText(offset)))
            instants.append(offsetText(offset));
    }
    if (instants.size() > 1) {
        throw UsageError(QStringLiteral("--created-at: '%1' is two local times: the clocks go back over it (daylight "
                                        "saving time); give it with its offset, %2 or %3")
                             .arg(text, instants.at(0), instants.at(1)));
    }
}

} // namespace

QDateTime createdAtOption(const QCommandLineParser& parser)
{
    const QString text = parser.value(QStringLiteral("created-at"));
    if (text.isEmpty() || text == QLatin1String("now"))
        return QDateTime::currentDateTime();
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    // Invalid times come here too, because a time in a gap may already have failed to parse. The
    // call must precede the general refusal below, or a gap would be reported as text that is not
    // ISO 8601.
    if (!time.isValid() || time.timeSpec() == Qt::LocalTime)
        requireOneInstant(text);
    if (!time.isValid())
        throw UsageError(QStringLiteral("--created-at: '%1' is not an ISO 8601 time").arg(text));
    return time;
}

// What adding records does to the index: "add ID", "replace ID" where the
// index holds that id, "leave ID as it is" where it holds that very record.
// Throws NothingToChange where every record is there as it is.
QStringList additions(const ScriptsJsParser& index, const QVector<Esi>& records)
{
    QStringList actions;
    bool changes = false;
    // Each record is compared with the index as it was passed in, so callers must ask before they
    // add. Afterwards every record would be found there unchanged.
    for (const Esi& esi : records) {
        const bool there = index.hasExportedScriptInformation(esi.id());
        const bool same = there && index.getExportedScriptInformation(esi.id()) == esi;
        changes = changes || !same;
        actions.append((same ? QStringLiteral("leave %1 as it is")
                : there      ? QStringLiteral("replace %1")
                             : QStringLiteral("add %1"))
                           .arg(escaped(esi.id())));
    }
    // An empty list of records ends here as well, since no record has set the flag.
    if (!changes)
        throw NothingToChange();
    return actions;
}

int runAdd(const Context& given, const QCommandLineParser& parser, const QStringList&)
{
    const Context context = chosenBindle(given, parser);
    ExportedScriptInformation esi;
    esi.exercise.id = requiredId(parser, QStringLiteral("exercise-id"));
    esi.exercise.name = requiredValue(parser, QStringLiteral("exercise-name"));
    esi.script.id = requiredId(parser, QStringLiteral("script-id"));
    esi.script.name = requiredValue(parser, QStringLiteral("script-name"));
    esi.script.customName = parser.value(QStringLiteral("custom-name"));
    esi.createdAt = createdAtOption(parser);

    const QString scriptId = esi.id();
    // Refused before the index is opened, so an id that cannot be stored does not get as far as
    // the edit.
    requireStorable(ScriptFiles(context.root), scriptId);
    const bool replace = parser.isSet(QStringLiteral("replace"));
    requireBindle(context);
    const bool dryRun = isDryRun(parser);
    QStringList actions;
    const bool changed = changeIndex(context, dryRun, false, [&](ScriptsJsParser& index) {
        // Judged inside the edit, on the very index that the record goes into. It comes before the
        // comparison in additions, so without --replace even an identical record is refused.
        if (!replace && index.hasExportedScriptInformation(scriptId))
            throw failure(QStringLiteral("script %1 is already in the index (--replace replaces it)").arg(scriptId));
        actions = additions(index, {esi});
        index.addExportedScriptInformation(esi);
    });
    // When additions throws, the assignment to actions has not happened and the list is still
    // empty, so its text is made here.
    if (!changed) {
        actions = {QStringLiteral("leave %1 as it is").arg(escaped(scriptId))};
        if (!dryRun)
            notice(context,
                QStringLiteral("script %1 is in the index as given already; nothing was written").arg(scriptId));
    }
    if (context.json)
        printJson(context, QJsonDocument(recordJson(esi)));
    else if (dryRun)
        printWouldDo(context, actions);
    else
        context.out << escaped(scriptId) << '\n';
    return 0;
}

QList<QCommandLineOption> importOptions()
{
    return QList<QCommandLineOption>{
               {QStringLiteral("replace"), QStringLiteral("Replace records with the same script ids.")}}
    + indexWriterOptions();
}

namespace {

// The array of an import's JSON text, which must parse.
QJsonArray importedArray(const QString& name, const JsonText& text)
{
    const QJsonParseError error = text.parseError();
    if (error.error != QJsonParseError::NoError)
        throw text.located(name, error);
    const QJsonDocument document = QJsonDocument::fromJson(text.json());
    if (!document.isArray())
        throw LocatedError(name, 0, 0, QStringLiteral("not a JSON array of records, as 'bdl2 --json list' prints"));
    return document.array();
}

// One element of an import, read and judged as the index will hold it: the
// record, or why it is refused.
struct ImportedRecord
{
    Esi esi;
    // Empty means the record is accepted. Where the refusal comes before the record is read, esi
    // is a default one and its id means nothing.
    QString refusal;
};

// The creation time of a record as its "createdAt" gives it: where "iso" is
// there it must be a time, the time of "secsSinceEpoch" where both are
// given; "iso" alone gives the seconds. Returns why not, or an empty text.
QString takeIsoTime(QJsonObject& object)
{
    // This is a copy, so a change must be put back into object to count. A "createdAt" that is no
    // object becomes an empty one here, has no "iso", and is left for Esi::fromJson to judge.
    QJsonObject createdAt = object.value(QLatin1String("createdAt")).toObject();
    const QJsonValue iso = createdAt.value(QLatin1String("iso"));
    if (iso.isUndefined())
        return QString();
    const QDateTime time = QDateTime::fromString(iso.toString(), Qt::ISODate);
    if (!iso.isString() || !time.isValid())
        return QStringLiteral("\"createdAt.iso\" is not an ISO 8601 time");
    const qint64 secs = time.toSecsSinceEpoch();
    const QJsonValue given = createdAt.value(QLatin1String("secsSinceEpoch"));
    if (given.isUndefined()) {
        // For example, an "iso" of 1970-01-01T00:01:00Z alone adds 60 seconds. Had
        // "secsSinceEpoch" been given as 61, the record would be refused with both times shown.
        createdAt.insert(QLatin1String("secsSinceEpoch"), secs);
        object.insert(QLatin1String("createdAt"), createdAt);
        return QString();
    }
    if (given.isDouble() && given.toDouble() == double(secs))
        return QString();
    const QDateTime other = QDateTime::fromSecsSinceEpoch(given.toInteger(), Qt::UTC);
    return QStringLiteral("\"createdAt.iso\" is '%1', but \"secsSinceEpoch\" %2 is %3; change both, or leave "
                          "out one")
        .arg(iso.toString(), QString::number(given.toInteger()), other.toString(Qt::ISODate));
}

// The checks run from the form of the value to what the index can hold, and the first that fails
// gives the refusal. The time is settled before Esi::fromJson, which is given the object with the
// seconds filled in.
ImportedRecord importedRecord(const QJsonValue& given, const ScriptFiles& storable)
{
    if (!given.isObject())
        return {Esi(), QStringLiteral("not a JSON object")};
    QJsonObject timed = given.toObject();
    const QString timeFault = takeIsoTime(timed);
    if (!timeFault.isEmpty())
        return {Esi(), timeFault};
    const QJsonValue value(timed);
    ImportedRecord record;
    try {
        record.esi = Esi::fromJson(value, true, Esi::UploadState::BdlUnknownUploadState);
    } catch (const std::exception& e) {
        // recordJsonFault is asked for its wording first, and the exception's own message serves
        // where it finds nothing to say.
        const QString fault = recordJsonFault(value);
        return {Esi(), fault.isEmpty() ? messageOf(e) : fault};
    }
    QJsonObject object = value.toObject();
    // Taken out of the object, so that droppedMembers below is not shown a member that has its own
    // check. A missing "id" is fine; one that is there must be a string equal to the id made from
    // the record.
    const QJsonValue id = object.take(QLatin1String("id"));
    const QString scriptId = record.esi.id();
    if (!id.isUndefined() && id != QJsonValue(scriptId)) {
        record.refusal = QStringLiteral("its \"id\" is not its script id %1").arg(scriptId);
        return record;
    }
    const QList<DroppedMember> dropped = droppedMembers(object);
    if (!dropped.isEmpty()) {
        record.refusal = QStringLiteral("'%1' is %2; the index cannot keep it")
                             .arg(dropped.first().member, dropped.first().reason);
        return record;
    }
    // An empty answer leaves the record accepted.
    record.refusal = storable.whyNotStorable(scriptId);
    return record;
}

// The records of a JSON array in the form that `list --json` prints, each
// checked as the index will hold it; the first that fails stops the import,
// named by its number and line.
QVector<Esi> importedRecords(const QString& root, const QString& name, const QByteArray& data)
{
    const JsonText text = JsonText::ofJsonFile(data);
    const QJsonArray array = importedArray(name, text);
    // Entry i is taken to belong to array element i, which gives the line for the error message.
    const QList<JsonText::Entry> entries = text.entries();
    const ScriptFiles storable(root);

    QVector<Esi> records;
    // Script id to record number, counted from 1 as in the messages.
    QHash<QString, qsizetype> numbers;
    for (qsizetype i = 0; i < array.size(); ++i) {
        ImportedRecord record = importedRecord(array.at(i), storable);
        const QString scriptId = record.esi.id();
        // If records 1 and 3 have one script id, record 3 is refused as being record 1 already.
        // This holds with --replace too, which concerns records in the index and not repeats in
        // the input. A record already refused keeps its first reason.
        if (record.refusal.isEmpty() && numbers.contains(scriptId)) {
            record.refusal = QStringLiteral("script %1 is record %2 already")
                                 .arg(scriptId, QString::number(numbers.value(scriptId)));
        }
        if (!record.refusal.isEmpty()) {
            throw LocatedError(name, entries.value(i).line, 0,
                QStringLiteral("record %1: %2").arg(QString::number(i + 1), record.refusal));
        }
        numbers.insert(scriptId, i + 1);
        records.append(record.esi);
    }
    return records;
}

} // namespace

int runImport(const Context& given, const QCommandLineParser& parser, const QStringList& arguments)
{
    const Context context = chosenBindle(given, parser);
    const QString source = arguments.value(0, QStringLiteral("-"));
    const bool fromStandardInput = source == QLatin1String("-");
    if (!fromStandardInput)
        requireUnrecodedPath(QStringLiteral("FILE"), source);
    // The input is read and judged in full before the index is opened, so a bad record stops the
    // import with nothing changed.
    const QByteArray data = fromStandardInput ? readStandardInput() : readInputFile(source);
    const QVector<Esi> records
        = importedRecords(context.root, fromStandardInput ? QStringLiteral("<stdin>") : source, data);

    const bool replace = parser.isSet(QStringLiteral("replace"));
    requireBindle(context);
    const bool dryRun = isDryRun(parser);
    QStringList actions;
    const bool changed = changeIndex(context, dryRun, false, [&](ScriptsJsParser& index) {
        // All ids are checked before any record is added, so one clash refuses the whole import.
        for (const Esi& esi : records) {
            if (!replace && index.hasExportedScriptInformation(esi.id()))
                throw failure(
                    QStringLiteral("script %1 is already in the index (--replace replaces it)").arg(esi.id()));
        }
        actions = additions(index, records);
        index.addExportedScriptInformations(records);
    });
    if (!changed) {
        actions.clear();
        for (const Esi& esi : records)
            actions.append(QStringLiteral("leave %1 as it is").arg(escaped(esi.id())));
        // An empty array also counts as no change, but gets no notice, as there are no records to
        // speak of.
        if (!dryRun && !records.isEmpty())
            notice(context, QStringLiteral("the index holds these records as given already; nothing was written"));
    }
    // With JSON output a dry run goes on to the listing, which prints the records as a real run
    // does.
    if (dryRun && !context.json) {
        printWouldDo(context, actions);
        return 0;
    }
    return printListing(context, records, {}, recordJson, [](const Esi& esi) { return QStringList{esi.id()}; });
}
