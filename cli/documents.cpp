#include "documents.h"

#include "jsontext.h"

#include <json_object.h>
#include <tools.h>

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QSet>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

using namespace BindleManager;

namespace {

using ArrayDocument = JsParser<TarnUtils::JsonArray, QJsonArray>;
using Esi = ExportedScriptInformation;

// The line of the member that a parse keeps: of two members with one name,
// Qt's parser keeps the last.
int lineOfMember(const QList<JsonText::Entry>& entries, const QString& name)
{
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (it->name == name)
            return it->line;
    }
    return 0;
}

// A JS document that the library found no JSON value in, in bdl2's words:
// the library's message names neither the file nor the cause.
[[noreturn]] void throwNoValue(const QString& path, const QByteArray& data, const QString& what)
{
    if (data.trimmed().isEmpty())
        throw LocatedError(
            path, 0, 0, data.isEmpty() ? QStringLiteral("is empty") : QStringLiteral("holds only white space"));
    throw LocatedError(path, 0, 0, QStringLiteral("holds no JSON %1").arg(what));
}

QString idFault(const QJsonObject& record, QLatin1String key)
{
    const auto it = record.constFind(key);
    if (it == record.constEnd())
        return QStringLiteral("no \"%1\"").arg(key);
    const QJsonValue value = it.value();
    if (!value.isDouble()) {
        const QString text = QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
        return QStringLiteral("\"%1\" is %2, not a number").arg(key, text.mid(1, text.size() - 2));
    }
    const double number = value.toDouble();
    if (number != std::floor(number))
        return QStringLiteral("\"%1\" is %2, not a whole number").arg(key, QString::number(number, 'g', 17));
    if (number < 1 || number > std::numeric_limits<int>::max()) {
        return QStringLiteral("\"%1\" is %2, out of range (1 to %3)")
            .arg(key, QString::number(number, 'g', 17), QString::number(std::numeric_limits<int>::max()));
    }
    return QString();
}

QString nameFault(const QJsonObject& record, QLatin1String key)
{
    const auto it = record.constFind(key);
    if (it == record.constEnd())
        return QStringLiteral("no \"%1\"").arg(key);
    if (!it.value().isString())
        return QStringLiteral("\"%1\" is not a string").arg(key);
    if (it.value().toString().isEmpty())
        return QStringLiteral("\"%1\" is empty").arg(key);
    return QString();
}

QString createdAtFault(const QJsonObject& record)
{
    const auto it = record.constFind(QLatin1String("createdAt"));
    if (it == record.constEnd())
        return QStringLiteral("no \"createdAt\" (the creation time)");
    if (!it.value().isObject())
        return QStringLiteral("\"createdAt\" is not an object with \"secsSinceEpoch\"");
    const QJsonObject createdAt = it.value().toObject();
    if (!createdAt.contains(QLatin1String("secsSinceEpoch")))
        return QStringLiteral("\"createdAt\" has no \"secsSinceEpoch\"");
    try {
        Esi::fromJson(QJsonObject{{QLatin1String("createdAt"), createdAt}, {QLatin1String("exerciseId"), 1},
                          {QLatin1String("exerciseName"), QLatin1String("e")}, {QLatin1String("scriptId"), 1},
                          {QLatin1String("scriptName"), QLatin1String("s")}},
            true, Esi::UploadState::BdlUnknownUploadState);
    } catch (const std::exception&) {
        return QStringLiteral("\"createdAt.secsSinceEpoch\" is not a number of seconds that a time can hold");
    }
    return QString();
}

} // namespace

QString recordFault(const QJsonValue& record)
{
    if (!record.isObject())
        return QStringLiteral("not a JSON object");
    const QJsonObject object = record.toObject();
    for (const QString& fault : {createdAtFault(object), idFault(object, QLatin1String("exerciseId")),
             nameFault(object, QLatin1String("exerciseName")), idFault(object, QLatin1String("scriptId")),
             nameFault(object, QLatin1String("scriptName"))}) {
        if (!fault.isEmpty())
            return fault;
    }
    return QString();
}

void rethrowLocated(const QString& indexPath)
{
    const std::exception_ptr failure = std::current_exception();
    QString message;
    bool parseError = false;
    try {
        std::rethrow_exception(failure);
    } catch (const TarnUtils::JsonParseError&) {
        parseError = true;
    } catch (const std::runtime_error& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        throw;
    }

    QByteArray data;
    try {
        data = readFile(indexPath, false);
    } catch (const std::exception&) {
        std::rethrow_exception(failure);
    }
    const JsonText text = JsonText::ofJsDocument(data, true);
    // An empty file reads as missing content, one without an object as none found.
    if (text.json().isEmpty() && (!data.isEmpty() || message == QLatin1String("js-file is missing content")))
        throwNoValue(indexPath, data, QStringLiteral("object"));
    const QJsonParseError error = text.parseError();
    if (text.json().isEmpty() || parseError != (error.error != QJsonParseError::NoError))
        std::rethrow_exception(failure);
    if (parseError)
        throw text.located(indexPath, error);

    // The library reads the members in ascending order of name and stops at
    // the first bad one; that is the one its message is about.
    const QJsonObject object = QJsonDocument::fromJson(text.json()).object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        try {
            Esi::fromJson(it.value(), true, Esi::UploadState::BdlUnknownUploadState);
        } catch (const std::exception& e) {
            if (QString::fromUtf8(e.what()) != message)
                break;
            const QString fault = recordFault(it.value());
            throw LocatedError(indexPath, lineOfMember(text.entries(), it.key()), 0,
                QStringLiteral("member '%1': %2").arg(it.key(), fault.isEmpty() ? message : fault));
        }
    }
    std::rethrow_exception(failure);
}

