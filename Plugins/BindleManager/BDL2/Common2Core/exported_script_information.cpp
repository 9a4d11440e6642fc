#include "exported_script_information.h"
#include "exported_script_information_p.h"

#include "date_time_encoding.h"
#include "local_times_p.h"
#include "record_form.h"

#include <QtCore/QJsonObject>
#include <QtCore/QLatin1String>
#include <QtCore/QVariant>

#include <stdexcept>

namespace BindleManager {

namespace {

using UploadState = ExportedScriptInformation::UploadState;

// The member layouts of a record's JSON form, in Qt's member order, with
// null values. A record's objects are copies of these with the values
// replaced: a copy of a finished object costs one allocation, while each
// insert into a growing QJsonObject reallocates its storage.
struct JsonLayouts
{
    JsonLayouts()
    {
        const QJsonValue placeholder;
        for (const QString& name : recordTimeJsonMembers())
            dateTime.insert(name, placeholder);
        for (const QString& name : recordJsonMembers()) {
            customRecord.insert(name, placeholder);
            if (name != QLatin1String("scriptCustomName"))
                record.insert(name, placeholder);
        }
    }

    QJsonObject dateTime;     // iso, secsSinceEpoch
    QJsonObject record;       // createdAt, exerciseId, exerciseName, scriptId, scriptName
    QJsonObject customRecord; // createdAt, exerciseId, exerciseName, scriptCustomName, scriptId, scriptName
};

// Constants, built on first use and only ever copied.
const JsonLayouts& jsonLayouts()
{
    static const JsonLayouts layouts;
    return layouts;
}

} // namespace

static QJsonObject dateTimeToJson(const DateTimeEncoding& encoding)
{
    QJsonObject json = jsonLayouts().dateTime;
    auto member = json.begin();
    (member++).value() = encoding.iso;
    member.value() = QJsonValue(encoding.secsSinceEpoch);
    return json;
}

// Members are read through references into the object: value() would first
// copy each one into a QJsonValue. A missing member reads as value() gives
// it, the undefined value.
static int memberInt(const QJsonObject& obj, QLatin1String key)
{
    const auto it = obj.constFind(key);
    return it == obj.constEnd() ? 0 : it.value().toInt(0);
}

static QString memberString(const QJsonObject& obj, QLatin1String key)
{
    const auto it = obj.constFind(key);
    return it == obj.constEnd() ? QString() : it.value().toString();
}

// The member's value as a QJsonValue would give it: an object, or an
// empty object for anything else and for a missing member.
static QJsonObject memberObject(const QJsonObject& obj, QLatin1String key)
{
    const auto it = obj.constFind(key);
    return it == obj.constEnd() ? QJsonObject() : it.value().toObject();
}

// QVariant::toULongLong() of the member's variant. A JSON integer, the
// only kind a saved index holds, is a qlonglong, which converts bit for bit;
// it takes the shortcut past QMetaType's conversion.
static qulonglong memberULongLong(const QJsonObject& obj, QLatin1String key, bool* ok)
{
    const auto it = obj.constFind(key);
    const QVariant value = it == obj.constEnd() ? QJsonValue(QJsonValue::Undefined).toVariant() : it.value().toVariant();
    if (value.typeId() == QMetaType::LongLong) {
        *ok = true;
        return qulonglong(value.toLongLong());
    }
    return value.toULongLong(ok);
}

static QDateTime jsonToDateTime(const QJsonObject& obj, LocalTimes* times)
{
    bool k = false;
    const qulonglong secs = memberULongLong(obj, QLatin1String("secsSinceEpoch"), &k);
    const QDateTime ret = times ? times->fromSecsSinceEpoch(static_cast<qint64>(secs))
                                : QDateTime::fromSecsSinceEpoch(static_cast<qint64>(secs));
    if (!k)
        throw std::runtime_error("jsonToDateTime: !k");
    if (!ret.isValid())
        throw std::runtime_error("jsonToDateTime: !ret.isValid()");
    return ret;
}

// Writes value in decimal into the bytes before end; returns its first byte.
static char* decimalBefore(char* end, int value)
{
    unsigned magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
    do {
        *--end = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--end = '-';
    return end;
}

QString ExportedScriptInformation::id() const
{
    // The same text as "%1.%2%3".arg(exercise id).arg(script id).arg(suffix):
    // the custom name goes in last and verbatim, so percent signs in it are
    // never expanded. The digits go through a buffer so that an id costs
    // one allocation, not one per number.
    char digits[24];
    char* const end = digits + sizeof digits;
    char* begin = decimalBefore(end, script.id);
    *--begin = '.';
    begin = decimalBefore(begin, exercise.id);
    const QLatin1String ids(begin, end - begin);
    QString id;
    id.reserve(ids.size() + (script.customName.isEmpty() ? 0 : 1 + script.customName.size()));
    id.append(ids);
    if (!script.customName.isEmpty())
        id.append(QLatin1Char('-')).append(script.customName);
    return id;
}

QJsonObject recordToJson(const ExportedScriptInformation& esi, const DateTimeEncoding& createdAt)
{
    const bool custom = !esi.script.customName.isEmpty();
    QJsonObject json = custom ? jsonLayouts().customRecord : jsonLayouts().record;
    auto member = json.begin();
    (member++).value() = dateTimeToJson(createdAt);
    (member++).value() = esi.exercise.id;
    (member++).value() = esi.exercise.name;
    if (custom)
        (member++).value() = esi.script.customName;
    (member++).value() = esi.script.id;
    member.value() = esi.script.name;
    return json;
}

namespace {

bool holdsString(const QJsonObject& json, QLatin1String key, const QString& expected)
{
    const auto it = json.constFind(key);
    return it != json.constEnd() && it.value().isString() && it.value().toString() == expected;
}

// An integer as recordToJson() stores it: a JSON number kept as a 64-bit
// integer, which a whole double equal to it is not.
bool holdsInteger(const QJsonObject& json, QLatin1String key, qint64 expected)
{
    const auto it = json.constFind(key);
    if (it == json.constEnd())
        return false;
    const QVariant value = it.value().toVariant();
    return value.typeId() == QMetaType::LongLong && value.toLongLong() == expected;
}

} // namespace

bool holdsRecordJson(const QJsonValue& value, const ExportedScriptInformation& esi, const DateTimeEncoding& createdAt)
{
    if (!value.isObject())
        return false;
    // As many members as the form has, each of them found: no other member.
    const QJsonObject json = value.toObject();
    const bool custom = !esi.script.customName.isEmpty();
    if (json.size() != (custom ? 6 : 5))
        return false;
    const auto time = json.constFind(QLatin1String("createdAt"));
    if (time == json.constEnd() || !time.value().isObject())
        return false;
    const QJsonObject dateTime = time.value().toObject();
    return dateTime.size() == 2 && holdsString(dateTime, QLatin1String("iso"), createdAt.iso)
        && holdsInteger(dateTime, QLatin1String("secsSinceEpoch"), createdAt.secsSinceEpoch)
        && holdsInteger(json, QLatin1String("exerciseId"), esi.exercise.id)
        && holdsString(json, QLatin1String("exerciseName"), esi.exercise.name)
        && (!custom || holdsString(json, QLatin1String("scriptCustomName"), esi.script.customName))
        && holdsInteger(json, QLatin1String("scriptId"), esi.script.id)
        && holdsString(json, QLatin1String("scriptName"), esi.script.name);
}

QJsonValue ExportedScriptInformation::toJson() const
{
    return recordToJson(*this, DateTimeEncoding(createdAt));
}

ExportedScriptInformation ExportedScriptInformation::fromJson(
    const QJsonValue& val, bool local, UploadState uploadState)
{
    return recordFromJson(val, local, uploadState, nullptr);
}

ExportedScriptInformation recordFromJson(
    const QJsonValue& val, bool local, ExportedScriptInformation::UploadState uploadState, LocalTimes* times)
{
    const QJsonObject obj = val.toObject();
    ExportedScriptInformation esi;

    const QDateTime createdAt = jsonToDateTime(memberObject(obj, QLatin1String("createdAt")), times);
    if (local)
        esi.createdAt = createdAt;
    if (uploadState == UploadState::BdlAlreadyUploaded)
        esi.createdAtServer = createdAt;

    esi.script.id = memberInt(obj, QLatin1String("scriptId"));
    esi.script.name = memberString(obj, QLatin1String("scriptName"));
    const auto customName = obj.constFind(QLatin1String("scriptCustomName"));
    if (customName != obj.constEnd())
        esi.script.customName = customName.value().toString(QString());
    esi.exercise.id = memberInt(obj, QLatin1String("exerciseId"));
    esi.exercise.name = memberString(obj, QLatin1String("exerciseName"));

    if (esi.script.id < 1 || esi.script.name.isEmpty() || esi.exercise.id < 1 || esi.exercise.name.isEmpty())
        throw std::runtime_error("one or more of (script id / script name / exc id / exc name) missing");

    esi.local = local;
    esi.uploaded = uploadState;
    return esi;
}

bool ExportedScriptInformation::operator==(const ExportedScriptInformation& other) const
{
    return createdAt == other.createdAt && exercise.id == other.exercise.id && exercise.name == other.exercise.name
        && script.id == other.script.id && script.name == other.script.name
        && script.customName == other.script.customName && createdAtServer == other.createdAtServer
        && local == other.local && uploaded == other.uploaded;
}

void ExportedScriptInformation::setLocal(const QDateTime& createdAt)
{
    local = true;
    this->createdAt = createdAt;
}

void ExportedScriptInformation::unsetLocal()
{
    local = false;
    createdAt = QDateTime();
}

bool ExportedScriptInformation::isUploaded() const
{
    return uploaded == UploadState::BdlAlreadyUploaded;
}

void ExportedScriptInformation::setUploaded(const QDateTime& createdAtServer)
{
    uploaded = UploadState::BdlAlreadyUploaded;
    this->createdAtServer = createdAtServer;
}

void ExportedScriptInformation::unsetUploaded()
{
    uploaded = UploadState::BdlNotUploaded;
    createdAtServer = QDateTime();
}

bool holdsRecordTime(const QJsonObject& createdAt)
{
    try {
        jsonToDateTime(createdAt, nullptr);
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

} // namespace BindleManager
