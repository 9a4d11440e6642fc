/*
 * Reads the scripts index and the topics of a bindle and prints them as tables, plain lines or
 * JSON. For list and show, the options settle the root, requireBindle refuses one without a
 * scripts directory, and only then is the index read. show and topics resolve their script
 * argument against the ids of that index, while paths builds its answer without requiring a
 * bindle. list has a second, shorter route that reads the id fields alone. Records are passed
 * about as references, so the index or map behind them has to live until the printing is done.
 */
#include "reading_commands.h"

#include "documents.h"
#include "failures.h"
#include "index_access.h"
#include "options.h"
#include "printed_forms.h"
#include "reporting.h"
#include "script_id_arguments.h"
#include "script_places.h"
#include "table.h"
#include "text.h"

#include <tools.h>

#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <algorithm>

#include <optional>

using namespace BindleManager;

QList<QCommandLineOption> listOptions()
{
    // bindleOptions belongs here because runList calls chosenBindle, which asks the parser for
    // --local and --server.
    return QList<QCommandLineOption>{
               {QStringLiteral("ids"),
                   QStringLiteral("Print the script ids only, one a line, as the table shows them.")},
               {QStringLiteral("exercise"),
                   QStringLiteral("Only the records of exercise N; may be given more than once."), QStringLiteral("N")},
               {QStringLiteral("custom-name"),
                   QStringLiteral("Only the records whose custom name matches the shell pattern (* ? [...]); an empty "
                                  "pattern matches those without one."),
                   QStringLiteral("PATTERN")},
               {QStringLiteral("sort"),
                   QStringLiteral("Order by id (the default: exercise id, script id number, custom name), name (script "
                                  "name) or time (creation time), the id's order among equals."),
                   QStringLiteral("KEY")},
               {QStringLiteral("reverse"), QStringLiteral("The order reversed.")},
           }
    + bindleOptions();
}

namespace {

using Records = QList<std::reference_wrapper<const ExportedScriptInformation>>;

// Which records list shows, and in what order: taken out of the records
// read, so that reading stays the same for every listing.
struct ListSelection
{
    // Empty means that records of every exercise pass; several ids are alternatives.
    QList<int> exercises;
    // Unset means no filter, which differs from a set but empty pattern: that one keeps only the
    // records without a custom name.
    std::optional<QRegularExpression> customName;
    QString sort = QStringLiteral("id");
    bool reverse = false;

    // Checks the values of the listing options and throws UsageError at the first bad one. It
    // touches no bindle, so runList can call it before opening anything.
    static ListSelection of(const QCommandLineParser& parser)
    {
        ListSelection selection;
        // values() returns each occurrence, so --exercise 3 --exercise 7 selects the records of
        // both.
        for (const QString& text : parser.values(QStringLiteral("exercise"))) {
            bool ok = false;
            const int id = text.toInt(&ok);
            // toInt() also fails on a number beyond int, so abc, 0 and 99999999999 all end in the
            // same message.
            if (!ok || id < 1)
                throw UsageError(QStringLiteral("--exercise: '%1' is not an exercise id, 1 or more").arg(text));
            selection.exercises.append(id);
        }
        if (parser.isSet(QStringLiteral("custom-name"))) {
            // Anchored: the pattern matches the whole custom name.
            selection.customName = QRegularExpression(
                QRegularExpression::wildcardToRegularExpression(parser.value(QStringLiteral("custom-name"))));
        }
        if (parser.isSet(QStringLiteral("sort")))
            selection.sort = parser.value(QStringLiteral("sort"));
        // applied() sorts only for name and time and leaves any other key in id order, so a
        // misspelt key has to be stopped here or it would pass unnoticed.
        if (!QStringList{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("time")}.contains(selection.sort))
            throw UsageError(QStringLiteral("--sort: '%1' is not id, name or time").arg(selection.sort));
        selection.reverse = parser.isSet(QStringLiteral("reverse"));
        return selection;
    }

    // The ids alone order and select as well: no other member need be read.
    bool needsIdFieldsOnly() const { return sort == QLatin1String("id"); }

