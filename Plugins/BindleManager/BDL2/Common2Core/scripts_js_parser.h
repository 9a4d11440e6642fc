/// @file
/// The scripts index "scripts.js" of a bindle, and the error that names the
/// member of it that is not a valid record.
#pragma once

#include "bdl2commoncore_export.h"
#include "exported_script_information.h"
#include "js_document.h"
#include "json_object.h"
#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <stdexcept>
#include <string>

namespace BindleManager {

/// Thrown where a member of a scripts index is not a valid record: the
/// message is ExportedScriptInformation::fromJson()'s ("jsonToDateTime: ..."
/// or "one or more of (script id / script name / exc id / exc name)
/// missing"), unchanged; member() names the member. A handler for
/// std::runtime_error catches it too.
class BDL2COMMONCORE_EXPORT ScriptsJsRecordError : public std::runtime_error
{
public:
    /// The error with fromJson()'s message and the member it is about.
    ScriptsJsRecordError(const std::string& message, const QString& member);
    ~ScriptsJsRecordError() override;

    /// The name of the member, as the file spells it (usually a script id).
    const QString& member() const noexcept;

private:
    QString m_member;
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
    /// valid record throws, and so does every failure of loading the document
    /// (the errors of JsParser's constructor, broken JSON as
    /// JsDocumentParseError).
    /// @throws std::runtime_error, JsDocumentParseError, TarnUtils::JsonTypeError
    ///         as JsParser's constructor for the object document.
    /// @throws ScriptsJsRecordError with the message of
    ///         ExportedScriptInformation::fromJson() and the name of the first
    ///         member that is not a valid record.
    ScriptsJsParser(const QString& root, bool mustExist);

    /// Always writes, also when nothing changed.
    /// @throws std::runtime_error as JsParser::save(); the records stay as they were.
    void save();

    /// Every record, keyed by script id. The reference is valid as long as
    /// the index lives, and shows every later add, set and remove; copy the
    /// map (an implicitly shared, cheap copy) to keep what it holds now.
    /// Never throws.
    const QMap<QString, ExportedScriptInformation>& getExportedScriptInformations() const;
    /// The record of scriptId. The reference is valid until the record is
    /// replaced or removed (an add or set with its script id, a remove, or
    /// any setExportedScriptInformations()) or the index is destroyed.
    /// @throws QString "getExportedScriptInformation: script with id '<id>' not found".
    const ExportedScriptInformation& getExportedScriptInformation(const QString& scriptId) const;
    /// Whether the index holds a record for scriptId.
    bool hasExportedScriptInformation(const QString& scriptId) const;
    /// Replaces every record with esis.
    /// @throws std::runtime_error for a record that could not be read back,
    ///         with the message of addExportedScriptInformation(); the index
    ///         is then unchanged.
    void setExportedScriptInformations(const QVector<ExportedScriptInformation>& esis);
    /// Inserts or replaces by script id.
    /// @throws std::runtime_error for a record that could not be read back,
    ///         which fromJson() would refuse; the index is then unchanged.
    ///         The message names the record by its script id: "Exported
    ///         script '<id>' is incomplete (missing <parts>)", the parts
    ///         those of "script id", "script name", "exercise id" and
    ///         "exercise name" that are below 1 or empty, joined by ", "; or
    ///         "Exported script '<id>' has a creation time that cannot be read
    ///         back".
    void addExportedScriptInformation(const ExportedScriptInformation& esi);
    /// Inserts or replaces each of esis.
    /// @throws std::runtime_error when one could not be read back, with the
    ///         message of addExportedScriptInformation(); then none is added.
    void addExportedScriptInformations(const QVector<ExportedScriptInformation>& esis);
    /// Removes the record of scriptId.
    /// @throws QString "removeExportedScriptInformation: unable to remove script
    ///         with id '<id>' because it was not found".
    void removeExportedScriptInformation(const QString& scriptId);

private:
    // The locked update of a shared bindle builds the index from bytes it has
    // checked, and saves it only while the file still holds them.
    friend class ScriptsJsUpdate;
    Q_DECL_HIDDEN ScriptsJsParser(const QString& root, const QByteArray& content, bool mustExist);
    // Fills the map from the loaded object.
    Q_DECL_HIDDEN void indexRecords();
    // What save() does once its file is open: sets the held object from the
    // map and writes the whole document into saveFile, in the bytes the
    // base's writeDocument() gives for that object.
    Q_DECL_HIDDEN void holdAndWrite(SaveFile& saveFile);

    QMap<QString, ExportedScriptInformation> m_esis;
};

} // namespace BindleManager
