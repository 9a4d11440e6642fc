/// @file
/// JS documents and the records of a bindle.
///
/// A JS document is a JavaScript file that assigns one JSON value to a property
/// of globalThis:
///
///     globalThis.<name> = \n<indented JSON>;
///
/// JsParser holds one such document in memory; ScriptsJsParser is the scripts
/// index "scripts.js" of a bindle, ExportedScriptInformation one record of it,
/// and Topic one entry of a script's topics file.
#pragma once

#include "bdl2commoncore_export.h"
#include "json_object.h"
#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QtDebug>

#include <stdexcept>
#include <type_traits>

namespace BindleManager {

/// One JS document in memory: read, extracted and parsed by the constructor,
/// written back atomically by save(). Loading takes the text from the first
/// opener ("{" or "[") to the last closer; the assignment around it is never
/// examined. Destroying a JsParser never writes.
///
/// Provided for two document kinds, compiled into the library:
/// JsParser<TarnUtils::JsonObject, QJsonObject> (broken JSON throws) and
/// JsParser<TarnUtils::JsonArray, QJsonArray> (broken JSON loads as an empty array).
///
/// Two objects on one file do not see each other: each save() replaces the
/// whole file and the later one wins. An object is used by one thread at a
/// time; distinct objects may be used by distinct threads. The const members
/// make it non-assignable: to load again, construct anew (into a
/// std::optional where a variable must outlive the load).
template<typename TarnJsonType, typename QJsonType>
class JsParser
{
public:
    /// A missing or empty file is an error when mustExist is true and loads as
    /// an empty value otherwise. Every loading failure propagates.
    /// @throws std::runtime_error when the file is missing (with mustExist),
    ///         cannot be read, is empty (with mustExist: "js-file is missing
    ///         content") or holds no opener followed by a closer.
    /// @throws TarnUtils::JsonParseError, TarnUtils::JsonTypeError for the
    ///         object document only: broken JSON, or a root that is not an
    ///         object. The array document loads such a file as an empty array.
    explicit JsParser(const QString& globalThisName, const QString& filePath, bool mustExist);

    /// Rewrites the whole file if set() was ever called; otherwise does nothing.
    /// @throws std::runtime_error when the temporary file cannot be created or
    ///         the commit fails; the file then keeps its previous content.
    void save();

    /// The JSON of the file, loaded as the constructor loads it.
    /// @throws what the constructor throws.
    static QJsonType read(const QString& globalThisName, const QString& filePath, bool mustExist);
    /// Loads the existing file first, so it fails without writing where loading fails.
    /// @throws what the constructor and save() throw.
    static void write(const QString& globalThisName, const QJsonType& json, const QString& filePath, bool mustExist);
    /// The JSON of a file's content, converted by the wrapper's fromJsonSafe.
    /// @throws std::runtime_error when no opener is followed by a closer.
    /// @throws TarnUtils::JsonParseError, TarnUtils::JsonTypeError as the constructor.
    static TarnJsonType parse(const QByteArray& data);

    /// The held value as a document.
    QJsonDocument document() const;
    /// The held value.
    const QJsonType& get() const;
    /// Replaces the held value; the next save() writes it.
    /// @warning On a ScriptsJsParser this changes what get() returns, not the
    ///          records, and ScriptsJsParser::save() overwrites it from them.
    void set(const QJsonType& json);

protected:
    /// Whether this is the object document.
    static constexpr bool isObjectDocument() { return std::is_same_v<QJsonType, QJsonObject>; }

    /// The JSON of the file; an empty file is an error when mustExist is true
    /// and an empty value otherwise.
    TarnJsonType load(bool mustExist) const;
    /// The JSON text found in data; throws when no opener is followed by a closer.
    static QString _parse(const QByteArray& data, bool isObject);
    /// The file's whole content.
    QByteArray _load(bool mustExist) const;
    /// _parse as UTF-8 bytes. Where data is valid UTF-8 the result shares
    /// data's storage and is valid only as long as data is.
    Q_DECL_HIDDEN static QByteArray _extract(const QByteArray& data, bool isObject);
    /// Whether warning lines are wanted at all; checked before building any.
    Q_DECL_HIDDEN static bool _logging();

