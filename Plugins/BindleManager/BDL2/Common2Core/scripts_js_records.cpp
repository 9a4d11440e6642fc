#include "scripts_js_records.h"

#include "date_time_encoding.h"
#include "document_content_p.h"
#include "exported_script_information_p.h"
#include "js_document.h"
#include "local_times_p.h"
#include "record_form.h"
#include "scripts_js_parser.h"
#include "scripts_js_update.h"
#include "scripts_js_update_p.h"
#include "tools.h"
#include "tools_p.h"

#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace BindleManager {

namespace {

using UploadState = ExportedScriptInformation::UploadState;

// As often as readScriptsJs() tries a read that a replaced file made stale.
constexpr int staleReadAttempts = 10;

// The creation times a record may hold here: years 1 to 9999. Every such
// time converts to local time; the rest is left to fromJson().
constexpr std::int64_t firstSecond = -62135596800;
constexpr std::int64_t lastSecond = 253402300799;

QString textOf(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A name whose UTF-8 has a four-byte sequence holds a character outside the
// Basic Multilingual Plane, where UTF-16 and UTF-8 order strings apart:
// such an index is left to the load, whose order then decides.
bool inBasicPlane(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

std::optional<QString> nonEmptyString(simdjson::dom::element value)
{
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS || text.empty())
        return std::nullopt;
    return textOf(text);
}

std::optional<int> positiveInt(simdjson::dom::element value)
{
    std::int64_t number = 0;
    if (!value.is_int64() || value.get_int64().get(number) != simdjson::SUCCESS || number < 1
        || number > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(number);
}

// The time of a "createdAt" that holds "secsSinceEpoch" as a whole number
// of seconds in range, and beside it at most "iso", the text a save writes
// for it: another one the next save rewrites, which the library's load
// tells.
std::optional<QDateTime> plainTime(simdjson::dom::element value, LocalTimes& times)
{
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    std::optional<std::string_view> iso;
    std::optional<std::int64_t> secs;
    for (const simdjson::dom::key_value_pair member : object) {
        std::string_view text;
        if (member.key == "iso" && !iso && member.value.get_string().get(text) == simdjson::SUCCESS) {
            iso = text;
        } else if (member.key == "secsSinceEpoch" && !secs && member.value.is_int64()) {
            secs = int64_t(member.value.get_int64());
        } else {
            return std::nullopt;
        }
    }
    if (!secs || *secs < firstSecond || *secs > lastSecond || (iso && !isIsoOfSecs(*iso, *secs)))
        return std::nullopt;
    QDateTime time = times.fromSecsSinceEpoch(*secs);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

// The record of a member that holds the record form and nothing else, each
// member of it once and of the type fromJson() takes without converting;
// nothing for any other value, which the library's load judges.
std::optional<ExportedScriptInformation> plainRecord(simdjson::dom::element value, LocalTimes& times)
{
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    ExportedScriptInformation esi;
    bool hasTime = false, hasExerciseId = false, hasExerciseName = false, hasScriptId = false, hasScriptName = false,
         hasCustomName = false;
    for (const simdjson::dom::key_value_pair member : object) {
        const std::string_view key = member.key;
        if (key == "createdAt" && !hasTime) {
            std::optional<QDateTime> time = plainTime(member.value, times);
            if (!time)
                return std::nullopt;
            esi.createdAt = std::move(*time);
            hasTime = true;
        } else if (key == "exerciseId" && !hasExerciseId) {
            const std::optional<int> id = positiveInt(member.value);
            if (!id)
                return std::nullopt;
            esi.exercise.id = *id;
            hasExerciseId = true;
        } else if (key == "exerciseName" && !hasExerciseName) {
            std::optional<QString> name = nonEmptyString(member.value);
            if (!name)
                return std::nullopt;
            esi.exercise.name = std::move(*name);
            hasExerciseName = true;
        } else if (key == "scriptId" && !hasScriptId) {
            const std::optional<int> id = positiveInt(member.value);
            if (!id)
                return std::nullopt;
            esi.script.id = *id;
            hasScriptId = true;
        } else if (key == "scriptName" && !hasScriptName) {
            std::optional<QString> name = nonEmptyString(member.value);
            if (!name)
                return std::nullopt;
            esi.script.name = std::move(*name);
            hasScriptName = true;
        } else if (key == "scriptCustomName" && !hasCustomName) {
            std::string_view text;
            if (member.value.get_string().get(text) != simdjson::SUCCESS)
                return std::nullopt;
            esi.script.customName = textOf(text);
            hasCustomName = true;
        } else {
            return std::nullopt;
        }
    }
    if (!hasTime || !hasExerciseId || !hasExerciseName || !hasScriptId || !hasScriptName)
        return std::nullopt;
    esi.local = true;
    esi.uploaded = UploadState::BdlUnknownUploadState;
    return esi;
}

struct Member
{
    std::string_view name;
    simdjson::dom::element value;
};

// The members of the JSON text in the order Qt's parser keeps them; nothing
// where a name repeats or falls outside the Basic Multilingual Plane, or
// where the text is no JSON object that simdjson takes. The text must be
// followed by simdjson's padding, which spares simdjson a copy of it.
std::optional<std::vector<Member>> membersOf(simdjson::dom::parser& parser, const char* json, size_t size)
{
    simdjson::dom::object object;
    if (parser.parse(json, size, false).get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    std::vector<Member> members;
    members.reserve(object.size());
    for (const simdjson::dom::key_value_pair member : object) {
        if (!inBasicPlane(member.key))
            return std::nullopt;
        members.push_back({member.key, member.value});
    }
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    const auto repeated = std::adjacent_find(
        members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name == b.name; });
    if (repeated != members.end())
        return std::nullopt;
    return members;
}

// The records of an index's content where it is the plain form a save
// writes; nothing otherwise. The content gains simdjson's padding.
std::optional<QList<ScriptsJsRecord>> plainRecords(QByteArray& content)
{
    const qsizetype start = content.indexOf('{');
    const qsizetype last = start < 0 ? -1 : content.lastIndexOf('}');
    if (start < 0 || last < start)
        return std::nullopt;
    const qsizetype size = last - start + 1;
    // Qt's parser takes no more; such a text fails in the library's load.
    if (size > TarnUtils::maxJsonTextSize)
        return std::nullopt;
    // Growing a large buffer moves its pages rather than its bytes.
    content.append(QByteArray(simdjson::SIMDJSON_PADDING, ' '));
    simdjson::dom::parser parser;
    const std::optional<std::vector<Member>> members = membersOf(parser, content.constData() + start, size_t(size));
    if (!members)
        return std::nullopt;
    QList<ScriptsJsRecord> records;
    records.reserve(qsizetype(members->size()));
    LocalTimes times;
    for (const Member& member : *members) {
        std::optional<ExportedScriptInformation> record = plainRecord(member.value, times);
        if (!record)
            return std::nullopt;
        records.append({textOf(member.name), std::move(*record), true});
    }
    return records;
}

bool holdsRecordFormOnly(const QJsonObject& record)
{
    const QStringList& carried = recordJsonMembers();
    const QStringList& carriedInTime = recordTimeJsonMembers();
    for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
        if (!carried.contains(it.key()))
            return false;
    }
    const QJsonObject createdAt = record.value(QLatin1String("createdAt")).toObject();
    for (auto it = createdAt.constBegin(); it != createdAt.constEnd(); ++it) {
        if (!carriedInTime.contains(it.key()))
            return false;
    }
    // A save writes the "iso" of "secsSinceEpoch".
    const auto iso = createdAt.constFind(QLatin1String("iso"));
    if (iso != createdAt.constEnd()
        && (!iso->isString()
            || !isIsoOfSecs(iso->toString().toStdString(),
                createdAt.value(QLatin1String("secsSinceEpoch")).toInteger())))
        return false;
    const auto customName = record.constFind(QLatin1String("scriptCustomName"));
    return customName == record.constEnd() || customName->isString();
}

// The records of the library's load, listed by member.
QList<ScriptsJsRecord> recordsOf(const ScriptsJsParser& index)
{
    const QJsonObject json = index.get();
    QList<ScriptsJsRecord> records;
    records.reserve(json.size());
    LocalTimes times;
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        // The load read every member as a record already.
        records.append({it.key(), recordFromJson(it.value(), true, UploadState::BdlUnknownUploadState, &times),
            holdsRecordFormOnly(it.value().toObject())});
    }
    return records;
}

} // namespace

QList<ScriptsJsRecord> readScriptsJsRecords(const QString& root, bool mustExist, QByteArray& content)
{
    content = readFileRetryingStale(scriptsJsLocation(root), mustExist, staleReadAttempts, maxJsDocumentSize());
    if (!QLoggingCategory::defaultCategory()->isWarningEnabled()) {
        // The padding that the plain read appends is no part of the file.
        const qsizetype size = content.size();
        std::optional<QList<ScriptsJsRecord>> records = plainRecords(content);
        content.truncate(size);
        if (records)
            return std::move(*records);
    }
    return recordsOf(scriptsJsOfContent(root, content, mustExist));
}

QList<ScriptsJsRecord> readScriptsJsRecords(const QString& root, bool mustExist)
{
    // The load's log lines carry the object itself: only the load gives them.
    if (QLoggingCategory::defaultCategory()->isWarningEnabled())
        return recordsOf(readScriptsJs(root, mustExist));
    // Read once: whatever the file holds is judged in these bytes.
    QByteArray content
        = readFileRetryingStale(scriptsJsLocation(root), mustExist, staleReadAttempts, maxJsDocumentSize());
    const qsizetype size = content.size();
    if (std::optional<QList<ScriptsJsRecord>> records = plainRecords(content))
        return std::move(*records);
    // Without the padding the plain read gave it.
    content.truncate(size);
    return recordsOf(scriptsJsOfContent(root, content, mustExist));
}

} // namespace BindleManager
