#include "documents.h"

#include "index_access.h"
#include "jsontext.h"

#include <json_object.h>
#include <record_form.h>
#include <tools.h>

#include <QtCore/QDateTime>
#include <QtCore/QHash>

#include <algorithm>
#include <exception>

using namespace BindleManager;

namespace {

// A JS document that the library found no JSON value in, in bdl2's words:
// the library's message names neither the file nor the cause.
[[noreturn]] void throwNoValue(const QString& path, const QByteArray& data, const QString& what)
{
    if (data.trimmed().isEmpty())
        throw LocatedError(
            path, 0, 0, data.isEmpty() ? QStringLiteral("is empty") : QStringLiteral("holds only white space"));
    throw LocatedError(path, 0, 0, QStringLiteral("holds no JSON %1").arg(what));
}

// The content that the library's load judged, which its error carries;
// nothing where the error carries none.
template<typename Error>
QByteArray judgedContent(const Error& error)
{
    const auto* content = dynamic_cast<const JsDocumentContent*>(&error);
    return content ? content->content() : QByteArray();
}

// A topic that is not valid, at the line where it starts in content, the
// file's as the library judged it.
[[noreturn]] void throwBadTopic(const QString& path, const QByteArray& content, int index, const QString& message)
{
    const QList<JsonText::Entry> entries = JsonText::ofJsDocument(content, false).entries();
    const int line = index >= 0 && index < entries.size() ? entries.at(index).line : 0;
    throw LocatedError(path, line, 0, QStringLiteral("topic %1: %2").arg(QString::number(index + 1), message));
}

// Qt's reason, out of the library's message "json parse error: REASON - at
// offset N".
QString parseReason(const TarnUtils::JsonParseError& error)
{
    static const QLatin1String prefix("json parse error: ");
    static const QLatin1String offset(" - at offset ");
    QString reason = QString::fromUtf8(error.what());
    if (reason.startsWith(prefix))
        reason.remove(0, prefix.size());
    const qsizetype at = reason.lastIndexOf(offset);
    return at < 0 ? reason : reason.left(at);
}

// A JS document's JSON that does not parse, at the place the library names.
LocatedError locatedParseError(const QString& path, const JsDocumentParseError& error)
{
    return LocatedError(path, error.line(), error.column(), parseReason(error));
}

// A JS document the library found no JSON text in is said to be so, by the
// content it read. Called in the handler of error, which it throws again
// where the content holds JSON text after all.
[[noreturn]] void throwWithoutValue(const QString& path, const JsDocumentValueError& error, bool isObject)
{
    if (JsonText::ofJsDocument(error.content(), isObject).json().isEmpty())
        throwNoValue(path, error.content(), isObject ? QStringLiteral("object") : QStringLiteral("array"));
    throw;
}

} // namespace

void throwBadRecord(const QString& indexPath, const QByteArray& content, const QString& member, const QString& message)
{
    // The text gives the line of the member, and its value: of two members
    // with one name, a parse keeps the last.
    const JsonText text = JsonText::ofJsDocument(content, true);
    const QList<JsonText::Entry> entries = text.entries();
    const auto kept = std::find_if(
        entries.crbegin(), entries.crend(), [&](const JsonText::Entry& entry) { return entry.name == member; });
    const int line = kept == entries.crend() ? 0 : kept->line;
    const QString fault = kept == entries.crend() ? QString() : recordJsonFault(text.valueOf(*kept));
    throw LocatedError(
        indexPath, line, 0, QStringLiteral("member '%1': %2").arg(member, fault.isEmpty() ? message : fault));
}

void rethrowLocated(const QString& indexPath)
{
    try {
        throw;
    } catch (const JsDocumentEncodingError& e) {
        throw locatedEncodingError(e);
    } catch (const JsDocumentParseError& e) {
        throw locatedParseError(indexPath, e);
    } catch (const ScriptsJsRecordError& e) {
        throwBadRecord(indexPath, judgedContent(e), e.member(), QString::fromUtf8(e.what()));
    } catch (const JsDocumentValueError& e) {
        throwWithoutValue(indexPath, e, true);
    }
}