    /// Loads the document from content already read from filePath, with the
    /// rules and log lines of the other constructor: for readers that check
    /// what they read before they trust it.
    Q_DECL_HIDDEN JsParser(
        const QString& globalThisName, const QString& filePath, const QByteArray& content, bool mustExist);
    /// The JSON of a file's content; empty content as load() treats it.
    Q_DECL_HIDDEN TarnJsonType _fromContent(const QByteArray& data, bool mustExist) const;
    /// Writes the content log line; returns data.
    Q_DECL_HIDDEN const QByteArray& _logContent(const QByteArray& data) const;
    /// The construction log line.
    Q_DECL_HIDDEN void _logConstructed() const;
    /// Writes the whole document, as save() does, into an open save file.
    Q_DECL_HIDDEN void _write(SaveFile& saveFile) const;
    /// The assignment head of the written file: "globalThis.<name> = \n".
    Q_DECL_HIDDEN QByteArray _head() const;

    /// The property of globalThis that the document assigns.
    const QString m_globalThisName;
    /// The document's file, as the caller named it.
    const QString m_filePath;
    /// The held value.
    TarnJsonType m_json;
    /// set() was called since loading: save() has something to write.
    bool m_dataChanged;
};

// Definitions of the class template. The library compiles the two
// instantiations declared extern below; hosts use those.

template<typename TarnJsonType, typename QJsonType>
JsParser<TarnJsonType, QJsonType>::JsParser(const QString& globalThisName, const QString& filePath, bool mustExist)
    : m_globalThisName(globalThisName)
    , m_filePath(filePath)
    , m_json(load(mustExist))
    , m_dataChanged(false)
{
    _logConstructed();
}

template<typename TarnJsonType, typename QJsonType>
JsParser<TarnJsonType, QJsonType>::JsParser(
    const QString& globalThisName, const QString& filePath, const QByteArray& content, bool mustExist)
    : m_globalThisName(globalThisName)
    , m_filePath(filePath)
    , m_json(_fromContent(_logContent(content), mustExist))
    , m_dataChanged(false)
{
    _logConstructed();
}

template<typename TarnJsonType, typename QJsonType>
void JsParser<TarnJsonType, QJsonType>::_logConstructed() const
{
    if (_logging()) {
        qsizetype count;
        if constexpr (isObjectDocument())
            count = m_json.object().count();
        else
            count = m_json.size();
        qWarning() << (isObjectDocument() ? "OBJECT - m_globalThisName" : "ARRAY - m_globalThisName")
                   << m_globalThisName << "m_filePath" << m_filePath << "m_json" << count;
    }
}

template<typename TarnJsonType, typename QJsonType>
void JsParser<TarnJsonType, QJsonType>::save()
{
    if (!m_dataChanged)
        return;
    SaveFile saveFile = openSaveFile(m_filePath);
    _write(saveFile);
}

template<typename TarnJsonType, typename QJsonType>
void JsParser<TarnJsonType, QJsonType>::_write(SaveFile& saveFile) const
{
    saveFile->write(_head());
    saveFile->write(document().toJson(QJsonDocument::Indented));
    saveFile->write(";", 1);
}

template<typename TarnJsonType, typename QJsonType>
QByteArray JsParser<TarnJsonType, QJsonType>::_head() const
{
    return QStringLiteral("globalThis.%1 = \n").arg(m_globalThisName).toUtf8();
}

template<typename TarnJsonType, typename QJsonType>
QJsonType JsParser<TarnJsonType, QJsonType>::read(
    const QString& globalThisName, const QString& filePath, bool mustExist)
{
    return JsParser(globalThisName, filePath, mustExist).get();
}

template<typename TarnJsonType, typename QJsonType>
void JsParser<TarnJsonType, QJsonType>::write(
    const QString& globalThisName, const QJsonType& json, const QString& filePath, bool mustExist)
{
    JsParser parser(globalThisName, filePath, mustExist);
    parser.set(json);
    parser.save();
}

template<typename TarnJsonType, typename QJsonType>
TarnJsonType JsParser<TarnJsonType, QJsonType>::parse(const QByteArray& data)
{
    return TarnJsonType::fromJsonSafe(_extract(data, isObjectDocument()));
}

template<typename TarnJsonType, typename QJsonType>
QJsonDocument JsParser<TarnJsonType, QJsonType>::document() const
{
    if constexpr (isObjectDocument())
        return QJsonDocument(m_json.object());
    else
        return QJsonDocument(m_json());
}

template<typename TarnJsonType, typename QJsonType>
const QJsonType& JsParser<TarnJsonType, QJsonType>::get() const
{
    if constexpr (isObjectDocument())
        return m_json.object();
    else
        return m_json();
}

template<typename TarnJsonType, typename QJsonType>
void JsParser<TarnJsonType, QJsonType>::set(const QJsonType& json)
{
    m_json = TarnJsonType(json);
    m_dataChanged = true;
}

template<typename TarnJsonType, typename QJsonType>
TarnJsonType JsParser<TarnJsonType, QJsonType>::load(bool mustExist) const
{
    return _fromContent(_load(mustExist), mustExist);
}

template<typename TarnJsonType, typename QJsonType>
TarnJsonType JsParser<TarnJsonType, QJsonType>::_fromContent(const QByteArray& data, bool mustExist) const
{
    if (data.isEmpty()) {
        if (mustExist)
            throw std::runtime_error("js-file is missing content");
        if (_logging())
            qWarning() << ":(";
        return TarnJsonType();
    }
    return parse(data);
}

template<typename TarnJsonType, typename QJsonType>
QString JsParser<TarnJsonType, QJsonType>::_parse(const QByteArray& data, bool isObject)
{
    return QString::fromUtf8(_extract(data, isObject));
}

template<typename TarnJsonType, typename QJsonType>
QByteArray JsParser<TarnJsonType, QJsonType>::_load(bool mustExist) const
{
    QByteArray data = readFile(m_filePath, mustExist);
    _logContent(data);
    return data;
}

template<typename TarnJsonType, typename QJsonType>
const QByteArray& JsParser<TarnJsonType, QJsonType>::_logContent(const QByteArray& data) const
{
    if (_logging())
        qWarning() << "JsParser: file" << m_filePath << "######################## content:" << data;
    return data;
}

// The text runs from the first opener to the last closer, as a greedy
// "\{[\S\s]*\}" over the decoded text would find it. Opener and closer are
// ASCII, which UTF-8 decoding keeps in place even beside invalid sequences,
// so the bytes can be searched directly; and where the span is valid UTF-8,
// decoding and re-encoding it gives back the same bytes, so it is used in
// place. Only invalid UTF-8 takes the round trip, which replaces the bad
// sequences exactly as decoding the whole content would.
template<typename TarnJsonType, typename QJsonType>
QByteArray JsParser<TarnJsonType, QJsonType>::_extract(const QByteArray& data, bool isObject)
{
    const char opener = isObject ? '{' : '[';
    const char closer = isObject ? '}' : ']';
    const qsizetype first = data.indexOf(opener);
    const qsizetype last = first < 0 ? -1 : data.lastIndexOf(closer);
    if (first < 0 || last < first)
        throw std::runtime_error(isObject ? "no object in js-file found" : "no array in js-file found");

    const QByteArray span = QByteArray::fromRawData(data.constData() + first, last - first + 1);
    const bool validUtf8 = span.isValidUtf8();
    if (validUtf8 && !_logging())
        return span;
    const QString text = QString::fromUtf8(span);
    if (_logging())
        qWarning() << "jsonString" << text;
    return validUtf8 ? span : text.toUtf8();
}

template<typename TarnJsonType, typename QJsonType>
bool JsParser<TarnJsonType, QJsonType>::_logging()
{
    // Building a line costs as much as the load itself for a large index; Qt
    // formats every item before its filter drops the line.
    return QLoggingCategory::defaultCategory()->isWarningEnabled();
}

extern template class BDL2COMMONCORE_EXPORT JsParser<TarnUtils::JsonObject, QJsonObject>;
extern template class BDL2COMMONCORE_EXPORT JsParser<TarnUtils::JsonArray, QJsonArray>;

/// One exported script of a bindle, with its script id and JSON form.
struct BDL2COMMONCORE_EXPORT ExportedScriptInformation
{
    /// Whether the script is known on the upload side.
    enum class UploadState : int {
        BdlUnknownUploadState = 0, ///< Not known.
        BdlNotUploaded = 1,        ///< Not on the upload side.
        BdlAlreadyUploaded = 2,    ///< On the upload side, created there at createdAtServer.
    };

