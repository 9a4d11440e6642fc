/*
 * Resolves script ids given as JSON, either in --id-json or as records on standard input, into the
 * plain argument list a command works on. withScriptIds decodes each --id-json text through
 * idFromJson, then walks the arguments and swaps a "-" in an id's place for what
 * idsOnStandardInput returns. Both routes pass their ids through exactIdArgument.
 */
#include "script_id_arguments.h"

#include "command_support.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace {

QString idFromJson(const QString& json)
{
    // The brackets make a lone string a document and expose extra values: "a","b" parses to two
    // elements and is refused, and text that does not parse yields an empty array.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + json.toUtf8() + QByteArray("]"));
    const QJsonArray array = document.array();
    if (array.size() != 1 || !array.first().isString()) {
        throw UsageError(
            QStringLiteral("--id-json: %1 is not a JSON string, such as \"12.5-intro\" with its quotes").arg(json));
    }
    return array.first().toString();
}

// The "id" of each record on standard input: an array of records, or one.
QStringList idsOnStandardInput()
{
    const QJsonDocument document = QJsonDocument::fromJson(readStandardInput());
    // array() is empty for a document that is an object, which is then appended as the one record.
    QJsonArray records = document.array();
    if (document.isObject())
        records.append(document.object());
    QStringList ids;
    for (const QJsonValue& record : std::as_const(records)) {
        const QJsonValue id = record.toObject().value(QLatin1String("id"));
        if (!id.isString()) {
            // Each earlier record has added exactly one id, so the size plus one is the number of
            // this record, counted from 1.
            throw failure(QStringLiteral("<stdin>: not the records that 'bdl2 --json list' prints: record %1 has no "
                                         "\"id\" string")
                              .arg(ids.size() + 1));
        }
        ids.append(exactIdArgument(id.toString()));
    }
    if (records.isEmpty())
        throw failure(QStringLiteral("<stdin>: no records, as 'bdl2 --json list' prints them"));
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
        // An id from --id-json already fills the single place, so for a command that takes one id
        // a first "-" then stays an ordinary argument.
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