    // Filters, sorts and reverses its own copy of the list. The records must come in numericOrder:
    // the id sort does nothing more, and the other sorts fall back on that order among equals.
    Records applied(Records records) const
    {
        // A record has to pass both filters. With --exercise 3 and --custom-name 'a*', a record of
        // exercise 3 named beta is removed, and so is one of exercise 4 named alpha.
        records.removeIf([this](const ExportedScriptInformation& esi) {
            return (!exercises.isEmpty() && !exercises.contains(esi.exercise.id))
                || (customName && !customName->match(esi.script.customName).hasMatch());
        });
        // The sort must be stable: two scripts of the same name with ids 3.2 and 3.10 keep that
        // order.
        if (sort == QLatin1String("name")) {
            std::stable_sort(records.begin(), records.end(),
                [](const ExportedScriptInformation& a, const ExportedScriptInformation& b) {
                    // QString compares by character code here, not by locale, so Zebra comes
                    // before apple.
                    return a.script.name < b.script.name;
                });
        } else if (sort == QLatin1String("time")) {
            std::stable_sort(records.begin(), records.end(),
                [](const ExportedScriptInformation& a, const ExportedScriptInformation& b) {
                    return a.createdAt < b.createdAt;
                });
        }
        // Reversing the finished list turns equals around too: 3.2 and 3.10 with the same name
        // come out as 3.10, 3.2.
        if (reverse)
            std::reverse(records.begin(), records.end());
        return records;
    }
};

void printIds(const Context& context, const Records& records)
{
    for (const ExportedScriptInformation& esi : records)
        context.out << escaped(esi.id()) << '\n';
}

// Only what the ids are made of is read: no creation time is converted, so
// the ids of an index with an unreadable time or name still list (check
// reports those).
int printIdFieldIds(const Context& context, const ListSelection& selection)
{
    const QJsonObject index = readIndexObject(context);
    // Keyed by the id made from each record's fields, not by the key it has in the index; where
    // two records make the same id, the later replaces the earlier. The map must stay alive until
    // printIds returns, since numericOrder only refers to its records.
    QMap<QString, ExportedScriptInformation> records;
    for (auto it = index.constBegin(); it != index.constEnd(); ++it) {
        // A value that is no JSON object turns into an empty one in toObject(), so idFieldsOf is
        // then given no members to read.
        const ExportedScriptInformation esi = idFieldsOf(it.value().toObject());
        records.insert(esi.id(), esi);
    }
    printIds(context, selection.applied(numericOrder(records)));
    return 0;
}

// A location in show's JSON: its path, whether what belongs there is
// there, and why the library did not judge it where it did not.
QJsonObject locationJson(const Location& location)
{
    // exists is false both where nothing is there and where the location could not be judged; the
    // member added below tells the two apart.
    QJsonObject json{{QLatin1String("path"), location.place.path}, {QLatin1String("exists"), present(location)}};
    const QString why = notJudged(location.place);
    if (!why.isEmpty()) {
        // At most one of the two keys appears, and both carry the same kind of text. A link that
        // was not followed gets its own key, so that a reader of the JSON need not parse the
        // reason.
        const bool notFollowed = location.place.kind == ScriptPlace::Kind::LinkNotFollowed;
        json.insert(notFollowed ? QLatin1String("notFollowed") : QLatin1String("unreadable"), why);
    }
    return json;
}

// "present", "missing", what stands there where it is no file ("not a
// regular file (FIFO)"), or why the library did not judge the location: the
// link it did not follow, named with its owner.
QString presenceText(const Location& location)
{
    // The order of the questions matters: missing is the answer left when the location is not
    // present, was judged, and holds nothing of another kind. Asked earlier, it would hide a link
    // that was not followed.
    if (present(location))
        return QStringLiteral("present");
    const QString why = notJudged(location.place);
    if (!why.isEmpty())
        return why;
    const QString notRegular = notRegularFile(location);
    return notRegular.isEmpty() ? QStringLiteral("missing") : notRegular;
}

} // namespace

