#include "commands.h"

#include "table.h"

#include <js_parser.h>
#include <json_object.h>
#include <tools.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

using namespace BindleManager;

namespace {

using ArrayDocument = JsParser<TarnUtils::JsonArray, QJsonArray>;

std::runtime_error failure(const QString& message)
{
    return std::runtime_error(message.toStdString());
}

QString messageOf(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

void printJson(const Context& context, const QJsonDocument& document)
{
    context.out << QString::fromUtf8(document.toJson(QJsonDocument::Indented));
}

QString orDash(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}

QString localIso(const QDateTime& time)
{
    if (!time.isValid())
        return QStringLiteral("-");
    // With the offset, so that the text names one instant.
    const QDateTime local = time.toLocalTime();
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

QJsonObject recordJson(const ExportedScriptInformation& esi)
{
    QJsonObject json = esi.toJson().toObject();
    json.insert(QLatin1String("id"), esi.id());
    return json;
}

QJsonObject topicJson(const Topic& topic)
{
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

// The listing commands print one JSON array element or one table row per item,
// so that both forms list the same items in the same order.
template<typename Items, typename ToJson, typename ToCells>
int printListing(const Context& context, const Items& items, const QStringList& header, ToJson toJson, ToCells toCells)
{
    if (context.json) {
        QJsonArray array;
        for (const auto& item : items)
            array.append(toJson(item));
        printJson(context, QJsonDocument(array));
        return 0;
    }
    Table table(header);
    for (const auto& item : items)
        table.addRow(toCells(item));
    context.out << table.toString();
    return 0;
}

// The topics of a topics file. Unlike the array document on its own, a file
// whose array does not parse is an error here, not an empty list.
QVector<Topic> readTopics(const QString& path)
{
    const ArrayDocument document(QStringLiteral("topicsJs"), path, true);
    // Broken JSON loads as an empty array; only a second look tells it from "[]".
    if (document.get().isEmpty() && !ArrayDocument::parse(readFile(path, true)).isValid())
        throw failure(QStringLiteral("'%1' does not hold a JSON array").arg(path));
    return Topic::topicsFromJson(document.get());
}

QString requiredValue(const QCommandLineParser& parser, const QString& option)
{
    if (!parser.isSet(option))
        throw UsageError(QStringLiteral("missing option --%1").arg(option));
    return parser.value(option);
}

int requiredInt(const QCommandLineParser& parser, const QString& option)
{
    const QString text = requiredValue(parser, option);
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok)
        throw UsageError(QStringLiteral("--%1: '%2' is not a number").arg(option, text));
    return value;
}

void noOptions(QCommandLineParser&)
{
}

// init

int runInit(const Context& context, const QCommandLineParser&, const QStringList&)
{
    const QString index = scriptsJsLocation(context.root);
    const QFileInfo indexInfo(index);
    if (indexInfo.exists() || indexInfo.isSymLink())
        throw failure(QStringLiteral("'%1' already exists").arg(index));
    const QString scriptsDir = scriptsLocation(context.root);
    if (!QDir().mkpath(scriptsDir))
        throw failure(QStringLiteral("cannot create the directory '%1'").arg(scriptsDir));
    ScriptsJsParser(context.root, false).save();
    if (!context.json)
        context.out << index << '\n';
    else
        printJson(context, QJsonDocument(QJsonObject{{QLatin1String("index"), index}}));
    return 0;
}

// list

int runList(const Context& context, const QCommandLineParser&, const QStringList&)
{
    const ScriptsJsParser index(context.root, true);
    return printListing(context, index.getExportedScriptInformations(),
        {QStringLiteral("SCRIPT-ID"), QStringLiteral("EXERCISE"), QStringLiteral("EXERCISE-NAME"),
            QStringLiteral("SCRIPT"), QStringLiteral("SCRIPT-NAME"), QStringLiteral("CUSTOM-NAME"),
            QStringLiteral("CREATED-AT")},
        recordJson, [](const ExportedScriptInformation& esi) {
            return QStringList{esi.id(), QString::number(esi.exercise.id), esi.exercise.name,
                QString::number(esi.script.id), esi.script.name, orDash(esi.script.customName),
                localIso(esi.createdAt)};
        });
}

// show

struct Location
{
    QString name;
    QString path;
    bool isDirectory;
};

QList<Location> locationsOf(const QString& root, const QString& scriptId)
{
    return {
        {QStringLiteral("script directory"), scriptLocation(root, scriptId), true},
        {QStringLiteral("page"), scriptHtmlLocation(root, scriptId), false},
        {QStringLiteral("archive"), scriptArchiveLocation(root, scriptId), false},
        {QStringLiteral("topics file"), topicsJsLocation(root, scriptId), false},
    };
}

bool present(const Location& location)
{
    const QFileInfo info(location.path);
    return location.isDirectory ? info.isDir() : info.isFile();
}

int runShow(const Context& context, const QCommandLineParser&, const QStringList& arguments)
{
    const QString scriptId = arguments.at(0);
    const QList<Location> locations = locationsOf(context.root, scriptId);
    const ScriptsJsParser index(context.root, true);
    const ExportedScriptInformation& esi = index.getExportedScriptInformation(scriptId);

    QString topicsError;
    qsizetype topicCount = -1;
    try {
        topicCount = readTopics(topicsJsLocation(context.root, scriptId)).size();
    } catch (const std::exception& e) {
        topicsError = messageOf(e);
    }

    if (context.json) {
        QJsonObject json = recordJson(esi);
        QJsonObject paths;
        for (const Location& location : locations) {
            paths.insert(location.name,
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
    context.out << table.toString();
    return 0;
}

// paths

int runPaths(const Context& context, const QCommandLineParser&, const QStringList& arguments)
{
    const QString& root = context.root;
    QList<std::pair<QString, QString>> paths = {
        {QStringLiteral("localBdlDir"), localBdlDir()},
        {QStringLiteral("serverBdlDir"), serverBdlDir()},
        {QStringLiteral("bdlOverview"), bdlOverviewLocation()},
        {QStringLiteral("root"), root},
        {QStringLiteral("scripts"), scriptsLocation(root)},
        {QStringLiteral("scriptsJs"), scriptsJsLocation(root)},
    };
    if (!arguments.isEmpty()) {
        const QString& scriptId = arguments.at(0);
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
        context.out << name << '\t' << path << '\n';
    return 0;
}

// add

void addAddOptions(QCommandLineParser& parser)
{
    parser.addOptions({
        {QStringLiteral("exercise-id"), QStringLiteral("Exercise id, 1 or more (required)."), QStringLiteral("N")},
        {QStringLiteral("exercise-name"), QStringLiteral("Exercise name (required)."), QStringLiteral("TEXT")},
        {QStringLiteral("script-id"), QStringLiteral("Script id number, 1 or more (required)."), QStringLiteral("N")},
        {QStringLiteral("script-name"), QStringLiteral("Script name (required)."), QStringLiteral("TEXT")},
        {QStringLiteral("custom-name"), QStringLiteral("Custom name; becomes part of the script id."),
            QStringLiteral("TEXT")},
        {QStringLiteral("created-at"),
            QStringLiteral(
                "Creation time in ISO 8601 (local time unless it names an offset), or \"now\" (the default)."),
            QStringLiteral("TIME")},
        {QStringLiteral("replace"), QStringLiteral("Replace a record with the same script id.")},
    });
}

int runAdd(const Context& context, const QCommandLineParser& parser, const QStringList&)
{
    ExportedScriptInformation esi;
    esi.exercise.id = requiredInt(parser, QStringLiteral("exercise-id"));
    esi.exercise.name = requiredValue(parser, QStringLiteral("exercise-name"));
    esi.script.id = requiredInt(parser, QStringLiteral("script-id"));
    esi.script.name = requiredValue(parser, QStringLiteral("script-name"));
    esi.script.customName = parser.value(QStringLiteral("custom-name"));
    const QString createdAt = parser.value(QStringLiteral("created-at"));
    if (createdAt.isEmpty() || createdAt == QLatin1String("now")) {
        esi.createdAt = QDateTime::currentDateTime();
    } else {
        esi.createdAt = QDateTime::fromString(createdAt, Qt::ISODate);
        if (!esi.createdAt.isValid())
            throw UsageError(QStringLiteral("--created-at: '%1' is not an ISO 8601 time").arg(createdAt));
    }

    const QString scriptId = esi.id();
    scriptLocation(context.root, scriptId);
    ScriptsJsParser index(context.root, false);
    if (index.hasExportedScriptInformation(scriptId) && !parser.isSet(QStringLiteral("replace")))
        throw failure(QStringLiteral("script %1 is already in the index (--replace replaces it)").arg(scriptId));
    index.addExportedScriptInformation(esi);
    const QString scriptsDir = scriptsLocation(context.root);
    if (!QDir().mkpath(scriptsDir))
        throw failure(QStringLiteral("cannot create the directory '%1'").arg(scriptsDir));
    index.save();
    if (context.json)
        printJson(context, QJsonDocument(recordJson(esi)));
    else
        context.out << scriptId << '\n';
    return 0;
}

// remove

int runRemove(const Context& context, const QCommandLineParser&, const QStringList& arguments)
{
    const QString scriptId = arguments.at(0);
    scriptLocation(context.root, scriptId);
    ScriptsJsParser index(context.root, true);
    index.removeExportedScriptInformation(scriptId);
    index.save();
    return 0;
}

// topics

int runTopics(const Context& context, const QCommandLineParser&, const QStringList& arguments)
{
    return printListing(context, readTopics(topicsJsLocation(context.root, arguments.at(0))),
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

// check

struct Problem
{
    QString path;
    QString message;
};

void checkRecord(const QString& root, const ExportedScriptInformation& esi, QList<Problem>& problems)
{
    const QString scriptId = esi.id();
    QList<Location> locations;
    try {
        locations = locationsOf(root, scriptId);
    } catch (const std::exception& e) {
        problems.append({scriptsJsLocation(root), messageOf(e)});
        return;
    }
    for (const Location& location : locations) {
        if (!present(location))
            problems.append({location.path, QStringLiteral("%1 of script %2 is missing").arg(location.name, scriptId)});
    }
    const QString topicsJs = topicsJsLocation(root, scriptId);
    if (!QFileInfo(topicsJs).isFile())
        return;
    QVector<Topic> topics;
    try {
        topics = readTopics(topicsJs);
    } catch (const std::exception& e) {
        problems.append({topicsJs, QStringLiteral("topics do not read: ") + messageOf(e)});
        return;
    }
    for (const Topic& topic : topics) {
        if (topic.filename.isEmpty())
            continue;
        try {
            const QString file = topicLocation(root, scriptId, topic.filename);
            if (!QFileInfo(file).isFile())
                problems.append({file, QStringLiteral("file of topic %1 is missing").arg(topic.id)});
        } catch (const std::exception& e) {
            problems.append({topicsJs, messageOf(e)});
        }
    }
}

// Entries of the scripts directory that the index does not account for.
void checkScriptsDirectory(const QString& root, const QSet<QString>* scriptIds, QList<Problem>& problems)
{
    static const QRegularExpression saveLeftover(QStringLiteral("^scripts\\.js\\.[A-Za-z0-9]{6}$"));
    static const QString archiveSuffix = QStringLiteral(".tar.bz2");
    const QDir scriptsDir(scriptsLocation(root));
    const QFileInfoList entries
        = scriptsDir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        const QString path = scriptsDir.path() + QDir::separator() + name;
        if (saveLeftover.match(name).hasMatch()) {
            problems.append({path, QStringLiteral("temporary file left by an interrupted save")});
        } else if (scriptIds && entry.isDir() && !scriptIds->contains(name)) {
            problems.append({path, QStringLiteral("script directory that no record names")});
        } else if (scriptIds && !entry.isDir() && name.endsWith(archiveSuffix)
            && !scriptIds->contains(name.chopped(archiveSuffix.size()))) {
            problems.append({path, QStringLiteral("archive that no record names")});
        }
    }
}

int runCheck(const Context& context, const QCommandLineParser&, const QStringList&)
{
    QList<Problem> problems;
    QSet<QString> scriptIds;
    bool indexLoaded = false;
    try {
        const ScriptsJsParser index(context.root, true);
        indexLoaded = true;
        for (const ExportedScriptInformation& esi : index.getExportedScriptInformations()) {
            scriptIds.insert(esi.id());
            checkRecord(context.root, esi, problems);
        }
    } catch (const std::exception& e) {
        problems.append({scriptsJsLocation(context.root), QStringLiteral("index does not load: ") + messageOf(e)});
    }
    checkScriptsDirectory(context.root, indexLoaded ? &scriptIds : nullptr, problems);

    if (context.json) {
        QJsonArray array;
        for (const Problem& problem : problems)
            array.append(
                QJsonObject{{QLatin1String("path"), problem.path}, {QLatin1String("problem"), problem.message}});
        printJson(context, QJsonDocument(array));
    } else if (problems.isEmpty()) {
        context.out << "no problems found\n";
    } else {
        for (const Problem& problem : problems)
            context.out << problem.path << ": " << problem.message << '\n';
    }
    return problems.isEmpty() ? 0 : 1;
}

const Argument scriptIdArgument{QStringLiteral("SCRIPT-ID"), QStringLiteral("Script id, such as 12.5 or 12.5-intro.")};

} // namespace

const QList<Command>& commands()
{
    static const QList<Command> all = {
        {QStringLiteral("init"),
            QStringLiteral("Create an empty bindle: the scripts directory and an empty scripts index. Refuses where an "
                           "index exists."),
            {}, noOptions, runInit},
        {QStringLiteral("list"), QStringLiteral("List the scripts index, in index order."), {}, noOptions, runList},
        {QStringLiteral("show"),
            QStringLiteral("Show one record, its locations and whether they exist, and its number of topics."),
            {scriptIdArgument}, noOptions, runShow},
        {QStringLiteral("paths"),
            QStringLiteral("Print the fixed places and the locations for the root, a script id and a topic file, one "
                           "name<TAB>path line each."),
            {{scriptIdArgument.name, scriptIdArgument.description, true},
                {QStringLiteral("TOPIC-FILE"), QStringLiteral("File name of a topic file."), true}},
            noOptions, runPaths},
        {QStringLiteral("add"),
            QStringLiteral("Add a record to the scripts index (creating the index where it is missing) and print its "
                           "script id."),
            {}, addAddOptions, runAdd},
        {QStringLiteral("remove"), QStringLiteral("Remove a record from the scripts index."), {scriptIdArgument},
            noOptions, runRemove},
        {QStringLiteral("topics"), QStringLiteral("List the topics of a script."), {scriptIdArgument}, noOptions,
            runTopics},
        {QStringLiteral("check"),
            QStringLiteral("Check the whole bindle and list every problem found, one line each with its path. Exits 1 "
                           "when problems are found."),
            {}, noOptions, runCheck},
    };
    return all;
}

const Command* findCommand(const QString& name)
{
    for (const Command& command : commands()) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}
