/// @file
/// The records of a scripts index read without holding the index: for tools
/// that only read and show them.
#pragma once

#include "bdl2commoncore_export.h"
#include "exported_script_information.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

namespace BindleManager {

/// One member of a scripts index and the record it holds.
struct ScriptsJsRecord
{
    /// The member's name, as the file spells it (usually the record's script id).
    QString member;
    /// The record, read as ScriptsJsParser reads it: local, upload state
    /// BdlUnknownUploadState, createdAt in local time.
    ExportedScriptInformation record;
    /// Whether the member holds nothing that the record does not carry, as
    /// the next save writes it: no member beyond those of the record form,
    /// "createdAt" with no member beyond "iso" and "secsSinceEpoch" and an
    /// "iso", where present, that is the UTC time of "secsSinceEpoch", and
    /// "scriptCustomName", where present, a string. Where it is false, the
    /// next save of the index drops or rewrites a part of the member.
    bool holdsRecordFormOnly = true;
};

/// The records of the scripts index of the bindle at root, one for every
/// member, in the order in which ScriptsJsParser reads them (ascending
/// member name). A ScriptsJsParser keys them by script id, the last of the
/// same script id winning; here every member is listed with its name.
///
/// What it reads, fails with and logs is what readScriptsJs(root, mustExist)
/// reads, fails with and logs, but it builds no JSON object of the index
/// where the file is an index as ScriptsJsParser::save() writes one and the
/// library's log lines are filtered off; any other file is loaded through
/// readScriptsJs(), so that its errors and their places are that load's.
/// Takes no lock.
/// @throws std::runtime_error, JsDocumentParseError, ScriptsJsRecordError,
///         TarnUtils::JsonTypeError as readScriptsJs().
BDL2COMMONCORE_EXPORT QList<ScriptsJsRecord> readScriptsJsRecords(const QString& root, bool mustExist);

/// readScriptsJsRecords(root, mustExist), the file read once: content gets
/// the bytes read, which the records are of, for a reader that judges the
/// file's own text beside its records. Where the bytes read do not load,
/// content holds them when the load's error propagates; where the read
/// itself fails, content is empty. Whatever the form of the file, nothing is
/// read again.
/// @throws what readScriptsJsRecords(root, mustExist) throws.
BDL2COMMONCORE_EXPORT QList<ScriptsJsRecord> readScriptsJsRecords(
    const QString& root, bool mustExist, QByteArray& content);

} // namespace BindleManager
