/// @file
/// The exported script record of a bindle: its script id and its JSON form,
/// the value that each member of the scripts index holds.
#pragma once

#include "bdl2commoncore_export.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

namespace BindleManager {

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
    // Braced: Doxygen takes "local =" for a keyword and drops the member.
    bool local{true};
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

} // namespace BindleManager
