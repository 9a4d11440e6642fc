#include "scripts_js_parser.h"
#include "document_content_p.h"
#include "exported_script_information_p.h"

#include "date_time_encoding.h"
#include "local_times_p.h"
#include "scripts_index_object.h"
#include "scripts_index_writer.h"

#include <QtCore/QStringList>

#include <stdexcept>

namespace BindleManager {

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

// The record that the index member of that name holds, read as every
// loaded record is.
// The member's name is made only for the error: most loads never need it.
ExportedScriptInformation recordOfMember(const QJsonObject::const_iterator& member, LocalTimes& times)
{
    try {
        return recordFromJson(member.value(), true, ExportedScriptInformation::UploadState::BdlUnknownUploadState, &times);
    } catch (const std::runtime_error& e) {
        throw ScriptsJsRecordError(e.what(), member.key());
    }
}

} // namespace

ScriptsJsRecordError::ScriptsJsRecordError(const std::string& message, const QString& member)
    : std::runtime_error(message)
    , m_member(member)
{
}

ScriptsJsRecordError::~ScriptsJsRecordError() = default;

const QString& ScriptsJsRecordError::member() const noexcept
{
    return m_member;
}

// Loaded from the content it reads, so that a record error carries that content.
ScriptsJsParser::ScriptsJsParser(const QString& root, bool mustExist)
    : ScriptsJsParser(root, readJsDocumentFile(scriptsJsLocation(root), mustExist), mustExist)
{
}

ScriptsJsParser::ScriptsJsParser(const QString& root, const QByteArray& content, bool mustExist)
    : JsParser(QStringLiteral("scriptsJs"), scriptsJsLocation(root), content, mustExist)
{
    judgingContent(m_filePath, content, [this] { indexRecords(); });
}

void ScriptsJsParser::indexRecords()
{
    const QJsonObject json = get();
    const bool logging = loggingEnabled();
    if (logging)
        qWarning() << "ScriptsJsParser" << json;
    LocalTimes times;
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        const ExportedScriptInformation esi = recordOfMember(it, times);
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
// The held object keeps every member that holds its record already.
QList<DateTimeEncoding> holdRecords(ScriptsJsParser& index)
{
    const QMap<QString, ExportedScriptInformation>& records = index.getExportedScriptInformations();
    LocalTimes times;
    QList<DateTimeEncoding> createdAt;
    createdAt.reserve(records.size());
    for (const ExportedScriptInformation& esi : records)
        createdAt.append(DateTimeEncoding(esi.createdAt, times));
    index.set(indexObject(index.get(), records, createdAt));
    return createdAt;
}

} // namespace

void ScriptsJsParser::save()
{
    const QList<DateTimeEncoding> createdAt = holdRecords(*this);
    SaveFile saveFile = openSaveFile(m_filePath);
    writeRecords(saveFile, head(), ScriptsIndexWriter::json(m_esis, createdAt));
}

void ScriptsJsParser::holdAndWrite(SaveFile& saveFile)
{
    const QList<DateTimeEncoding> createdAt = holdRecords(*this);
    writeRecords(saveFile, head(), ScriptsIndexWriter::json(m_esis, createdAt));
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

} // namespace BindleManager
