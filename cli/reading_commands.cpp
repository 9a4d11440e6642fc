#include "reading_commands.h"

#include "command_support.h"
#include "documents.h"
#include "table.h"
#include "text.h"

#include <tools.h>

#include <QtCore/QFileInfo>

#include <optional>

using namespace BindleManager;

QList<QCommandLineOption> listOptions()
{
    return QList<QCommandLineOption>{{QStringLiteral("ids"),
               QStringLiteral("Print the script ids only, one a line, as the table shows them.")}}
    + bindleOptions();
}

namespace {

// Only what the ids are made of is read: no creation time is converted, so
// the ids of an index with an unreadable time or name still list (check
// reports those).
int printIds(const Context& context)
{
    const QJsonObject index = readIndexObject(context);
    QMap<QString, ExportedScriptInformation> records;
    for (auto it = index.constBegin(); it != index.constEnd(); ++it) {
        const ExportedScriptInformation esi = idFieldsOf(it.value().toObject());
        records.insert(esi.id(), esi);
    }
    for (const ExportedScriptInformation& esi : numericOrder(records))
        context.out << escaped(esi.id()) << '\n';
    return 0;
}

} // namespace

int runList(const Context& given, const QCommandLineParser& parser, const QStringList&)
{
    const Context context = chosenBindle(given, parser);
    requireBindle(context);
    if (parser.isSet(QStringLiteral("ids")))
        return printIds(context);
    const ScriptsJsParser index = readIndex(context, true);
    return printListing(context, numericOrder(index.getExportedScriptInformations()),
        {QStringLiteral("SCRIPT-ID"), QStringLiteral("EXERCISE"), QStringLiteral("EXERCISE-NAME"),
            QStringLiteral("SCRIPT"), QStringLiteral("SCRIPT-NAME"), QStringLiteral("CUSTOM-NAME"),
            QStringLiteral("CREATED-AT")},
        recordJson, [](const ExportedScriptInformation& esi) {
            return QStringList{esi.id(), QString::number(esi.exercise.id), esi.exercise.name,
                QString::number(esi.script.id), esi.script.name, orDash(esi.script.customName),
                localIso(esi.createdAt)};
        });
}

int runShow(const Context& given, const QCommandLineParser& parser, const QStringList& arguments)
{
    const Context context = chosenBindle(given, parser);
    requireBindle(context);
    const QJsonObject index = readIndexObject(context);
    const QSet<QString> scriptIds = scriptIdsOf(index);
    const QString scriptId
        = givenScriptId([&](const QString& id) { return scriptIds.contains(id); }, arguments.at(0));
    const std::optional<ExportedScriptInformation> found = recordOf(context, index, scriptId);
    const QList<Location> locations = locationsOf(context.root, scriptId);
    if (!found) {
        throw failure(
            QStringLiteral("%1: no record with script id '%2'").arg(scriptsJsLocation(context.root), scriptId));
    }
    const ExportedScriptInformation& esi = *found;

    QString topicsError;
    qsizetype topicCount = -1;
    try {
        topicCount = readTopics(context.root, scriptId).size();
    } catch (const std::exception& e) {
        topicsError = messageOf(e);
    }

    if (context.json) {
        QJsonObject json = recordJson(esi);
        QJsonObject paths;
        for (const Location& location : locations) {
            paths.insert(location.key,
                QJsonObject{{QLatin1String("path"), location.path}, {QLatin1String("exists"), present(location)}});
        }
        json.insert(QLatin1String("locations"), paths);
        json.insert(QLatin1String("topics"), topicCount < 0 ? QJsonValue() : QJsonValue(qint64(topicCount)));
        if (topicCount < 0)
            json.insert(QLatin1String("topicsError"), topicsError);
        printJson(context, QJsonDocument(json));
        return 0;
    }

    Table table;
    table.addRow({QStringLiteral("script id"), esi.id()});
    table.addRow({QStringLiteral("exercise id"), QString::number(esi.exercise.id)});
    table.addRow({QStringLiteral("exercise name"), esi.exercise.name});
    table.addRow({QStringLiteral("script id number"), QString::number(esi.script.id)});
    table.addRow({QStringLiteral("script name"), esi.script.name});
    table.addRow({QStringLiteral("custom name"), orDash(esi.script.customName)});
    table.addRow({QStringLiteral("created at"), localIso(esi.createdAt)});
    for (const Location& location : locations) {
        table.addRow(
            {location.name, location.path, present(location) ? QStringLiteral("present") : QStringLiteral("missing")});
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
        const QString scriptId = exactId(arguments.at(0)).value_or(arguments.at(0));
        paths.append({
            {QStringLiteral("script"), scriptLocation(root, scriptId)},
            {QStringLiteral("scriptHtml"), scriptHtmlLocation(root, scriptId)},
            {QStringLiteral("scriptArchive"), scriptArchiveLocation(root, scriptId)},
            {QStringLiteral("topics"), topicsLocation(root, scriptId)},
            {QStringLiteral("topicsJs"), topicsJsLocation(root, scriptId)},
        });
        if (arguments.size() > 1)
            paths.append({QStringLiteral("topic"), topicLocation(root, scriptId, arguments.at(1))});
    }
    if (context.json) {
        QJsonObject json;
        for (const auto& [name, path] : paths)
            json.insert(name, path);
        printJson(context, QJsonDocument(json));
        return 0;
    }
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
    const QString scriptId
        = givenScriptId([&](const QString& id) { return scriptIds.contains(id); }, arguments.at(0));
    if (!scriptIds.contains(scriptId))
        throw failure(QStringLiteral("script %1 is not in the index").arg(scriptId));
    return printListing(context, readTopics(context.root, scriptId),
        {QStringLiteral("ID"), QStringLiteral("CHANNEL"), QStringLiteral("TYPE"), QStringLiteral("START"),
            QStringLiteral("DURATION"), QStringLiteral("FILTER"), QStringLiteral("FILE"),
            QStringLiteral("DESCRIPTION")},
        topicJson, [](const Topic& topic) {
            return QStringList{QString::number(topic.id), QString::number(topic.channel), QString::number(topic.type),
                QString::number(topic.start), QString::number(topic.duration),
                topic.filterSet ? QString::number(topic.filter) : QStringLiteral("-"), orDash(topic.filename),
                topic.description};
        });
}
