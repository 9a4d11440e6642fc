#include "command_support.h"

#include "documents.h"
#include "jsontext.h"
#include "text.h"

#include <scripts_js_update.h>
#include <tools.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <limits>

#include <unistd.h>

using namespace BindleManager;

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

QJsonObject recordJson(const Esi& esi)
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

ScriptsJsParser readIndex(const Context& context, bool mustExist)
{
    try {
        return readScriptsJs(context.root, mustExist);
    } catch (...) {
        rethrowLocated(scriptsJsLocation(context.root));
    }
}

namespace {

// The change, refused before it runs where saving would lose text.
std::function<void(ScriptsJsParser&)> keepingText(
    const QString& indexPath, const std::function<void(ScriptsJsParser&)>& change)
{
    return [indexPath, change](ScriptsJsParser& index) {
        requireValidUtf8(indexPath, readFile(indexPath, false));
        change(index);
    };
}

} // namespace

void updateIndex(const Context& context, bool mustExist, const std::function<void(ScriptsJsParser&)>& change)
{
    const QString indexPath = scriptsJsLocation(context.root);
    try {
        updateScriptsJs(context.root, mustExist, keepingText(indexPath, change), context.wait);
    } catch (const CommandFailure&) {
        throw;
    } catch (const UsageError&) {
        throw;
    } catch (const LocatedError&) {
        throw;
    } catch (...) {
        rethrowLocated(scriptsJsLocation(context.root));
    }
}

void addDryRunOption(QCommandLineParser& parser)
{
    parser.addOption({QStringLiteral("dry-run"), QStringLiteral("Print what would change, and change nothing.")});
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

void changeIndex(
    const Context& context, bool dryRun, bool mustExist, const std::function<void(ScriptsJsParser&)>& change)
{
    if (!dryRun) {
        updateIndex(context, mustExist, change);
        return;
    }
    ScriptsJsParser index = readIndex(context, mustExist);
    keepingText(scriptsJsLocation(context.root), change)(index);
}

void addBindleOptions(QCommandLineParser& parser)
{
    parser.addOptions({
        {QStringLiteral("local"), QStringLiteral("Work on the local bindle directory (the default root).")},
        {QStringLiteral("server"), QStringLiteral("Work on the upload directory.")},
    });
}

void addWriterOptions(QCommandLineParser& parser)
{
    addBindleOptions(parser);
    addDryRunOption(parser);
}

Context chosenBindle(const Context& context, const QCommandLineParser& parser)
{
    const bool local = parser.isSet(QStringLiteral("local"));
    const bool server = parser.isSet(QStringLiteral("server"));
    if (!local && !server)
        return context;
    if (local && server)
        throw UsageError(QStringLiteral("--local and --server name two bindles; give one"));
    if (context.rootGiven)
        throw UsageError(QStringLiteral("--%1 and --root name two bindles; give one")
                             .arg(local ? QStringLiteral("local") : QStringLiteral("server")));
    requireHome(QStringLiteral("the %1 has no place; set HOME or give --root DIR")
                    .arg(local ? QStringLiteral("local bindle directory") : QStringLiteral("upload directory")));
    Context chosen = context;
    chosen.root = local ? localBdlDir() : serverBdlDir();
    return chosen;
}

void requireBindle(const Context& context)
{
    if (!QFileInfo(scriptsLocation(context.root)).isDir())
        throw failure(QStringLiteral("no bindle at %1; create one with bdl2 init %1").arg(context.root));
}

StorableScriptIds::StorableScriptIds(const QString& root)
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

QString StorableScriptIds::whyNot(const QString& scriptId) const
{
    try {
        scriptLocation(m_root, scriptId);
    } catch (const std::exception& e) {
        return messageOf(e);
    }
    const qsizetype length = QFile::encodeName(QFileInfo(scriptArchiveLocation(m_root, scriptId)).fileName()).size();
    if (length <= m_nameMax)
        return QString();
    return QStringLiteral("script id '%1' is too long: its archive name would be %2 bytes, over the file name "
                          "limit of %3 bytes in the scripts directory")
        .arg(scriptId, QString::number(length), QString::number(m_nameMax));
}

QString requiredValue(const QCommandLineParser& parser, const QString& option)
{
    if (!parser.isSet(option))
        throw UsageError(QStringLiteral("missing option --%1").arg(option));
    return parser.value(option);
}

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

QString givenScriptId(const ScriptsJsParser& index, const QString& given)
{
    if (index.hasExportedScriptInformation(given))
        return given;
    const std::optional<QString> printed = unescaped(given);
    return printed && index.hasExportedScriptInformation(*printed) ? *printed : given;
}