int runList(const Context& given, const QCommandLineParser& parser, const QStringList&)
{
    const Context context = chosenBindle(given, parser);
    // Comes before requireBindle, so a bad --sort or --exercise is reported as wrong usage even
    // where the root holds no bindle.
    const ListSelection selection = ListSelection::of(parser);
    requireBindle(context);
    const bool ids = parser.isSet(QStringLiteral("ids"));
    // With --sort name or time, --ids still needs the full records, because the order depends on
    // members outside the id.
    if (ids && selection.needsIdFieldsOnly())
        return printIdFieldIds(context, selection);
    const IndexRecords index = readRecords(context, true);
    // The selected records refer into the map that index holds, so index must stay in scope until
    // the listing is printed.
    const Records records = selection.applied(numericOrder(index.getExportedScriptInformations()));
    if (ids) {
        printIds(context, records);
        return 0;
    }
    // The header, the cells and the shrink list are matched by position and each have seven
    // entries; a new column needs a place in all three. printListing starts at the second shrink
    // entry, since it sets the first column to Last itself.
    return printListing(context, records,
        {QStringLiteral("SCRIPT-ID"), QStringLiteral("EXERCISE"), QStringLiteral("EXERCISE-NAME"),
            QStringLiteral("SCRIPT"), QStringLiteral("SCRIPT-NAME"), QStringLiteral("CUSTOM-NAME"),
            QStringLiteral("CREATED-AT")},
        recordJson,
        [](const ExportedScriptInformation& esi) {
            return QStringList{esi.id(), QString::number(esi.exercise.id), esi.exercise.name,
                QString::number(esi.script.id), esi.script.name, orDash(esi.script.customName),
                localIso(esi.createdAt)};
        },
        // The creation time is cut only where the text columns cannot give way.
        {Table::Shrink::Last, Table::Shrink::First, Table::Shrink::First, Table::Shrink::First, Table::Shrink::First,
            Table::Shrink::First, Table::Shrink::Late});
}

int runShow(const Context& given, const QCommandLineParser& parser, const QStringList& arguments)
{
    const Context context = chosenBindle(given, parser);
    requireBindle(context);
    QByteArray content;
    // content is empty until this call and is handed to recordOf together with the parsed index,
    // so the index has to be read first.
    const QJsonObject index = readIndexObject(context, content);
    const QSet<QString> scriptIds = scriptIdsOf(index);
    // The ids come from the index just read, so the argument is resolved against the same state
    // that the record is then taken from. arguments must hold at least the script id.
    const QString scriptId = givenScriptId([&](const QString& id) { return scriptIds.contains(id); }, arguments.at(0));
    const std::optional<ExportedScriptInformation> found = recordOf(context, index, content, scriptId);
    const QList<Location> locations = locationsOf(ScriptFiles(context.root), scriptId);
    // Nothing has been printed yet, so an unknown id leaves no partial output.
    if (!found) {
        throw failure(
            QStringLiteral("%1: no record with script id '%2'").arg(scriptsJsLocation(context.root), scriptId));
    }
    const ExportedScriptInformation& esi = *found;

    QString topicsError;
    // -1 stands for topics that could not be read, which leaves 0 free for a script that has none.
    qsizetype topicCount = -1;
    // A failure here is kept as text instead of ending the command, so unreadable topics do not
    // hide the record and its locations.
    try {
        topicCount = readTopics(context.root, scriptId).size();
    } catch (const std::exception& e) {
        topicsError = messageOf(e);
    }

    if (context.json) {
        QJsonObject json = recordJson(esi);
        QJsonObject paths;
        for (const Location& location : locations) {
            paths.insert(location.key, locationJson(location));
        }
        json.insert(QLatin1String("locations"), paths);
        // Unreadable topics give null along with topicsError, while a script without topics gives
        // 0 and no error member. The cast picks one QJsonValue constructor, as qsizetype may be a
        // different integer type from qint64.
        json.insert(QLatin1String("topics"), topicCount < 0 ? QJsonValue() : QJsonValue(qint64(topicCount)));
        if (topicCount < 0)
            json.insert(QLatin1String("topicsError"), topicsError);
        printJson(context, QJsonDocument(json));
        return 0;
    }

    // Has no header: the first cell of each row is its label. Locations and unreadable topics add
    // a third cell, with the presence or the reason.
    Table table;
    table.setShrink(0, Table::Shrink::Last);
    table.addRow({QStringLiteral("script id"), esi.id()});
    table.addRow({QStringLiteral("exercise id"), QString::number(esi.exercise.id)});
    table.addRow({QStringLiteral("exercise name"), esi.exercise.name});
    table.addRow({QStringLiteral("script id number"), QString::number(esi.script.id)});
    table.addRow({QStringLiteral("script name"), esi.script.name});
    table.addRow({QStringLiteral("custom name"), orDash(esi.script.customName)});
    table.addRow({QStringLiteral("created at"), localIso(esi.createdAt)});
    for (const Location& location : locations) {
        table.addRow({location.name, location.place.path, presenceText(location)});
    }
    if (topicCount < 0)
        table.addRow({QStringLiteral("topics"), QStringLiteral("unreadable"), topicsError});
    else
        table.addRow({QStringLiteral("topics"), QString::number(topicCount)});
    table.write(context.out, context.width);
    return 0;
}