namespace {

// The topics that read gives, its failures located in the file at path.
template<typename Read>
QVector<Topic> locatedTopics(const QString& path, Read read)
{
    try {
        return read();
    } catch (const JsDocumentParseError& e) {
        throw locatedParseError(path, e);
    } catch (const TopicError& e) {
        throwBadTopic(path, judgedContent(e), e.index(),
            QString::fromUtf8(dynamic_cast<const std::exception&>(e).what()));
    } catch (const JsDocumentValueError& e) {
        throwWithoutValue(path, e, false);
    }
}

} // namespace

QVector<Topic> readTopics(const QString& root, const QString& scriptId)
{
    return locatedTopics(topicsJsLocation(root, scriptId), [&] { return readTopicsJs(root, scriptId, true); });
}

QVector<Topic> readTopics(const QString& path, const QByteArray& content)
{
    return locatedTopics(path, [&] { return topicsOfJsDocument(path, content, true); });
}

QList<DroppedMember> droppedMembers(const QJsonObject& record)
{
    const QStringList& carried = recordJsonMembers();
    const QStringList& carriedInTime = recordTimeJsonMembers();
    static const QString notCarried = QStringLiteral("not part of the record form");

    QList<DroppedMember> dropped;
    // The members a record must have are there, so a record no larger than
    // what it carries holds nothing else; only a larger one is walked.
    const qsizetype required = 5;
    const auto customName = record.constFind(QLatin1String("scriptCustomName"));
    const bool hasCustomName = customName != record.constEnd();
    if (record.size() > required + (hasCustomName ? 1 : 0)) {
        for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
            if (!carried.contains(it.key()))
                dropped.append({it.key(), notCarried});
        }
    }
    const QJsonObject createdAt = record.value(QLatin1String("createdAt")).toObject();
    if (createdAt.size() > 1 + (createdAt.contains(QLatin1String("iso")) ? 1 : 0)) {
        for (auto it = createdAt.constBegin(); it != createdAt.constEnd(); ++it) {
            if (!carriedInTime.contains(it.key()))
                dropped.append({QStringLiteral("createdAt.") + it.key(), notCarried});
        }
    }
    if (hasCustomName && !customName->isString())
        dropped.append({customName.key(), QStringLiteral("not a string, so the record has no custom name")});
    return dropped;
}

namespace {

// Of two members with one name, a parse keeps the last; the next save drops
// the others.
QList<SaveChange> repeatedMembers(const QList<JsonText::Entry>& entries, const QHash<QString, int>& lastLine)
{
    QList<SaveChange> changes;
    for (const JsonText::Entry& entry : entries) {
        const int kept = lastLine.value(entry.name);
        if (kept == entry.line)
            continue;
        changes.append({QStringLiteral("memberRepeated"), QString(), entry.line,
            QStringLiteral("member '%1' appears again on line %2; only that one is read, and the next save drops "
                           "this one")
                .arg(entry.name, QString::number(kept))});
    }
    return changes;
}

// A member of the index with the script id of its record. A loaded index
// holds only valid records, so their id fields read as the library reads them.
struct IndexMember
{
    QString name;
    QJsonObject record;
    QString scriptId;
};

QList<IndexMember> membersOf(const QJsonObject& index)
{
    QList<IndexMember> members;
    members.reserve(index.size());
    for (auto it = index.constBegin(); it != index.constEnd(); ++it) {
        QJsonObject record = it.value().toObject();
        QString scriptId = idFieldsOf(record).id();
        members.append({it.key(), std::move(record), std::move(scriptId)});
    }
    return members;
}

// The "iso" text that the next save writes for the record's creation time,
// where the record holds another; empty where it holds that one or none.
// The library writes the time of "secsSinceEpoch", in UTC, to the second.
QString isoRewrite(const QJsonObject& record)
{
    const QJsonObject createdAt = record.value(QLatin1String("createdAt")).toObject();
    const QJsonValue iso = createdAt.value(QLatin1String("iso"));
    if (iso.isUndefined())
        return QString();
    const QString written
        = QDateTime::fromSecsSinceEpoch(createdAt.value(QLatin1String("secsSinceEpoch")).toInteger(), Qt::UTC)
              .toString(Qt::ISODate);
    return iso.toString() == written ? QString() : written;
}

// What the next save does to one member that holds the record of scriptId,
// where kept is the member whose record the index keeps for that id.
void appendMemberChanges(const QString& name, const QJsonObject& record, const QString& scriptId, const QString& kept,
    int line, QList<SaveChange>& changes)
{
    if (kept != name) {
        changes.append({QStringLiteral("memberShadowed"), scriptId, line,
            QStringLiteral("member '%1' holds script %2, as member '%3' does; the index keeps the record of "
                           "'%3', and the next save drops this one")
                .arg(name, scriptId, kept)});
        return;
    }
    if (name != scriptId) {
        changes.append({QStringLiteral("memberRenamed"), scriptId, line,
            QStringLiteral("member '%1' holds the record of script %2; the next save writes it as member '%2'")
                .arg(name, scriptId)});
    }
    for (const DroppedMember& dropped : droppedMembers(record)) {
        changes.append({QStringLiteral("memberDropped"), scriptId, line,
            QStringLiteral("member '%1': '%2' is %3; the next save drops it")
                .arg(name, dropped.member, dropped.reason)});
    }
    const QString iso = isoRewrite(record);
    if (!iso.isEmpty()) {
        changes.append({QStringLiteral("timeRewritten"), scriptId, line,
            QStringLiteral("member '%1': \"createdAt.iso\" is '%2', not the time of \"secsSinceEpoch\", %3; the "
                           "next save writes that")
                .arg(name, record.value(QLatin1String("createdAt")).toObject().value(QLatin1String("iso")).toString(),
                    iso)});
    }
}

} // namespace

