/*
 * Carries out the edit, rename and remove commands: one function lists a command's options,
 * another runs it and returns 0, while failures leave as exceptions. Edit and rename parse their
 * options into a RecordChange and apply it to a copy of the named record. A real run hands the
 * change as a lambda to the locked index update; a dry run makes the change on an index read
 * without the lock. The lambda may run more than once, so what it reports sits in variables
 * outside it. Output comes last, as JSON, as would-do lines or as plain script ids.
 */
#include "editing_commands.h"

#include "deferred_signals.h"
#include "documents.h"
#include "esi.h"
#include "failures.h"
#include "index_access.h"
#include "options.h"
#include "printed_forms.h"
#include "reporting.h"
#include "script_id_arguments.h"
#include "script_places.h"
#include "text.h"
#include "writing_commands.h"

#include <tools.h>

#include <QtCore/QJsonArray>

#include <optional>
#include <tuple>

using namespace BindleManager;

namespace {

const QString exerciseIdOption = QStringLiteral("exercise-id");
const QString scriptIdOption = QStringLiteral("script-id");
const QString exerciseNameOption = QStringLiteral("exercise-name");
const QString scriptNameOption = QStringLiteral("script-name");
const QString customNameOption = QStringLiteral("custom-name");
const QString noCustomNameOption = QStringLiteral("no-custom-name");
const QString createdAtOptionName = QStringLiteral("created-at");

// A name option: set, and not empty, for a record needs its names.
// Whether option was given; unlike isSet, quiet about options a command does
// not define.
bool given(const QCommandLineParser& parser, const QString& option)
{
    return parser.optionNames().contains(option);
}

// Nothing comes back where the option is absent, and an empty value throws, so a text returned
// from here has at least one character. RecordChange relies on this: an empty custom name can come
// only from --no-custom-name.
std::optional<QString> nameOption(const QCommandLineParser& parser, const QString& option)
{
    if (!given(parser, option))
        return std::nullopt;
    const QString value = parser.value(option);
    if (value.isEmpty())
        throw UsageError(QStringLiteral("--%1 is empty; a record needs one").arg(option));
    return value;
}

// requiredId is asked only once the option is known to be given, so leaving an id option out is no
// error.
std::optional<int> idOption(const QCommandLineParser& parser, const QString& option)
{
    return given(parser, option) ? std::optional<int>(requiredId(parser, option)) : std::nullopt;
}

// The fields a command line names, each to be set to its value; the fields
// it does not name stay as the record has them.
struct RecordChange
{
    std::optional<int> exerciseId;
    std::optional<QString> exerciseName;
    std::optional<int> scriptId;
    std::optional<QString> scriptName;
    // Three states: unset keeps the record's custom name, a set but null string drops it, and a
    // set text replaces it.
    std::optional<QString> customName;
    std::optional<QDateTime> createdAt;

    // Serves edit and rename alike, although neither defines all of these options. A field whose
    // option the command does not define stays unset, because given() looks only at what was
    // typed.
    static RecordChange of(const QCommandLineParser& parser)
    {
        RecordChange change;
        change.exerciseId = idOption(parser, exerciseIdOption);
        change.scriptId = idOption(parser, scriptIdOption);
        change.exerciseName = nameOption(parser, exerciseNameOption);
        change.scriptName = nameOption(parser, scriptNameOption);
        // Both options write the same field. Without this check --no-custom-name would win and the
        // name given beside it would be lost without a word.
        if (given(parser, customNameOption) && given(parser, noCustomNameOption))
            throw UsageError(QStringLiteral("--custom-name and --no-custom-name contradict each other; give one"));
        // The optional is set here although its string is null, so isEmpty() counts dropping the
        // name as a change and appliedTo() writes it.
        if (given(parser, noCustomNameOption))
            change.customName = QString();
        else
            change.customName = nameOption(parser, customNameOption);
        if (given(parser, createdAtOptionName))
            change.createdAt = createdAtOption(parser);
        return change;
    }

    // Asks whether a field was named, not whether its value differs. Naming a script name the
    // record has already is not empty here; runEdit finds that case later, by comparing the
    // records.
    bool isEmpty() const
    {
        return !exerciseId && !exerciseName && !scriptId && !scriptName && !customName && !createdAt;
    }