    /// The exercise that the script belongs to.
    struct Exercise
    {
        /// 1 or more in a valid record.
        int id = 0;
        /// Not empty in a valid record.
        QString name;
    };

    /// The exported script.
    struct Script
    {
        /// 1 or more in a valid record.
        int id = 0;
        /// Not empty in a valid record.
        QString name;
        /// Empty means none; otherwise part of the script id.
        QString customName;
    };

    /// Creation time of the local export; the only time the JSON form carries.
    QDateTime createdAt;
    /// The exercise that the script belongs to.
    Exercise exercise;
    /// The exported script.
    Script script;
    /// Creation time on the upload side; not part of the JSON form.
    QDateTime createdAtServer;
    /// The record describes a local export; not part of the JSON form.
    bool local = true;
    /// Not part of the JSON form either.
    UploadState uploaded = UploadState::BdlUnknownUploadState;

    /// `<exercise id>.<script id>`, then `-<custom name>` when there is one.
    QString id() const;
    /// The record's JSON form; never validates.
    QJsonValue toJson() const;
    /// Reads and validates a JSON form; local and uploadState say how the
    /// record is to be taken.
    /// @throws std::runtime_error when "createdAt" does not convert
    ///         ("jsonToDateTime: ...") or an id is below 1 or a name is empty
    ///         ("one or more of (script id / script name / exc id / exc name) missing").
    static ExportedScriptInformation fromJson(const QJsonValue& val, bool local, UploadState uploadState);