namespace {

QList<SaveChange> changesOfMembers(const QList<JsonText::Entry>& entries, const QList<IndexMember>& members)
{
    QHash<QString, int> lastLine;
    lastLine.reserve(entries.size());
    for (const JsonText::Entry& entry : entries)
        lastLine.insert(entry.name, entry.line);
    QList<SaveChange> changes = repeatedMembers(entries, lastLine);

    // Members are read in ascending order of name; of those that hold the
    // same script id, the index keeps the last.
    QHash<QString, QString> keptMember;
    keptMember.reserve(members.size());
    for (const IndexMember& member : members)
        keptMember.insert(member.scriptId, member.name);
    for (const IndexMember& member : members) {
        appendMemberChanges(member.name, member.record, member.scriptId, keptMember.value(member.scriptId),
            lastLine.value(member.name), changes);
    }
    std::stable_sort(
        changes.begin(), changes.end(), [](const SaveChange& a, const SaveChange& b) { return a.line < b.line; });
    return changes;
}

} // namespace

QList<SaveChange> saveChanges(const QList<JsonText::Entry>& entries, const QJsonObject& index)
{
    return changesOfMembers(entries, membersOf(index));
}

std::optional<QList<SaveChange>> saveChanges(
    const QList<JsonText::Entry>& entries, const QList<BindleManager::ScriptsJsRecord>& records)
{
    QList<IndexMember> members;
    members.reserve(records.size());
    for (const BindleManager::ScriptsJsRecord& record : records) {
        if (!record.holdsRecordFormOnly)
            return std::nullopt;
        // A record that holds only its form drops nothing: its object is not needed.
        members.append({record.member, QJsonObject(), record.record.id()});
    }
    return changesOfMembers(entries, members);
}

namespace {

LocatedError notValidUtf8(const QString& path, int line, int column, uchar byte)
{
    return LocatedError(path, line, column,
        QStringLiteral("byte 0x%1 is not valid UTF-8, and saving would replace it; bdl2 leaves the file as it is")
            .arg(byte, 2, 16, QLatin1Char('0')));
}

} // namespace

void requireValidUtf8(const QString& path, const QByteArray& data)
{
    const std::optional<InvalidUtf8> invalid = firstInvalidUtf8(data);
    if (invalid)
        throw notValidUtf8(path, invalid->line, invalid->column, invalid->byte);
}

LocatedError locatedEncodingError(const JsDocumentEncodingError& error)
{
    return notValidUtf8(error.filePath(), error.line(), error.column(), error.byte());
}