int runPaths(const Context& given, const QCommandLineParser& parser, const QStringList& arguments)
{
    const Context context = chosenBindle(given, parser);
    const QString& root = context.root;
    // Needed even with --root, because the list below names the local and the upload directory in
    // every case.
    requireHome(QStringLiteral("localBdlDir and serverBdlDir have no place; set HOME"));
    QList<std::pair<QString, QString>> paths = {
        {QStringLiteral("localBdlDir"), localBdlDir()},
        {QStringLiteral("serverBdlDir"), serverBdlDir()},
        {QStringLiteral("bdlOverview"), bdlOverviewLocation()},
        {QStringLiteral("root"), root},
        {QStringLiteral("scripts"), scriptsLocation(root)},
        {QStringLiteral("scriptsJs"), scriptsJsLocation(root)},
    };
    if (!arguments.isEmpty()) {
        // The id is not looked up in the index: where exactId gives none, the argument is used as
        // written, so paths can be asked for a script that has no record.
        const QString scriptId = exactId(arguments.at(0)).value_or(arguments.at(0));
        paths.append({
            {QStringLiteral("script"), scriptLocation(root, scriptId)},
            {QStringLiteral("scriptHtml"), scriptHtmlLocation(root, scriptId)},
            {QStringLiteral("scriptArchive"), scriptArchiveLocation(root, scriptId)},
            {QStringLiteral("topics"), topicsLocation(root, scriptId)},
            {QStringLiteral("topicsJs"), topicsJsLocation(root, scriptId)},
        });
        // A topic's path depends on its script, so the topic is taken only as a second argument
        // after the script id.
        if (arguments.size() > 1)
            paths.append({QStringLiteral("topic"), topicLocation(root, scriptId, arguments.at(1))});
    }
    if (context.json) {
        // QJsonObject keeps its members sorted by key, so the order of the list shows only in the
        // plain lines below.
        QJsonObject json;
        for (const auto& [name, path] : paths)
            json.insert(name, path);
        printJson(context, QJsonDocument(json));
        return 0;
    }
    // One line for each path, with a tab after the name. The names are fixed words, so only the
    // path needs escaping.
    for (const auto& [name, path] : paths)
        context.out << name << '\t' << escaped(path) << '\n';
    return 0;
}

int runTopics(const Context& context, const QCommandLineParser&, const QStringList& arguments)
{
    requireBindle(context);
    // The script ids as every command takes them: the index's, so that no
    // directory without a record reads as a script.
    const QSet<QString> scriptIds = scriptIdsOf(readIndexObject(context));
    const QString scriptId = givenScriptId([&](const QString& id) { return scriptIds.contains(id); }, arguments.at(0));
    // Checked again after the argument is resolved, so that readTopics is reached only with an id
    // that the index holds.
    if (!scriptIds.contains(scriptId))
        throw failure(QStringLiteral("script %1 is not in the index").arg(scriptId));
    // Unlike in show, a failure of readTopics is not caught here and ends the command, since there
    // is nothing else to print.
    return printListing(context, readTopics(context.root, scriptId),
        {QStringLiteral("ID"), QStringLiteral("CHANNEL"), QStringLiteral("TYPE"), QStringLiteral("START"),
            QStringLiteral("DURATION"), QStringLiteral("FILTER"), QStringLiteral("FILE"),
            QStringLiteral("DESCRIPTION")},
        topicJson, [](const Topic& topic) {
            // A dash marks a filter that is not set, while a filter of 0 prints as 0.
            return QStringList{QString::number(topic.id), QString::number(topic.channel), QString::number(topic.type),
                QString::number(topic.start), QString::number(topic.duration),
                topic.filterSet ? QString::number(topic.filter) : QStringLiteral("-"), orDash(topic.filename),
                topic.description};
        });
}