    /// @{
    /// Equal when every field is.
    bool operator==(const ExportedScriptInformation& other) const;
    bool operator!=(const ExportedScriptInformation& other) const { return !(*this == other); }
    /// @}

    /// Local, created at createdAt.
    void setLocal(const QDateTime& createdAt);
    /// Not local; clears createdAt.
    void unsetLocal();
    /// Whether uploaded is BdlAlreadyUploaded.
    bool isUploaded() const;
    /// Uploaded, created on the upload side at createdAtServer.
    void setUploaded(const QDateTime& createdAtServer);
    /// Not uploaded; clears createdAtServer.
    void unsetUploaded();
};

/// The scripts index "scripts.js" of a bindle: script id -> record, loaded by
/// the constructor and written back whole by save().
///
/// The two lookups that miss throw a QString. Adding a record that could not
/// be read back (an id below 1, an empty name, or a creation time that local
/// time cannot hold) throws std::runtime_error and leaves the index unchanged,
/// so a saved index always loads again.
///
/// @warning Hosts that catch only std::exception must also catch QString
///          around getExportedScriptInformation() and
///          removeExportedScriptInformation(), or a miss ends the program.
/// @warning save() hides the base's save(); it does not override it. Through a
///          JsParser<TarnUtils::JsonObject, QJsonObject>& the base's save()
///          writes the object last saved, not the records: call save() on the
///          ScriptsJsParser itself.
///
/// Like every JsParser, an index is last-writer-wins against other objects on
/// the same file, and one object is used by one thread at a time. Writers
/// that share a bindle go through updateScriptsJs() (scripts_js_update.h).
class BDL2COMMONCORE_EXPORT ScriptsJsParser : public JsParser<TarnUtils::JsonObject, QJsonObject>
{
public:
    /// Loads the index of the bindle at root; the first member that is not a
    /// valid record throws, and so does every failure of loading the document.
    /// @throws what the object document's constructor throws.
    /// @throws std::runtime_error of ExportedScriptInformation::fromJson() for
    ///         the first member that is not a valid record.
    ScriptsJsParser(const QString& root, bool mustExist);

