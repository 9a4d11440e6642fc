/*
 * Builds the argument list of a command that takes script ids and later settles which record each
 * argument names. withScriptIds() gathers ids from --id-json, the command line and standard input,
 * and puts a NUL before those that came as JSON. givenScriptId() takes that mark off and returns
 * such an id untouched, while an unmarked one is tried against the index both as written and
 * unescaped. An id from withScriptIds() therefore has to pass through givenScriptId() or exactId()
 * before it is used.
 */
#include "script_id_arguments.h"

#include "failures.h"
#include "text.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <optional>

#include <unistd.h>

using namespace BindleManager;

namespace {

QString idFromJson(const QString& json)
{
    // The brackets make a bare string an array, which QJsonDocument can hold at the top. Text that
    // fails to parse leaves an empty array and "a","b" leaves two elements; the size test refuses
    // both.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + json.toUtf8() + QByteArray("]"));
    const QJsonArray array = document.array();
    if (array.size() != 1 || !array.first().isString()) {
        throw UsageError(
            QStringLiteral("--id-json: %1 is not a JSON string, such as \"12.5-intro\" with its quotes").arg(json));
    }
    return array.first().toString();
}

const QString inputForms = QStringLiteral(
    "give the records that 'bdl2 --json list' prints (an array, or one a line as jq -c '.[]' gives them), or "
    "script ids one a line, as 'bdl2 list --ids' prints them");

// The script id of one record or id in JSON: a record's "id", or a string.
QString idOfJson(const QJsonValue& value, qsizetype number)
{
    if (value.isString())
        return value.toString();
    // A value that is no object turns into an empty one here, so a number or null in the array is
    // refused like a record without an id.
    const QJsonValue id = value.toObject().value(QLatin1String("id"));
    if (!id.isString()) {
        throw failure(
            QStringLiteral("<stdin>: record %1 has no \"id\" string; %2").arg(QString::number(number), inputForms));
    }
    return id.toString();
}

// One JSON document: an array of records (or of ids), or one record.
std::optional<QStringList> idsOfDocument(const QByteArray& data)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // Several records one a line are no single document: the second is a parse error, and the
    // caller then reads the input line by line. An empty array does parse, and gives an empty list
    // instead of nullopt.
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    QJsonArray values = document.array();
    if (document.isObject())
        values.append(document.object());
    QStringList ids;
    for (const QJsonValue& value : std::as_const(values))
        ids.append(exactIdArgument(idOfJson(value, ids.size() + 1)));
    return ids;
}

// One a line: a record or id in JSON where the line starts as JSON does
// (no script id starts with a brace or a quote), else a script id as bdl2
// prints it, which is resolved as an id on the command line is.
QStringList idsOfLines(const QByteArray& data)
{
    QStringList ids;
    const QList<QByteArray> lines = data.split('\n');
    // Blank lines are skipped but still counted, so the line number in the failure below matches
    // the input. The number passed to idOfJson() counts ids instead.
    for (qsizetype number = 1; number <= lines.size(); ++number) {
        const QByteArray& line = lines.at(number - 1);
        const QByteArray text = line.endsWith('\r') ? line.chopped(1) : line;
        if (text.trimmed().isEmpty())
            continue;
        // Only this test ignores leading blanks; a plain id is passed on with its blanks.
        const char first = text.trimmed().at(0);
        if (first != '{' && first != '"') {
            // As list --ids printed it, in the locale's encoding.
            ids.append(fromOutputEncoding(text));
            continue;
        }
        const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]");
        // Text that does not parse gives no element, and {"id":"a"},{"id":"b"} on one line gives
        // two; both are refused.
        if (document.array().size() != 1) {
            throw failure(QStringLiteral("<stdin>: line %1 is neither a JSON record nor a script id; %2")
                              .arg(QString::number(number), inputForms));
        }
        ids.append(exactIdArgument(idOfJson(document.array().first(), ids.size() + 1)));
    }
    return ids;
}

// The script ids on standard input, in any of the forms that bdl2 prints.
QStringList idsOnStandardInput()
{
    const QByteArray data = readStandardInput();
    const std::optional<QStringList> document = idsOfDocument(data);
    const QStringList ids = document ? *document : idsOfLines(data);
    if (ids.isEmpty())
        throw failure(QStringLiteral("<stdin>: no script ids; ") + inputForms);
    return ids;
}

} // namespace

QStringList withScriptIds(const Command& command, const QStringList& idJson, const QStringList& arguments)
{
    if (!takesScriptId(command)) {
        if (!idJson.isEmpty())
            throw UsageError(QStringLiteral("--id-json: %1 takes no script id").arg(command.name));
        return arguments;
    }
    QStringList given;
    for (const QString& json : idJson)
        given.append(exactIdArgument(idFromJson(json)));
    const bool repeats = command.arguments.first().repeatable;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        // For a command that takes one id, "-" stands for it only as the first argument and only
        // when --id-json gave none; elsewhere it is passed on as it is. For a repeatable one, a -
        // b with x and y on standard input becomes a x y b.
        const bool inIdPlace = repeats || (i == 0 && given.isEmpty());
        if (!inIdPlace || arguments.at(i) != QLatin1String("-")) {
            given.append(arguments.at(i));
            continue;
        }
        const QStringList ids = idsOnStandardInput();
        if (!repeats && ids.size() != 1) {
            throw failure(QStringLiteral("<stdin>: %1 records; %2 takes one script id")
                              .arg(QString::number(ids.size()), command.name));
        }
        given.append(ids);
    }
    return given;
}

QByteArray readStandardInput()
{
    QFile input;
    if (!input.open(STDIN_FILENO, QIODevice::ReadOnly))
        throw failure(QStringLiteral("cannot read standard input: ") + input.errorString());
    const QByteArray data = input.readAll();
    // readAll() returns what it got before an error, so without this test a list cut short would
    // pass for the whole.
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
    if (argument.startsWith(QChar(0)))
        return argument.mid(1);
    return std::nullopt;
}

namespace {

template<typename Index>
QString givenScriptIdOf(const Index& index, const QString& given)
{
    // The lambda makes this call pick the std::function overload, so both index types share one
    // rule.
    return givenScriptId([&](const QString& scriptId) { return index.hasExportedScriptInformation(scriptId); }, given);
}

} // namespace

QSet<QString> scriptIdsOf(const QJsonObject& index)
{
    QSet<QString> scriptIds;
    scriptIds.reserve(index.size());
    for (auto it = index.constBegin(); it != index.constEnd(); ++it) {
        // A record may stand under a member name other than the id its fields make, so both go in;
        // the set merges them where they agree.
        scriptIds.insert(it.key());
        scriptIds.insert(idFieldsOf(it.value().toObject()).id());
    }
    return scriptIds;
}

QString givenScriptId(const std::function<bool(const QString&)>& holds, const QString& given)
{
    // A marked id is returned without a look at the index, even one the index does not hold.
    if (const std::optional<QString> exact = exactId(given))
        return *exact;
    const std::optional<QString> printed = unescaped(given);
    // Text without escapes unescapes to itself, and the comparison keeps that from counting as a
    // second match. Given a\\b, the printed form is a\b: where the index holds only a\b, that is
    // returned; where it holds both, the call fails; where it holds neither, a\\b comes back as
    // written.
    const bool asPrinted = printed && *printed != given && holds(*printed);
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