    // Works on its own copy, so the record in the index stays untouched until the caller adds the
    // result. With --script-id 5 alone, a record with exercise id 3 and script id 2 comes back
    // with 3 and 5, its names and time unchanged.
    Esi appliedTo(Esi esi) const
    {
        esi.exercise.id = exerciseId.value_or(esi.exercise.id);
        esi.exercise.name = exerciseName.value_or(esi.exercise.name);
        esi.script.id = scriptId.value_or(esi.script.id);
        esi.script.name = scriptName.value_or(esi.script.name);
        esi.script.customName = customName.value_or(esi.script.customName);
        esi.createdAt = createdAt.value_or(esi.createdAt);
        return esi;
    }
};

QString quoted(const QString& text)
{
    return QLatin1Char('\'') + escaped(text) + QLatin1Char('\'');
}

// What turns before into after, one "change FIELD of ID from 'A' to 'B'" each.
QStringList fieldChanges(const Esi& before, const Esi& after)
{
    // The ids and the custom name are not compared: runEdit calls this only after it has found the
    // script id unchanged.
    const QList<std::tuple<QString, QString, QString>> fields = {
        {QStringLiteral("exercise name"), before.exercise.name, after.exercise.name},
        {QStringLiteral("script name"), before.script.name, after.script.name},
        {QStringLiteral("created at"), localIso(before.createdAt), localIso(after.createdAt)},
    };
    QStringList changes;
    for (const auto& [name, from, to] : fields) {
        // Times are compared as localIso prints them, so two times that print alike give no line
        // even where the stored values differ.
        if (from != to) {
            // All four texts go in through one arg() call, so a "%1" inside a script name stays as
            // it is and is not filled in by a later arg().
            changes.append(QStringLiteral("change %1 of %2 from %3 to %4")
                               .arg(name, escaped(before.id()), quoted(from), quoted(to)));
        }
    }
    return changes;
}

// The record a command names, resolved as bdl2 prints ids.
const Esi& namedRecord(const ScriptsJsParser& index, const QString& given)
{
    const QString scriptId = givenScriptId(index, given);
    // Tested before the lookup, so that an unknown id ends in a failure that names it. Callers use
    // or copy the returned reference before they change the index.
    if (!index.hasExportedScriptInformation(scriptId))
        throw failure(QStringLiteral("script %1 is not in the index").arg(scriptId));
    return index.getExportedScriptInformation(scriptId);
}

// The purpose ends both descriptions, so that edit can add its warning about the script id while
// rename only closes the sentence.
QList<QCommandLineOption> idOptions(const QString& purpose)
{
    return {
        {exerciseIdOption, QStringLiteral("New exercise id, 1 or more") + purpose, QStringLiteral("N")},
        {scriptIdOption, QStringLiteral("New script id number, 1 or more") + purpose, QStringLiteral("N")},
    };
}

} // namespace

// The id options are offered although edit keeps the script id. Values that leave the id as it is
// pass, and values that change it get the message in runEdit that points to rename.
QList<QCommandLineOption> editOptions()
{
    return QList<QCommandLineOption>{
               {exerciseNameOption, QStringLiteral("New exercise name."), QStringLiteral("TEXT")},
               {scriptNameOption, QStringLiteral("New script name."), QStringLiteral("TEXT")},
           }
    + idOptions(QStringLiteral("; refused where it changes the script id (see rename)."))
        + QList<QCommandLineOption>{{createdAtOptionName,
            QStringLiteral("New creation time in ISO 8601 (local time unless it names an offset), or \"now\"."),
            QStringLiteral("TIME")}}
    + indexWriterOptions();
}

