#include "js_document.h"

#include "json_error_place_p.h"
#include "tools_p.h"

#include <QtCore/QJsonDocument>

#include <utility>

namespace BindleManager {

// The JSON text of a document is a part of its file, and Qt's parser takes
// at most an int's count of bytes (it hands the length on as an int); a
// larger file could load only where the excess lies outside the JSON, which
// no saved document has. Refused by its size, it is never read into memory.
qint64 maxJsDocumentSize()
{
    return TarnUtils::maxJsonTextSize;
}

QByteArray readJsDocumentFile(const QString& filename, bool mustExist)
{
    return readFileRetryingStale(filename, mustExist, 1, maxJsDocumentSize());
}

JsDocumentParseError::JsDocumentParseError(const QJsonParseError& error, const QString& filePath, int line, int column)
    : TarnUtils::JsonParseError(error)
    , m_filePath(filePath)
    , m_line(line)
    , m_column(column)
{
}

JsDocumentParseError::~JsDocumentParseError() = default;

const QString& JsDocumentParseError::filePath() const noexcept
{
    return m_filePath;
}

int JsDocumentParseError::line() const noexcept
{
    return m_line;
}

int JsDocumentParseError::column() const noexcept
{
    return m_column;
}

JsDocumentContent::JsDocumentContent(const QString& filePath, const QByteArray& content)
    : m_filePath(filePath)
    , m_content(content)
{
}

JsDocumentContent::~JsDocumentContent() = default;

const QString& JsDocumentContent::filePath() const noexcept
{
    return m_filePath;
}

const QByteArray& JsDocumentContent::content() const noexcept
{
    return m_content;
}

JsDocumentValueError::JsDocumentValueError(
    const std::string& message, const QString& filePath, const QByteArray& content)
    : std::runtime_error(message)
    , JsDocumentContent(filePath, content)
{
}

JsDocumentValueError::~JsDocumentValueError() = default;

namespace {

std::string encodingMessage(const QString& filePath, int line, int column, unsigned char byte)
{
    return QStringLiteral("%1:%2:%3: byte 0x%4 is not valid UTF-8, and saving the document would replace it "
                          "with U+FFFD")
        .arg(filePath, QString::number(line), QString::number(column))
        .arg(byte, 2, 16, QLatin1Char('0'))
        .toStdString();
}

} // namespace

JsDocumentEncodingError::JsDocumentEncodingError(const QString& filePath, int line, int column, unsigned char byte)
    : std::runtime_error(encodingMessage(filePath, line, column, byte))
    , m_filePath(filePath)
    , m_line(line)
    , m_column(column)
    , m_byte(byte)
{
}

JsDocumentEncodingError::~JsDocumentEncodingError() = default;

const QString& JsDocumentEncodingError::filePath() const noexcept
{
    return m_filePath;
}

int JsDocumentEncodingError::line() const noexcept
{
    return m_line;
}

int JsDocumentEncodingError::column() const noexcept
{
    return m_column;
}

unsigned char JsDocumentEncodingError::byte() const noexcept
{
    return m_byte;
}

// Parses the extracted text again, and places the error where that text
// stops being valid JSON: the text before the opener is the file's own, and
// decoding and encoding a span that is not valid UTF-8 keeps its line feeds
// and its count of code points, so the place found in that text is the
// place in the file.
template<typename TarnJsonType, typename QJsonType>
std::optional<JsDocumentParseError> JsParser<TarnJsonType, QJsonType>::placedParseError(const QByteArray& data) const
{
    qsizetype start;
    const QByteArray bytes = span(data, isObjectDocument(), start);
    const QByteArray json = bytes.isValidUtf8() ? bytes : QString::fromUtf8(bytes).toUtf8();
    if (json.size() > TarnUtils::maxJsonTextSize)
        return std::nullopt;
    QJsonParseError error;
    QJsonDocument::fromJson(json, &error);
    if (error.error == QJsonParseError::NoError)
        return std::nullopt;
    const auto [line, column] = placeAfter(data.left(start) + json.left(jsonFaultOffset(json, error)));
    return JsDocumentParseError(error, m_filePath, line, column);
}

template<typename TarnJsonType, typename QJsonType>
void JsParser<TarnJsonType, QJsonType>::logConstructed() const
{
    if (loggingEnabled()) {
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
TarnJsonType JsParser<TarnJsonType, QJsonType>::fromContent(const QByteArray& data, bool mustExist) const
{
    if (data.isEmpty()) {
        if (mustExist)
            throw JsDocumentValueError("js-file is missing content", m_filePath, data);
        if (loggingEnabled())
            qWarning() << ":(";
        return TarnJsonType();
    }
    try {
        qsizetype start;
        span(data, isObjectDocument(), start);
    } catch (const std::runtime_error& e) {
        throw JsDocumentValueError(e.what(), m_filePath, data);
    }
    if constexpr (isObjectDocument()) {
        // The failure path only parses again, to place the error in the file.
        try {
            return parse(data);
        } catch (const TarnUtils::JsonParseError&) {
            if (const std::optional<JsDocumentParseError> placed = placedParseError(data))
                throw *placed;
            throw;
        }
    } else {
        return parse(data);
    }
}

template<typename TarnJsonType, typename QJsonType>
const QByteArray& JsParser<TarnJsonType, QJsonType>::logContent(const QByteArray& data) const
{
    if (loggingEnabled())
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
QByteArray JsParser<TarnJsonType, QJsonType>::extract(const QByteArray& data, bool isObject)
{
    qsizetype start;
    const QByteArray bytes = span(data, isObject, start);
    const bool validUtf8 = bytes.isValidUtf8();
    if (validUtf8 && !loggingEnabled())
        return bytes;
    const QString text = QString::fromUtf8(bytes);
    if (loggingEnabled())
        qWarning() << "jsonString" << text;
    return validUtf8 ? bytes : text.toUtf8();
}

template<typename TarnJsonType, typename QJsonType>
QByteArray JsParser<TarnJsonType, QJsonType>::_load(bool mustExist) const
{
    QByteArray data = readJsDocumentFile(m_filePath, mustExist);
    logContent(data);
    return data;
}

template<typename TarnJsonType, typename QJsonType>
QJsonType JsParser<TarnJsonType, QJsonType>::readRetryingStale(
    const QString& globalThisName, const QString& filePath, bool mustExist)
{
    QByteArray content;
    return readRetryingStale(globalThisName, filePath, mustExist, content);
}

template<typename TarnJsonType, typename QJsonType>
QJsonType JsParser<TarnJsonType, QJsonType>::readRetryingStale(
    const QString& globalThisName, const QString& filePath, bool mustExist, QByteArray& content)
{
    // As many attempts as the locked update's reads take.
    constexpr int staleAttempts = 10;
    content = readFileRetryingStale(filePath, mustExist, staleAttempts, maxJsDocumentSize());
    return JsParser(globalThisName, filePath, content, mustExist).get();
}

template class JsParser<TarnUtils::JsonObject, QJsonObject>;
template class JsParser<TarnUtils::JsonArray, QJsonArray>;

} // namespace BindleManager
