#include "js_parser.h"

#include "date_time_encoding.h"
#include "scripts_index_writer.h"

#include <QtCore/QLatin1String>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

namespace BindleManager {

template class JsParser<TarnUtils::JsonObject, QJsonObject>;
template class JsParser<TarnUtils::JsonArray, QJsonArray>;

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

// The JSON form of esi, with its creation time encoded already.
static QJsonObject recordToJson(const ExportedScriptInformation& esi, const DateTimeEncoding& createdAt)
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

namespace {

// A record that fromJson() would refuse must never reach the file: the
// whole index would no longer load.
void requireReadable(const ExportedScriptInformation& esi)
{
    QStringList missing;
    if (esi.script.id < 1)
        missing << QStringLiteral("script id");
    if (esi.script.name.isEmpty())
        missing << QStringLiteral("script name");
    if (esi.exercise.id < 1)
        missing << QStringLiteral("exercise id");
    if (esi.exercise.name.isEmpty())
        missing << QStringLiteral("exercise name");
    if (!missing.isEmpty()) {
        throw std::runtime_error("Exported script '" + esi.id().toStdString() + "' is incomplete (missing "
            + missing.join(QStringLiteral(", ")).toStdString() + ")");
    }
    // fromJson() reads the time stamp back in local time, which overflows
    // for the last instants a QDateTime holds, some 292 million years out.
    // The year test keeps the conversion off the path of every real record.
    if (qAbs(esi.createdAt.date().year()) > 292000000
        && !QDateTime::fromSecsSinceEpoch(esi.createdAt.toSecsSinceEpoch()).isValid()) {
        throw std::runtime_error(
            "Exported script '" + esi.id().toStdString() + "' has a creation time that cannot be read back");
    }
}

void requireReadable(const QVector<ExportedScriptInformation>& esis)
{
    for (const ExportedScriptInformation& esi : esis)
        requireReadable(esi);
}

} // namespace

ScriptsJsParser::ScriptsJsParser(const QString& root, bool mustExist)
    : JsParser(QStringLiteral("scriptsJs"), scriptsJsLocation(root), mustExist)
{
    _index();
}

ScriptsJsParser::ScriptsJsParser(const QString& root, const QByteArray& content, bool mustExist)
    : JsParser(QStringLiteral("scriptsJs"), scriptsJsLocation(root), content, mustExist)
{
    _index();
}

void ScriptsJsParser::_index()
{
    const QJsonObject json = get();
    const bool logging = _logging();
    if (logging)
        qWarning() << "ScriptsJsParser" << json;
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        const ExportedScriptInformation esi
            = ExportedScriptInformation::fromJson(it.value(), true, UploadState::BdlUnknownUploadState);
        const QString id = esi.id();
        if (logging)
            qWarning() << "adding" << id;
        // Members come in name order, which is nearly always the order of the
        // ids or its reverse: hinting at that end makes each insert constant time.
        const bool ascending = m_esis.isEmpty() || m_esis.lastKey() < id;
        m_esis.insert(ascending ? m_esis.cend() : m_esis.cbegin(), id, esi);
    }
}

namespace {

void writeRecords(SaveFile& saveFile, const QByteArray& head, const QByteArray& recordsText)
{
    saveFile->write(head);
    saveFile->write(recordsText);
    saveFile->write(";", 1);
}

// The held object and the text come from one encoding of each record's
// creation time: its local-time conversion is most of what a record costs.
// Every key equals its record's id(), so the key names the member.
QList<DateTimeEncoding> holdRecords(ScriptsJsParser& index)
{
    const QMap<QString, ExportedScriptInformation>& records = index.getExportedScriptInformations();
    QList<DateTimeEncoding> createdAt;
    createdAt.reserve(records.size());
    QJsonObject json;
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        createdAt.append(DateTimeEncoding(it.value().createdAt));
        json.insert(it.key(), recordToJson(it.value(), createdAt.constLast()));
    }
    index.set(json);
    return createdAt;
}

} // namespace

void ScriptsJsParser::save()
{
    const QList<DateTimeEncoding> createdAt = holdRecords(*this);
    SaveFile saveFile = openSaveFile(m_filePath);
    writeRecords(saveFile, _head(), ScriptsIndexWriter::json(m_esis, createdAt));
}

void ScriptsJsParser::_holdAndWrite(SaveFile& saveFile)
{
    const QList<DateTimeEncoding> createdAt = holdRecords(*this);
    writeRecords(saveFile, _head(), ScriptsIndexWriter::json(m_esis, createdAt));
}

const QMap<QString, ExportedScriptInformation>& ScriptsJsParser::getExportedScriptInformations() const
{
    return m_esis;
}

const ExportedScriptInformation& ScriptsJsParser::getExportedScriptInformation(const QString& scriptId) const
{
    const auto it = m_esis.constFind(scriptId);
    if (it == m_esis.cend())
        throw QStringLiteral("getExportedScriptInformation: script with id '%1' not found").arg(scriptId);
    return it.value();
}

bool ScriptsJsParser::hasExportedScriptInformation(const QString& scriptId) const
{
    return m_esis.contains(scriptId);
}

void ScriptsJsParser::setExportedScriptInformations(const QVector<ExportedScriptInformation>& esis)
{
    requireReadable(esis);
    m_esis.clear();
    for (const ExportedScriptInformation& esi : esis)
        m_esis.insert(esi.id(), esi);
}

void ScriptsJsParser::addExportedScriptInformation(const ExportedScriptInformation& esi)
{
    requireReadable(esi);
    m_esis.insert(esi.id(), esi);
}

void ScriptsJsParser::addExportedScriptInformations(const QVector<ExportedScriptInformation>& esis)
{
    requireReadable(esis);
    for (const ExportedScriptInformation& esi : esis)
        m_esis.insert(esi.id(), esi);
}

void ScriptsJsParser::removeExportedScriptInformation(const QString& scriptId)
{
    if (m_esis.remove(scriptId) != 1) {
        throw QStringLiteral(
            "removeExportedScriptInformation: unable to remove script with id '%1' because it was not found")
            .arg(scriptId);
    }
}

Topic Topic::topicFromJson(const QJsonObject& obj)
{
    const TarnUtils::JsonObject o(obj);
    const TarnUtils::JsonObject::Key filterKey(QStringLiteral("filter"));
    Topic t;
    t.id = o.value<int>(QStringLiteral("id"));
    t.channel = o.value<int>(QStringLiteral("channel"));
    t.description = o.value<QString>(QStringLiteral("description"));
    t.type = o.value<int>(QStringLiteral("type"));
    t.start = o.value<int>(QStringLiteral("start"));
    t.duration = o.value<int>(QStringLiteral("duration"));
    // "src" is read, and type-checked, even where "filename" wins.
    const QString src = o.valueOr<QString>(QStringLiteral("src"), QString());
    t.filename = o.valueOr<QString>(QStringLiteral("filename"), src);
    t.filter = o.isNull(filterKey) ? -1 : o.value<int>(filterKey);
    t.filterSet = o.contains<int>(filterKey);
    return t;
}

QVector<Topic> Topic::topicsFromJson(const QJsonArray& arr)
{
    QVector<Topic> ret;
    ret.reserve(arr.size());
    for (const QJsonValue& val : arr)
        ret.append(topicFromJson(val.toObject()));
    return ret;
}

} // namespace BindleManager