// Edit keeps the script id: it names the script's directory and archive,
// which only rename moves.
int runEdit(const Context& given, const QCommandLineParser& parser, const QStringList& arguments)
{
    const Context context = chosenBindle(given, parser);
    // Parsed before the bindle is required and the index read, so that a mistake on the command
    // line is reported first.
    const RecordChange change = RecordChange::of(parser);
    if (change.isEmpty())
        throw UsageError(QStringLiteral("edit: nothing to change; name a field, such as --script-name TEXT"));
    requireBindle(context);
    const bool dryRun = isDryRun(parser);
    // Both live outside the lambda for the output below. Each run of the lambda assigns them
    // afresh, so after a repeated run they describe the last one, made on the index that was
    // saved.
    Esi edited;
    QStringList actions;
    const bool changed = changeIndex(context, dryRun, true, [&](ScriptsJsParser& index) {
        const Esi& before = namedRecord(index, arguments.at(0));
        edited = change.appliedTo(before);
        // The resulting ids are compared, not the options given, and this happens before the index
        // is touched. Thus --exercise-id 3 on a record of exercise 3 goes through.
        if (edited.id() != before.id()) {
            throw UsageError(QStringLiteral("edit keeps the script id, and this would change %1 to %2; "
                                            "'bdl2 rename %1' changes it (--move-files moves its files along)")
                                 .arg(before.id(), edited.id()));
        }
        actions = fieldChanges(before, edited);
        // Both tests are needed for "nothing to change": a creation time may differ in a part that
        // is not printed, which leaves actions empty although there is something to save.
        if (actions.isEmpty() && edited == before)
            throw NothingToChange();
        // No removal comes first, unlike in runRename, since the old and the new record share one
        // id.
        index.addExportedScriptInformation(edited);
    });
    // A dry run that finds nothing to change says so below, with its "leave" line, instead of with
    // this notice.
    if (!changed && !dryRun)
        notice(context, QStringLiteral("script %1 is as given already; nothing was written").arg(edited.id()));
    // The whole resulting record is printed, whether it was saved, only tried or there already:
    // edited is set before NothingToChange can be thrown.
    if (context.json)
        printJson(context, QJsonDocument(recordJson(edited)));
    else if (dryRun)
        printWouldDo(context,
            actions.isEmpty() ? QStringList{QStringLiteral("leave %1 as it is").arg(escaped(edited.id()))} : actions);
    else
        context.out << escaped(edited.id()) << '\n';
    return 0;
}

// Neither --move-files nor --keep-files is a default. Where the old id has files and neither is
// given, requireFilesDecided refuses the rename.
QList<QCommandLineOption> renameOptions()
{
    return QList<QCommandLineOption>{
               {customNameOption, QStringLiteral("New custom name."), QStringLiteral("TEXT")},
               {noCustomNameOption, QStringLiteral("Drop the custom name.")},
           }
    + idOptions(QStringLiteral("."))
        + QList<QCommandLineOption>{{QStringLiteral("move-files"),
                                        QStringLiteral(
                                            "Move the script directory and the archive to the new script id as well.")},
            {QStringLiteral("keep-files"),
                QStringLiteral("Leave the script directory and the archive under the old script id.")}}
    + indexWriterOptions();
}

namespace {

// Files left under the old id would belong to no record, and a later record
// of that id would find them as its own: they move, or stay only where asked.
void requireFilesDecided(const Context& context, const QString& scriptId, bool decided)
{
    // With either option given the disk is not looked at. Otherwise a script without files passes
    // too, so the choice is asked for only where it matters.
    if (decided)
        return;
    QStringList files;
    for (const QString& path : ScriptFiles(context.root).present(scriptId))
        files.append(quoted(path));
    if (files.isEmpty())
        return;
    throw failure(QStringLiteral("script %1 has files on disk (%2); --move-files moves them along, --keep-files "
                                 "leaves them where they are")
                      .arg(escaped(scriptId), files.join(QStringLiteral(", "))));
}

} // namespace

