// The exported script record: what the scripts index shares with it and
// hosts do not see.
#pragma once

#include "date_time_encoding.h"
#include "exported_script_information.h"

#include <QtCore/QJsonObject>

namespace BindleManager {

// The JSON form of esi, with its creation time encoded already: the index
// holds it and writes its text from one encoding.
Q_DECL_HIDDEN QJsonObject recordToJson(const ExportedScriptInformation& esi, const DateTimeEncoding& createdAt);

// Whether value is the JSON form of esi with its creation time encoded as
// createdAt: equal to recordToJson(esi, createdAt) in every member and in
// the type of every value, so that an object holding value equals one
// holding that form.
Q_DECL_HIDDEN bool holdsRecordJson(
    const QJsonValue& value, const ExportedScriptInformation& esi, const DateTimeEncoding& createdAt);

// Whether createdAt, a record's "createdAt" object, holds a time that
// ExportedScriptInformation::fromJson() reads.
Q_DECL_HIDDEN bool holdsRecordTime(const QJsonObject& createdAt);

// ExportedScriptInformation::fromJson(), its local time made by times when
// there are any.
Q_DECL_HIDDEN ExportedScriptInformation recordFromJson(const QJsonValue& val, bool local,
    ExportedScriptInformation::UploadState uploadState, LocalTimes* times);

} // namespace BindleManager
