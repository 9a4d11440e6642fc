#include "commands.h"

#include "documents.h"
#include "jsontext.h"
#include "table.h"
#include "text.h"

#include <js_parser.h>
#include <scripts_js_lock.h>
#include <scripts_js_update.h>
#include <tools.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <functional>
#include <limits>
#include <optional>

#include <unistd.h>

using namespace BindleManager;

namespace {

using Esi = ExportedScriptInformation;

// A failure that bdl2 itself finds, which no place of a file explains further.
class CommandFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

CommandFailure failure(const QString& message)
{
    return CommandFailure(message.toStdString());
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

// The scripts index, for a command that only reads it; readers take no lock.
ScriptsJsParser readIndex(const Context& context, bool mustExist)
{
    try {
        return readScriptsJs(context.root, mustExist);
    } catch (...) {
        rethrowLocated(scriptsJsLocation(context.root));
    }
}

// Every change of the scripts index: one load, the change and one save under
// the writer lock, so that no other writer's record is lost. The change may
// run more than once, on a fresh index each time.
void updateIndex(const Context& context, bool mustExist, const std::function<void(ScriptsJsParser&)>& change)
{
    try {
        updateScriptsJs(context.root, mustExist, change, context.wait);
    } catch (const CommandFailure&) {
        throw;
    } catch (...) {
        rethrowLocated(scriptsJsLocation(context.root));
    }
}

// A root without a scripts directory is no bindle: a mistyped --root must
// not become a new one. Only init makes one.
void requireBindle(const Context& context)
{
    if (!QFileInfo(scriptsLocation(context.root)).isDir())
        throw failure(QStringLiteral("no bindle at %1; create one with bdl2 init %1").arg(context.root));
}

// Which script ids could ever be stored in a bindle: the id names the
// script directory, and with ".tar.bz2" the archive, so it must be one path
// component and its archive name must fit the file name limit of the
// scripts directory (or, where it does not exist yet, of its nearest
// existing parent).
class StorableScriptIds
{
public:
    explicit StorableScriptIds(const QString& root)
        : m_root(root)
    {
        QString existing = scriptsLocation(root);
        while (!QFileInfo(existing).isDir()) {
            const QString parent = QFileInfo(existing).path();
            if (parent == existing)
                break;
            existing = parent;
        }
        const long limit = ::pathconf(QFile::encodeName(existing).constData(), _PC_NAME_MAX);
        m_nameMax = limit > 0 ? limit : 255;
    }

    // Why scriptId could never be stored, or empty when it could.
    QString whyNot(const QString& scriptId) const
    {
        try {
            scriptLocation(m_root, scriptId);
        } catch (const std::exception& e) {
            return messageOf(e);
        }
        const qsizetype length
            = QFile::encodeName(QFileInfo(scriptArchiveLocation(m_root, scriptId)).fileName()).size();
        if (length <= m_nameMax)
            return QString();
        return QStringLiteral("script id '%1' is too long: its archive name would be %2 bytes, over the file name "
                              "limit of %3 bytes in the scripts directory")
            .arg(scriptId, QString::number(length), QString::number(m_nameMax));
    }

private:
    QString m_root;
    long m_nameMax;
};

QString requiredValue(const QCommandLineParser& parser, const QString& option)
{
    if (!parser.isSet(option))
        throw UsageError(QStringLiteral("missing option --%1").arg(option));
    return parser.value(option);
}

// Exercise and script ids count from 1, as a record keeps them.
int requiredId(const QCommandLineParser& parser, const QString& option)
{
    const QString text = requiredValue(parser, option);
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok)
        throw UsageError(QStringLiteral("--%1: '%2' is not a number").arg(option, text));
    if (value < 1 || value > std::numeric_limits<int>::max()) {
        throw UsageError(QStringLiteral("--%1: %2 is out of range (1 to %3)")
                             .arg(option, text, QString::number(std::numeric_limits<int>::max())));
    }
    return int(value);
}

void noOptions(QCommandLineParser&)
{
}

// init

int runInit(const Context& context, const QCommandLineParser&, const QStringList&)
{
    const QString index = scriptsJsLocation(context.root);
    // Makes the directories and creates without replacing: a file or link of the index's name, there
    // or appearing meanwhile, stays as it is.
    createScriptsJs(context.root, context.wait);
    if (!context.json)
        context.out << escaped(index) << '\n';
    else
        printJson(context, QJsonDocument(QJsonObject{{QLatin1String("index"), index}}));
    return 0;
}

// list

void addListOptions(QCommandLineParser& parser)
{
    // For the shell completion: the script ids alone, one a line.
    QCommandLineOption ids(QStringLiteral("ids"), QStringLiteral("Print the script ids only."));
    ids.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(ids);
}

int runList(const Context& context, const QCommandLineParser& parser, const QStringList&)
{
    requireBindle(context);
    const ScriptsJsParser index = readIndex(context, true);
    if (parser.isSet(QStringLiteral("ids"))) {
        for (const QString& scriptId : index.getExportedScriptInformations().keys())
            context.out << escaped(scriptId) << '\n';
        return 0;
    }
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

// The script id a command was given: as written where the index holds it,
// else as bdl2 prints it (escaped), so that every id it prints can be given
// back.
QString givenScriptId(const ScriptsJsParser& index, const QString& given)
{
    if (index.hasExportedScriptInformation(given))
        return given;
    const std::optional<QString> printed = unescaped(given);
    return printed && index.hasExportedScriptInformation(*printed) ? *printed : given;
}

int runShow(const Context& context, const QCommandLineParser&, const QStringList& arguments)
{
    requireBindle(context);
    const ScriptsJsParser index = readIndex(context, true);
    const QString scriptId = givenScriptId(index, arguments.at(0));
    const QList<Location> locations = locationsOf(context.root, scriptId);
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
        context.out << name << '\t' << escaped(path) << '\n';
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

// A local time that names no instant, or two, is refused with the reason;
// Qt would take the first as invalid and the second as one of them.
void requireOneInstant(const QString& text)
{
    const QDateTime fields = QDateTime::fromString(text + QLatin1Char('Z'), Qt::ISODate);
    if (!fields.isValid())
        return;
    const QDate date = fields.date();
    const QTime time = fields.time();
    // The offsets in force a day before and a day after: a transition on
    // that day goes from one to the other.
    QList<int> offsets;
    for (const int days : {-1, 1})
        offsets.append(QDateTime(date.addDays(days), time, Qt::LocalTime).offsetFromUtc());
    const auto offsetText
        = [&](int offset) { return QDateTime(date, time, Qt::OffsetFromUTC, offset).toString(Qt::ISODate).mid(19); };
    if (!QDateTime(date, time, Qt::LocalTime).isValid()) {
        throw UsageError(QStringLiteral("--created-at: '%1' is not a local time: it falls in a gap, where the clocks "
                                        "skip forward (daylight saving time); give it with an offset, such as %2")
                             .arg(text, offsetText(offsets.first())));
    }
    QStringList instants;
    for (const int offset : offsets) {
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

QDateTime createdAtOption(const QCommandLineParser& parser)
{
    const QString text = parser.value(QStringLiteral("created-at"));
    if (text.isEmpty() || text == QLatin1String("now"))
        return QDateTime::currentDateTime();
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid() || time.timeSpec() == Qt::LocalTime)
        requireOneInstant(text);
    if (!time.isValid())
        throw UsageError(QStringLiteral("--created-at: '%1' is not an ISO 8601 time").arg(text));
    return time;
}

int runAdd(const Context& context, const QCommandLineParser& parser, const QStringList&)
{
    ExportedScriptInformation esi;
    esi.exercise.id = requiredId(parser, QStringLiteral("exercise-id"));
    esi.exercise.name = requiredValue(parser, QStringLiteral("exercise-name"));
    esi.script.id = requiredId(parser, QStringLiteral("script-id"));
    esi.script.name = requiredValue(parser, QStringLiteral("script-name"));
    esi.script.customName = parser.value(QStringLiteral("custom-name"));
    esi.createdAt = createdAtOption(parser);

    const QString scriptId = esi.id();
    const QString uncreatable = StorableScriptIds(context.root).whyNot(scriptId);
    if (!uncreatable.isEmpty())
        throw failure(uncreatable);
    const bool replace = parser.isSet(QStringLiteral("replace"));
    requireBindle(context);
    updateIndex(context, false, [&](ScriptsJsParser& index) {
        if (!replace && index.hasExportedScriptInformation(scriptId))
            throw failure(QStringLiteral("script %1 is already in the index (--replace replaces it)").arg(scriptId));
        index.addExportedScriptInformation(esi);
    });
    if (context.json)
        printJson(context, QJsonDocument(recordJson(esi)));
    else
        context.out << escaped(scriptId) << '\n';
    return 0;
}

// import

void addImportOptions(QCommandLineParser& parser)
{
    parser.addOption({QStringLiteral("replace"), QStringLiteral("Replace records with the same script ids.")});
}

QByteArray readStandardInput()
{
    QFile input;
    if (!input.open(STDIN_FILENO, QIODevice::ReadOnly))
        throw failure(QStringLiteral("cannot read standard input: ") + input.errorString());
    const QByteArray data = input.readAll();
    if (input.error() != QFileDevice::NoError)
        throw failure(QStringLiteral("cannot read standard input: ") + input.errorString());
    return data;
}

// The records of a JSON array in the form that `list --json` prints, each
// checked as the index will hold it; the first that fails stops the import.
QVector<Esi> importedRecords(const QString& root, const QString& name, const QByteArray& data)
{
    const StorableScriptIds storable(root);
    const JsonText text = JsonText::ofJsonFile(data);
    const QJsonParseError error = text.parseError();
    if (error.error != QJsonParseError::NoError)
        throw text.located(name, error);
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isArray())
        throw LocatedError(name, 0, 0, QStringLiteral("not a JSON array of records, as 'bdl2 --json list' prints"));
    const QJsonArray array = document.array();
    const QList<JsonText::Entry> entries = text.entries();

    QVector<Esi> records;
    QHash<QString, qsizetype> numbers;
    for (qsizetype i = 0; i < array.size(); ++i) {
        const auto refused = [&](const QString& reason) {
            return LocatedError(
                name, entries.value(i).line, 0, QStringLiteral("record %1: %2").arg(QString::number(i + 1), reason));
        };
        const QJsonValue value = array.at(i);
        if (!value.isObject())
            throw refused(QStringLiteral("not a JSON object"));
        Esi esi;
        try {
            esi = Esi::fromJson(value, true, Esi::UploadState::BdlUnknownUploadState);
        } catch (const std::exception& e) {
            throw refused(messageOf(e));
        }
        QJsonObject object = value.toObject();
        const QJsonValue id = object.take(QLatin1String("id"));
        const QString scriptId = esi.id();
        if (!id.isUndefined() && id != QJsonValue(scriptId))
            throw refused(QStringLiteral("its \"id\" is not its script id %1").arg(scriptId));
        const QList<DroppedMember> dropped = droppedMembers(object);
        if (!dropped.isEmpty()) {
            throw refused(QStringLiteral("'%1' is %2; the index cannot keep it")
                              .arg(dropped.first().member, dropped.first().reason));
        }
        const QString uncreatable = storable.whyNot(scriptId);
        if (!uncreatable.isEmpty())
            throw refused(uncreatable);
        if (numbers.contains(scriptId)) {
            throw refused(QStringLiteral("script %1 is record %2 already")
                              .arg(scriptId, QString::number(numbers.value(scriptId))));
        }
        numbers.insert(scriptId, i + 1);
        records.append(esi);
    }
    return records;
}

int runImport(const Context& context, const QCommandLineParser& parser, const QStringList& arguments)
{
    const QString source = arguments.value(0, QStringLiteral("-"));
    const bool fromStandardInput = source == QLatin1String("-");
    const QByteArray data = fromStandardInput ? readStandardInput() : readFile(source, true);
    const QVector<Esi> records
        = importedRecords(context.root, fromStandardInput ? QStringLiteral("<stdin>") : source, data);

    const bool replace = parser.isSet(QStringLiteral("replace"));
    requireBindle(context);
    updateIndex(context, false, [&](ScriptsJsParser& index) {
        for (const Esi& esi : records) {
            if (!replace && index.hasExportedScriptInformation(esi.id()))
                throw failure(
                    QStringLiteral("script %1 is already in the index (--replace replaces it)").arg(esi.id()));
        }
        index.addExportedScriptInformations(records);
    });
    return printListing(context, records, {}, recordJson, [](const Esi& esi) { return QStringList{esi.id()}; });
}

// remove

// Every record can be removed, whatever its script id: the index is keyed by
// text, not by a place on disk.
int runRemove(const Context& context, const QCommandLineParser&, const QStringList& arguments)
{
    requireBindle(context);
    updateIndex(context, true,
        [&](ScriptsJsParser& index) { index.removeExportedScriptInformation(givenScriptId(index, arguments.at(0))); });
    return 0;
}

// topics

int runTopics(const Context& context, const QCommandLineParser&, const QStringList& arguments)
{
    requireBindle(context);
    const QString& given = arguments.at(0);
    const std::optional<QString> printed = unescaped(given);
    const QString scriptId = QFileInfo::exists(scriptLocation(context.root, given)) || !printed ? given : *printed;
    return printListing(context, readTopics(topicsJsLocation(context.root, scriptId)),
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

// One finding of check, at a file and, where known, a line and column in it.
struct Problem
{
    QString path;
    QString message;
    int line = 0;
    int column = 0;
};

Problem located(const LocatedError& e, const QString& what)
{
    return {e.path(), what + e.reason(), e.line(), e.column()};
}

void checkRecord(const QString& root, const StorableScriptIds& storable, const ExportedScriptInformation& esi,
    QList<Problem>& problems)
{
    const QString scriptId = esi.id();
    const QString uncreatable = storable.whyNot(scriptId);
    if (!uncreatable.isEmpty()) {
        problems.append({scriptsJsLocation(root), uncreatable});
        return;
    }
    for (const Location& location : locationsOf(root, scriptId)) {
        if (!present(location))
            problems.append({location.path, QStringLiteral("%1 of script %2 is missing").arg(location.name, scriptId)});
    }
    const QString topicsJs = topicsJsLocation(root, scriptId);
    if (!QFileInfo(topicsJs).isFile())
        return;
    QVector<Topic> topics;
    const QString doNotRead = QStringLiteral("topics do not read: ");
    try {
        topics = readTopics(topicsJs);
    } catch (const LocatedError& e) {
        problems.append(located(e, doNotRead));
        return;
    } catch (const std::exception& e) {
        problems.append({topicsJs, doNotRead + messageOf(e)});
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

// A lock file whose holder is gone. The next writer takes it over; until
// then it tells whose save did not finish. Something other than a file
// under the lock's name blocks every writer, or is taken over by the next.
void checkLockFile(const QString& root, QList<Problem>& problems)
{
    const QString path = scriptsJsLockLocation(root);
    const QFileInfo entry(path);
    if (entry.isSymLink()) {
        problems.append({path, QStringLiteral("symbolic link in place of the lock file; the next writer removes it")});
        return;
    }
    if (entry.exists() && !entry.isFile()) {
        problems.append(
            {path, QStringLiteral("lock file that is not a regular file; writers wait for it until they time out")});
        return;
    }
    const std::optional<ScriptsJsLockHolder> holder = ScriptsJsLock::holder(root);
    if (holder && !holder->alive) {
        problems.append({path,
            QStringLiteral("lock file left by process %1 on host %2, which is gone")
                .arg(QString::number(holder->pid), holder->hostName)});
    }
}

// What a scripts directory entry is, where the lock leaves it behind.
std::optional<QString> lockLeftover(const QFileInfo& entry)
{
    const QString name = entry.fileName();
    if (name.startsWith(QLatin1String("scripts.js.lock.break-")))
        return QStringLiteral("lock file set aside by a writer that died while taking it over");
    if (name == QLatin1String("scripts.js.lock.rmlock"))
        return QStringLiteral("breaker's file left by a writer that died while taking a lock over");
    if (name.startsWith(QLatin1String(".fuse_hidden")))
        return QStringLiteral("file that a FUSE mount kept for a file removed while open");
    if (name == QLatin1String("scripts.js.lock.guard") && (entry.isSymLink() || !entry.isFile()))
        return QStringLiteral("guard of the lock that is not a regular file; writers cannot take a lock over");
    return std::nullopt;
}

// Entries of the scripts directory that the index does not account for,
// and what the lock left behind. A writer saves through a temporary file
// beside the index, so they are looked for under the writer lock: a
// temporary file then is a leftover, never a save still running. The lock
// is tried once, never waited for; where a writer holds it, or it cannot be
// taken for lack of permission, temporary files are left alone while a
// writer holds it.
void checkScriptsDirectory(const Context& context, const QSet<QString>* scriptIds, QList<Problem>& problems)
{
    const QString& root = context.root;
    const QString scriptsPath = scriptsLocation(root);
    std::optional<ScriptsJsLock> lock;
    if (QFileInfo(scriptsPath).isDir() && ::access(QFile::encodeName(scriptsPath).constData(), W_OK) == 0) {
        try {
            lock.emplace(root, std::chrono::milliseconds(0));
        } catch (const ScriptsJsLockTimeoutError&) {
            // Held by a writer (or blocked): looked for without the lock.
        }
    }
    const std::optional<ScriptsJsLockHolder> holder = lock ? std::nullopt : ScriptsJsLock::holder(root);
    const bool writerMayBeSaving = holder && holder->alive;

    static const QRegularExpression saveLeftover(QStringLiteral("^scripts\\.js\\.[A-Za-z0-9]{6}$"));
    // Where others may write the scripts directory, a save opens in a
    // private directory beside the index first.
    static const QRegularExpression saveDirectoryLeftover(QStringLiteral("^\\.bdl2-save-[A-Za-z0-9]{12}$"));
    static const QString archiveSuffix = QStringLiteral(".tar.bz2");
    const QDir scriptsDir(scriptsPath);
    const QFileInfoList entries
        = scriptsDir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        const QString path = scriptsDir.path() + QDir::separator() + name;
        // The lock file itself is checkLockFile's.
        if (name == QFileInfo(scriptsJsLockLocation(root)).fileName())
            continue;
        if (const std::optional<QString> leftover = lockLeftover(entry)) {
            problems.append({path, *leftover});
        } else if (saveLeftover.match(name).hasMatch()) {
            if (!writerMayBeSaving)
                problems.append({path, QStringLiteral("temporary file left by an interrupted save")});
        } else if (saveDirectoryLeftover.match(name).hasMatch() && entry.isDir()) {
            if (!writerMayBeSaving)
                problems.append({path, QStringLiteral("temporary directory left by an interrupted save")});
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
    const QString indexPath = scriptsJsLocation(context.root);
    const QString doesNotLoad = QStringLiteral("index does not load: ");
    QList<Problem> problems;
    QSet<QString> scriptIds;
    bool indexLoaded = false;
    try {
        const ScriptsJsParser index = readIndex(context, true);
        indexLoaded = true;
        const StorableScriptIds storable(context.root);
        for (const SaveChange& change : saveChanges(indexPath))
            problems.append({indexPath, change.message, change.line});
        for (const ExportedScriptInformation& esi : index.getExportedScriptInformations()) {
            scriptIds.insert(esi.id());
            checkRecord(context.root, storable, esi, problems);
        }
    } catch (const LocatedError& e) {
        problems.append(located(e, doesNotLoad));
    } catch (const std::exception& e) {
        problems.append({indexPath, doesNotLoad + messageOf(e)});
    }
    checkLockFile(context.root, problems);
    checkScriptsDirectory(context, indexLoaded ? &scriptIds : nullptr, problems);

    if (context.json) {
        QJsonArray array;
        for (const Problem& problem : problems) {
            QJsonObject json{{QLatin1String("path"), problem.path}, {QLatin1String("problem"), problem.message}};
            if (problem.line > 0)
                json.insert(QLatin1String("line"), problem.line);
            if (problem.column > 0)
                json.insert(QLatin1String("column"), problem.column);
            array.append(json);
        }
        printJson(context, QJsonDocument(array));
    } else if (problems.isEmpty()) {
        context.out << "no problems found\n";
    } else {
        for (const Problem& problem : problems) {
            context.out << escaped(LocatedError::place(problem.path, problem.line, problem.column)) << ": "
                        << escaped(problem.message) << '\n';
        }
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
        {QStringLiteral("list"), QStringLiteral("List the scripts index, in index order."), {}, addListOptions,
            runList},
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
        {QStringLiteral("import"),
            QStringLiteral("Add the records of a JSON array in the form that 'bdl2 --json list' prints, all in one "
                           "save (creating the index where it is missing), and print their script ids. Every record "
                           "is checked before anything is written."),
            {{QStringLiteral("FILE"), QStringLiteral("The JSON file to read; - or none reads standard input."), true}},
            addImportOptions, runImport},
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

void requireHome(const QString& consequence)
{
    if (qEnvironmentVariableIsEmpty("HOME"))
        throw UsageError(QStringLiteral("HOME is unset or empty, so ") + consequence);
}

const Command* findCommand(const QString& name)
{
    for (const Command& command : commands()) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}