// The files move under the writer lock, right before the index is saved: a
// failed save moves them back, so that the index names the files where they
// are, or the failure says what stays where.
int runRename(const Context& given, const QCommandLineParser& parser, const QStringList& arguments)
{
    const Context context = chosenBindle(given, parser);
    const RecordChange change = RecordChange::of(parser);
    // Only the parts of the script id count, the other fields of RecordChange having no option in
    // rename.
    if (!change.customName && !change.exerciseId && !change.scriptId) {
        throw UsageError(QStringLiteral(
            "rename: no new script id; give --custom-name TEXT, --no-custom-name, --exercise-id N or --script-id N"));
    }
    requireBindle(context);
    const bool dryRun = isDryRun(parser);

    QByteArray content;
    // A first read without the lock: it allows refusals before the lock is taken and gives the ids
    // for the output. The index may change before the lock is held, so the locked change looks
    // both ids up again.
    ScriptsJsParser current = readIndex(context, true, content);
    requireValidUtf8(scriptsJsLocation(context.root), content);
    // A copy, not a reference, because the dry run below removes this very record from current.
    const Esi before = namedRecord(current, arguments.at(0));
    const Esi after = change.appliedTo(before);
    const QString from = before.id();
    const QString to = after.id();
    // Must come before the next check, which would find the record itself under the unchanged id
    // and report it as another one in the way.
    if (from == to)
        throw UsageError(QStringLiteral("script %1 has that script id already").arg(from));
    if (current.hasExportedScriptInformation(to))
        throw failure(QStringLiteral("script %1 is in the index already").arg(to));
    requireStorable(ScriptFiles(context.root), to);
    const bool moveFiles = parser.isSet(QStringLiteral("move-files"));
    if (moveFiles && parser.isSet(QStringLiteral("keep-files")))
        throw UsageError(QStringLiteral("--move-files and --keep-files contradict each other; give one"));
    // Either option counts as a decision; which of the two it was matters only to the code that
    // moves files.
    requireFilesDecided(context, from, moveFiles || parser.isSet(QStringLiteral("keep-files")));
    QList<ScriptFileMove> moves;
    try {
        // Only asks which moves there would be. In a dry run without --move-files the list stays
        // empty and the output has the rename line alone.
        if (dryRun && moveFiles)
            moves = ScriptFiles(context.root).plannedMoves(from, to);
        if (dryRun) {
            // Runs the check for dropped members as a real rename does, so a dry run fails where
            // they would be dropped without leave.
            checkedDryChange(context, current, content, [&](ScriptsJsParser& index) {
                index.removeExportedScriptInformation(from);
                index.addExportedScriptInformation(after);
            });
        }
        // The files move under the lock, so that no other rename of the
        // record moves them meanwhile, and back where the save fails.
        if (!dryRun) {
            // Held from the first move until the index is saved: a rename
            // stopped half way splits the bindle.
            DeferredSignals deferred;
            moves = updateIndexAndFiles(context, true, [&](ScriptsJsParser& index, ScriptFiles& files) {
                // Looked up again under the lock and changed from there, so that a name or time
                // another writer saved since the first read is not overwritten with an old one.
                const Esi& record = namedRecord(index, from);
                if (index.hasExportedScriptInformation(to))
                    throw failure(QStringLiteral("script %1 is in the index already").arg(to));
                const Esi renamed = change.appliedTo(record);
                // The files move after both lookups have passed, so a record that is gone or a new
                // id that is taken is refused before anything on disk has changed.
                if (moveFiles) {
                    deferred.begin();
                    files.move(from, to);
                }
                // The ids differ, so the old entry has to be removed; adding alone would leave the
                // script in the index twice. removesRecords is not set here: the record lives on
                // under the new id, and members a save would lose from it still need
                // --drop-unknown.
                index.removeExportedScriptInformation(from);
                index.addExportedScriptInformation(renamed);
            }).moved;
        }
    } catch (const ScriptFilesError& e) {
        // updateIndexAndFiles lets this type through as it is; here it becomes a CommandFailure
        // with the same message.
        throw failure(messageOf(e));
    }

    QJsonArray moved;
    // The rename line comes first, followed by a line for each move. The moves are planned ones in
    // a dry run and finished ones otherwise, and the JSON list is filled from the same source.
    QStringList actions{QStringLiteral("rename %1 to %2").arg(escaped(from), escaped(to))};
    for (const ScriptFileMove& move : std::as_const(moves)) {
        moved.append(QJsonObject{{QLatin1String("from"), move.from}, {QLatin1String("to"), move.to}});
        actions.append(QStringLiteral("move %1 to %2").arg(quoted(move.from), quoted(move.to)));
    }
    if (context.json) {
        printJson(context,
            QJsonDocument(QJsonObject{{QLatin1String("from"), from}, {QLatin1String("to"), to},
                {QLatin1String("record"), recordJson(after)}, {QLatin1String("moved"), moved}}));
    } else if (dryRun) {
        printWouldDo(context, actions);
    } else {
        context.out << escaped(to) << '\n';
    }
    return 0;
}

