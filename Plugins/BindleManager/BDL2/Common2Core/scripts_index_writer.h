// The JSON text of a scripts index, written straight from its records.
#pragma once

#include "date_time_encoding.h"
#include "js_parser.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

namespace BindleManager {

/// Writes the JSON text of a scripts index from its records: byte for byte
/// what QJsonDocument::toJson(QJsonDocument::Indented) writes for the object
/// of their JSON forms, each named by its key, without building that object.
///
/// Qt's writer puts the members in the object's key order, which for keys
/// inserted as QString is their UTF-16 order, the order of the map; it
/// indents by four blanks per level, writes integers in decimal, and escapes
/// in strings the quote, the backslash, control characters (\b \f \n \r \t or
/// \u00xx) and unpaired surrogates (\udxxx), all else as UTF-8. The JSON form
/// of a record holds no other kind of value.
class ScriptsIndexWriter
{
public:
    /// The indented JSON text, ending in a line feed after the closing brace.
    static QByteArray json(const QMap<QString, ExportedScriptInformation>& records);
    /// The same text from the encodings of the records' creation times that
    /// the caller made already, createdAt[i] that of the i-th record in the
    /// map's order: the local-time conversion is most of what a record costs.
    static QByteArray json(
        const QMap<QString, ExportedScriptInformation>& records, const QList<DateTimeEncoding>& createdAt);

private:
    explicit ScriptsIndexWriter(qsizetype capacity);

    void record(const QString& key, const ExportedScriptInformation& esi, const DateTimeEncoding& createdAt);
    void literal(const char* text, qsizetype size);
    template<qsizetype N>
    void literal(const char (&text)[N])
    {
        literal(text, N - 1);
    }
    void string(const QString& text);
    void integer(qint64 value);
    char* reserve(qsizetype size);

    QByteArray m_out;
    qsizetype m_used = 0;
};

} // namespace BindleManager