QVector<Topic> readTopics(const QString& path)
{
    QJsonArray array;
    try {
        array = ArrayDocument::read(QStringLiteral("topicsJs"), path, true);
    } catch (const FileReadError&) {
        throw;
    } catch (const std::runtime_error&) {
        const QByteArray data = readFile(path, true);
        if (!JsonText::ofJsDocument(data, false).json().isEmpty())
            throw;
        throwNoValue(path, data, QStringLiteral("array"));
    }
    // Broken JSON loads as an empty array; only a second look tells it from "[]".
    if (array.isEmpty()) {
        const JsonText text = JsonText::ofJsDocument(readFile(path, true), false);
        const QJsonParseError error = text.parseError();
        if (!text.json().isEmpty() && error.error != QJsonParseError::NoError)
            throw text.located(path, error);
    }
    try {
        return Topic::topicsFromJson(array);
    } catch (const std::exception& e) {
        const QList<JsonText::Entry> entries = JsonText::ofJsDocument(readFile(path, true), false).entries();
        for (qsizetype i = 0; i < array.size() && i < entries.size(); ++i) {
            try {
                Topic::topicsFromJson(QJsonArray{array.at(i)});
            } catch (const std::exception&) {
                throw LocatedError(path, entries.at(i).line, 0,
                    QStringLiteral("topic %1: %2").arg(QString::number(i + 1), QString::fromUtf8(e.what())));
            }
        }
        throw;
    }
}

QList<DroppedMember> droppedMembers(const QJsonObject& record)
{
    static const QSet<QString> carried
        = {QStringLiteral("createdAt"), QStringLiteral("exerciseId"), QStringLiteral("exerciseName"),
            QStringLiteral("scriptId"), QStringLiteral("scriptName"), QStringLiteral("scriptCustomName")};
    static const QSet<QString> carriedInTime = {QStringLiteral("iso"), QStringLiteral("secsSinceEpoch")};
    static const QString notCarried = QStringLiteral("not part of the record form");

    QList<DroppedMember> dropped;
    for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
        if (!carried.contains(it.key()))
            dropped.append({it.key(), notCarried});
    }
    const QJsonObject createdAt = record.value(QLatin1String("createdAt")).toObject();
    for (auto it = createdAt.constBegin(); it != createdAt.constEnd(); ++it) {
        if (!carriedInTime.contains(it.key()))
            dropped.append({QStringLiteral("createdAt.") + it.key(), notCarried});
    }
    const auto customName = record.constFind(QLatin1String("scriptCustomName"));
    if (customName != record.constEnd() && !customName->isString())
        dropped.append({customName.key(), QStringLiteral("not a string, so the record has no custom name")});
    return dropped;
}

QList<SaveChange> saveChanges(const QString& indexPath)
{
    const JsonText text = JsonText::ofJsDocument(readFile(indexPath, true), true);
    const QList<JsonText::Entry> entries = text.entries();
    const QJsonObject object = QJsonDocument::fromJson(text.json()).object();
    QList<SaveChange> changes;

    QHash<QString, int> lastLine;
    for (const JsonText::Entry& entry : entries)
        lastLine.insert(entry.name, entry.line);
    for (const JsonText::Entry& entry : entries) {
        if (lastLine.value(entry.name) != entry.line) {
            changes.append({QStringLiteral("memberRepeated"), QString(), entry.line,
                QStringLiteral("member '%1' appears again on line %2; only that one is read, and the next save drops "
                               "this one")
                    .arg(entry.name, QString::number(lastLine.value(entry.name)))});
        }
    }

    // Members are read in ascending order of name; of those that hold the
    // same script id, the index keeps the last.
    QList<QString> scriptIds;
    QHash<QString, QString> keptMember;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        scriptIds.append(Esi::fromJson(it.value(), true, Esi::UploadState::BdlUnknownUploadState).id());
        keptMember.insert(scriptIds.last(), it.key());
    }
    qsizetype index = 0;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString& name = it.key();
        const int line = lastLine.value(name);
        const QString& scriptId = scriptIds.at(index++);
        const QString kept = keptMember.value(scriptId);
        if (kept != name) {
            changes.append({QStringLiteral("memberShadowed"), scriptId, line,
                QStringLiteral("member '%1' holds script %2, as member '%3' does; the index keeps the record of "
                               "'%3', and the next save drops this one")
                    .arg(name, scriptId, kept)});
            continue;
        }
        if (name != scriptId) {
            changes.append({QStringLiteral("memberRenamed"), scriptId, line,
                QStringLiteral("member '%1' holds the record of script %2; the next save writes it as member '%2'")
                    .arg(name, scriptId)});
        }
        for (const DroppedMember& dropped : droppedMembers(it.value().toObject())) {
            changes.append({QStringLiteral("memberDropped"), scriptId, line,
                QStringLiteral("member '%1': '%2' is %3; the next save drops it")
                    .arg(name, dropped.member, dropped.reason)});
        }
    }
    std::stable_sort(
        changes.begin(), changes.end(), [](const SaveChange& a, const SaveChange& b) { return a.line < b.line; });
    return changes;
}

void requireValidUtf8(const QString& path, const QByteArray& data)
{
    const std::optional<InvalidUtf8> invalid = firstInvalidUtf8(data);
    if (!invalid)
        return;
    throw LocatedError(path, invalid->line, invalid->column,
        QStringLiteral("byte 0x%1 is not valid UTF-8, and saving would replace it; bdl2 leaves the file as it is")
            .arg(invalid->byte, 2, 16, QLatin1Char('0')));
}