namespace {

// Whether path is the script directory or the archive of scriptId.
bool isScriptFile(const QString& root, const QString& scriptId, const QString& path)
{
    // Paths are compared as text, so a path matches only if it is spelled as these two functions
    // build it. For a script id they refuse with a runtime_error the answer is no, which lets such
    // a record be removed and listed without failing the command.
    try {
        return path == scriptLocation(root, scriptId) || path == scriptArchiveLocation(root, scriptId);
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace

QList<QCommandLineOption> removeOptions()
{
    return QList<QCommandLineOption>{{QStringLiteral("with-files"),
               QStringLiteral("Remove the script directory and the archive as well, after the index is saved.")}}
    + indexWriterOptions();
}

// Every record can be removed, whatever its script id: the index is keyed by
// text, not by a place on disk. The files go only once the index no longer
// names them, so that an index never names a script whose files are gone.
int runRemove(const Context& given, const QCommandLineParser& parser, const QStringList& arguments)
{
    Context context = chosenBindle(given, parser);
    // Tells keepingMembers to overlook unknown members of records that this change takes out.
    // Without it, removing a record that has such a member would need --drop-unknown.
    context.removesRecords = true;
    requireBindle(context);
    const bool dryRun = isDryRun(parser);
    const bool withFiles = parser.isSet(QStringLiteral("with-files"));
    QList<Esi> removed;
    // Held from the change on until the files are gone with the save.
    DeferredSignals deferred;
    // Shared by the dry and the real run, so both resolve and refuse the arguments alike.
    const auto change = [&](ScriptsJsParser& index, ScriptFiles& files) {
        // The change may run again on a fresh index; without clearing, records from the first run
        // would be listed twice.
        removed.clear();
        QStringList scriptIds;
        QStringList unknown;
        // All arguments are resolved before anything is removed, so one unknown id refuses the
        // whole command. A script named twice is taken once: "remove A B A" removes A and B, in
        // that order, where a second removal of A would find no record.
        for (const QString& argument : arguments) {
            const QString scriptId = givenScriptId(index, argument);
            if (!index.hasExportedScriptInformation(scriptId))
                unknown.append(scriptId);
            else if (!scriptIds.contains(scriptId))
                scriptIds.append(scriptId);
        }
        if (unknown.size() == 1)
            throw failure(QStringLiteral("script %1 is not in the index; nothing was removed").arg(unknown.first()));
        if (!unknown.isEmpty()) {
            throw failure(QStringLiteral("scripts %1 are not in the index; nothing was removed")
                              .arg(unknown.join(QStringLiteral(", "))));
        }
        for (const QString& scriptId : scriptIds) {
            // Copied before the removal, as the output needs the record after it has left the
            // index.
            removed.append(index.getExportedScriptInformation(scriptId));
            index.removeExportedScriptInformation(scriptId);
            // A dry run registers no removal; it finds the files with present() below instead.
            if (withFiles && !dryRun) {
                // Begun just before the first removal is registered, so a command that keeps the
                // files does not start this deferral.
                deferred.begin();
                files.removeOnSave(scriptId);
            }
        }
    };
    QStringList deleted;
    if (dryRun) {
        QByteArray content;
        ScriptsJsParser index = readIndex(context, true, content);
        ScriptFiles files(context.root);
        checkedDryChange(context, index, content, [&](ScriptsJsParser& changed) { change(changed, files); });
        // Nothing was deleted in a dry run: the files that are there now stand in for those a real
        // run would delete.
        for (const Esi& esi : std::as_const(removed))
            deleted += withFiles ? files.present(esi.id()) : QStringList();
    } else {
        try {
            deleted = updateIndexAndFiles(context, true, change).removed;
            deferred.end();
        } catch (const ScriptFilesError& e) {
            // indexSaved() tells two outcomes apart: the records are gone and trouble came with
            // the files, or the save itself was not reached. The user has to know which, so the
            // first gets its own opening words.
            throw failure(e.indexSaved() ? QStringLiteral("the records are removed from the index, but ") + messageOf(e)
                                         : messageOf(e));
        }
    }

    QStringList actions;
    QJsonArray records;
    QJsonArray files;
    for (const Esi& esi : std::as_const(removed)) {
        records.append(recordJson(esi));
        actions.append(QStringLiteral("remove %1").arg(escaped(esi.id())));
        // The deleted paths come as one flat list, so each is matched to its record here. For A
        // with a directory and an archive and B without files, the lines are: remove A, delete,
        // delete, remove B.
        for (const QString& path : std::as_const(deleted)) {
            if (isScriptFile(context.root, esi.id(), path)) {
                files.append(path);
                actions.append(QStringLiteral("delete %1").arg(quoted(path)));
            }
        }
    }
    if (context.json) {
        printJson(context,
            QJsonDocument(QJsonObject{{QLatin1String("removed"), records}, {QLatin1String("deletedFiles"), files}}));
    } else if (dryRun) {
        printWouldDo(context, actions);
    } else {
        for (const Esi& esi : std::as_const(removed))
            context.out << escaped(esi.id()) << '\n';
    }
    return 0;
}
