// The records of a scripts index read straight from its text, for the
// common case of a sound index.
#pragma once

#include "js_parser.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <optional>

namespace BindleManager {

/// Reads the records of a "scripts.js" straight from its content, without a
/// QJsonObject in between, where the content is an index that Qt's parser
/// and ExportedScriptInformation::fromJson() would load without any error,
/// and in a form simple enough that the result is sure to be theirs:
///
/// - the text from the first "{" to the last "}" is valid UTF-8 and one JSON
///   object, with JSON white space anywhere between tokens;
/// - its member names stand in strictly ascending byte order (so no name
///   repeats) and hold no escape; no two records have the same script id;
/// - every value is a record object with the members "createdAt",
///   "exerciseId", "exerciseName", "scriptId", "scriptName" and optionally
///   "scriptCustomName", each once, and no other; "createdAt" holds
///   "secsSinceEpoch" and optionally "iso", each once, and no other;
/// - ids are integers from 1 to 2^31 - 1, "secsSinceEpoch" an integer of up
///   to 18 digits that local time can hold, names non-empty strings, and
///   strings hold no control character and no escaped surrogate.
///
/// Anything else gives no result, and the caller loads the content the way
/// Qt's parser and fromJson() do, with their errors and their log lines.
/// The records come out as fromJson(value, true, BdlUnknownUploadState)
/// gives them, keyed by script id.
class ScriptsIndexReader
{
public:
    static std::optional<QMap<QString, ExportedScriptInformation>> read(const QByteArray& content);

private:
    ScriptsIndexReader(const char* begin, const char* end);

    bool index(QMap<QString, ExportedScriptInformation>& records);
    bool record(ExportedScriptInformation& esi);
    bool createdAt(QDateTime& dt);
    bool name(const char*& begin, const char*& end);
    bool string(QString* text);
    bool integer(qint64& value, int maxDigits);
    bool take(char c);
    void skipSpace();

    const char* m_pos;
    const char* const m_end;
    QByteArray m_unescaped;
};

} // namespace BindleManager
