#include "exported_script_information.h"
#include "exported_script_information_p.h"

#include "date_time_encoding.h"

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
        dateTime.insert(QLatin1String("iso"), placeholder);
        dateTime.insert(QLatin1String("secsSinceEpoch"), placeholder);
        for (QJsonObject* layout : {&record, &customRecord}) {
            layout->insert(QLatin1String("createdAt"), placeholder);
            layout->insert(QLatin1String("exerciseId"), placeholder);
            layout->insert(QLatin1String("exerciseName"), placeholder);
            layout->insert(QLatin1String("scriptId"), placeholder);
            layout->insert(QLatin1String("scriptName"), placeholder);
        }
        customRecord.insert(QLatin1String("scriptCustomName"), placeholder);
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
static QJsonValue member(const QJsonObject& obj, QLatin1String key)
{
    const auto it = obj.constFind(key);
    return it == obj.constEnd() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(it.value());
}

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

static QDateTime jsonToDateTime(const QJsonValue& val)
{
    bool k = false;
    const QJsonObject obj = val.toObject();
    const qulonglong secs = member(obj, QLatin1String("secsSinceEpoch")).toVariant().toULongLong(&k);
    const QDateTime ret = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(secs));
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

QJsonValue ExportedScriptInformation::toJson() const
{
    return recordToJson(*this, DateTimeEncoding(createdAt));
}

ExportedScriptInformation ExportedScriptInformation::fromJson(
    const QJsonValue& val, bool local, UploadState uploadState)
{
    const QJsonObject obj = val.toObject();
    ExportedScriptInformation esi;

    const QDateTime createdAt = jsonToDateTime(member(obj, QLatin1String("createdAt")));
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

} // namespace BindleManager