    /// Always writes, also when nothing changed.
    /// @throws std::runtime_error as JsParser::save(); the records stay as they were.
    void save();

    /// Every record, keyed by script id.
    const QMap<QString, ExportedScriptInformation>& getExportedScriptInformations() const;
    /// The record of scriptId.
    /// @throws QString "getExportedScriptInformation: script with id '<id>' not found".
    const ExportedScriptInformation& getExportedScriptInformation(const QString& scriptId) const;
    /// Whether the index holds a record for scriptId.
    bool hasExportedScriptInformation(const QString& scriptId) const;
    /// Replaces every record with esis.
    /// @throws std::runtime_error for a record that could not be read back;
    ///         the index is then unchanged.
    void setExportedScriptInformations(const QVector<ExportedScriptInformation>& esis);
    /// Inserts or replaces by script id.
    /// @throws std::runtime_error for a record that could not be read back.
    void addExportedScriptInformation(const ExportedScriptInformation& esi);
    /// Inserts or replaces each of esis.
    /// @throws std::runtime_error when one could not be read back; then none is added.
    void addExportedScriptInformations(const QVector<ExportedScriptInformation>& esis);
    /// Removes the record of scriptId.
    /// @throws QString "removeExportedScriptInformation: unable to remove script
    ///         with id '<id>' because it was not found".
    void removeExportedScriptInformation(const QString& scriptId);

private:
    // The update road of a shared bindle builds the index from bytes it has
    // checked, and saves it only while the file still holds them.
    friend class ScriptsJsUpdate;
    Q_DECL_HIDDEN ScriptsJsParser(const QString& root, const QByteArray& content, bool mustExist);
    /// Fills the map from the loaded object.
    Q_DECL_HIDDEN void _index();
    /// What save() does once its file is open: sets the held object from the
    /// map and writes the whole document into saveFile, in the bytes the
    /// base's _write() gives for that object.
    Q_DECL_HIDDEN void _holdAndWrite(SaveFile& saveFile);

    QMap<QString, ExportedScriptInformation> m_esis;
};

/// One topic of an exported script, read from the array of its topics file.
/// The integers are the topic object's, carried unchanged.
struct BDL2COMMONCORE_EXPORT Topic
{
    /// "id".
    int id = 0;
    /// "channel".
    int channel = 0;
    /// "description".
    QString description;
    /// "type".
    int type = 0;
    /// "start".
    int start = 0;
    /// "duration".
    int duration = 0;
    /// File name of the topic's file in the topics directory; may be empty.
    QString filename;
    /// -1 when the topic has no filter (filterSet false).
    int filter = 0;
    /// Whether "filter" holds an integer rather than null.
    bool filterSet = false;

    /// @{
    /// One topic object, or every element of a topics file's array in order.
    /// @throws TarnUtils::JsonKeyError, TarnUtils::JsonTypeError naming the
    ///         first member that is missing or of the wrong type.
    static Topic topicFromJson(const QJsonObject& obj);
    static QVector<Topic> topicsFromJson(const QJsonArray& arr);
    /// @}
};

} // namespace BindleManager
