#include "jsontext.h"

#include <js_document.h>
#include <json_object.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <algorithm>
#include <array>

namespace {

const QByteArray utf8Bom = QByteArrayLiteral("\xEF\xBB\xBF");

} // namespace

LocatedError::LocatedError(const QString& path, int line, int column, const QString& reason)
    : std::runtime_error((place(path, line, column) + QStringLiteral(": ") + reason).toStdString())
    , m_path(path)
    , m_line(line)
    , m_column(column)
    , m_reason(reason)
{
}

QString LocatedError::place(const QString& path, int line, int column)
{
    QString text = path;
    if (line > 0)
        text += QLatin1Char(':') + QString::number(line);
    if (line > 0 && column > 0)
        text += QLatin1Char(':') + QString::number(column);
    return text;
}

JsonText::JsonText(const QByteArray& file, qsizetype start, const QByteArray& json)
    : m_file(file)
    , m_start(start)
    , m_json(json)
{
}

JsonText JsonText::ofJsDocument(const QByteArray& file, bool isObject)
{
    const qsizetype first = file.indexOf(isObject ? '{' : '[');
    const qsizetype last = first < 0 ? -1 : file.lastIndexOf(isObject ? '}' : ']');
    if (first < 0 || last < first)
        return JsonText(file, 0, QByteArray());
    const QByteArray span = file.mid(first, last - first + 1);
    // The library parses invalid UTF-8 as decoded and encoded again, with
    // each bad sequence replaced; offsets then count in that text.
    return JsonText(file, first, span.isValidUtf8() ? span : QString::fromUtf8(span).toUtf8());
}

JsonText JsonText::ofJsonFile(const QByteArray& file)
{
    const qsizetype start = file.startsWith(utf8Bom) ? utf8Bom.size() : 0;
    return JsonText(file, start, file.mid(start));
}

QJsonParseError JsonText::parseError() const
{
    QJsonParseError error;
    // Text too large for Qt's parser is refused whole before parsing: there
    // is no place in it to name, and Qt would only misread its length.
    if (m_json.size() > TarnUtils::maxJsonTextSize) {
        error.error = QJsonParseError::NoError;
        error.offset = 0;
        return error;
    }
    QJsonDocument::fromJson(m_json, &error);
    return error;
}

std::pair<int, int> JsonText::placeOf(qsizetype jsonOffset) const
{
    const BindleManager::TextPlace place = BindleManager::placeAfter(m_file.left(m_start) + m_json.left(jsonOffset));
    return {place.line, place.column};
}

LocatedError JsonText::located(const QString& path, const QJsonParseError& error) const
{
    if (m_json.trimmed().isEmpty()) {
        return LocatedError(
            path, 0, 0, m_file.isEmpty() ? QStringLiteral("is empty") : QStringLiteral("holds only white space"));
    }
    const auto [line, column] = placeOf(BindleManager::jsonErrorPlace(m_json, error).offset);
    return LocatedError(path, line, column, error.errorString());
}

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Walks JSON text that is known to parse; it only has to find where things
// start and end, not to judge them. It runs over a whole index, so it looks
// at each byte once and copies nothing.
class Scanner
{
public:
    explicit Scanner(const QByteArray& json)
        : m_begin(json.constData())
        , m_at(json.constData())
        , m_end(json.constData() + json.size())
    {
    }

    qsizetype position() const { return m_at - m_begin; }
    char peek() const { return m_at < m_end ? *m_at : '\0'; }
    void take() { ++m_at; }

    void skipSpace()
    {
        while (m_at < m_end && isSpace(*m_at))
            ++m_at;
    }

    // The raw text of the string at the position, quotes included.
    QByteArrayView takeString()
    {
        const char* const start = m_at++;
        while (m_at < m_end && *m_at != '"')
            m_at += *m_at == '\\' ? 2 : 1;
        m_at = std::min(m_at + 1, m_end);
        return QByteArrayView(start, m_at - start);
    }

    void skipValue()
    {
        int depth = 0;
        while (m_at < m_end) {
            const char c = *m_at;
            if (c == '"') {
                takeString();
                if (depth == 0)
                    return;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0)
                    return;
                ++m_at;
                if (--depth == 0)
                    return;
                continue;
            } else if (depth == 0 && (c == ',' || isSpace(c))) {
                return;
            }
            ++m_at;
            if (depth > 0)
                skipToStructure();
        }
    }

private:
    // Inside a value only strings and brackets matter; most of an index is
    // indentation and scalars in between.
    void skipToStructure()
    {
        static const std::array<bool, 256> structural = [] {
            std::array<bool, 256> table{};
            for (const char c : {'"', '{', '}', '[', ']'})
                table[uchar(c)] = true;
            return table;
        }();
        while (m_at < m_end && !structural[uchar(*m_at)])
            ++m_at;
    }

    const char* const m_begin;
    const char* m_at;
    const char* const m_end;
};

QString decodedString(QByteArrayView token)
{
    if (!token.contains('\\'))
        return QString::fromUtf8(token.sliced(1, token.size() - 2));
    return QJsonDocument::fromJson('[' + token.toByteArray() + ']').array().at(0).toString();
}

} // namespace

QList<JsonText::Entry> JsonText::entries() const
{
    QList<Entry> result;
    Scanner scanner(m_json);
    scanner.skipSpace();
    const bool isObject = scanner.peek() == '{';
    scanner.take();
    // Lines are counted as the scan moves on, so a large file is read once.
    int line = 1 + int(m_file.left(m_start).count('\n'));
    qsizetype counted = 0;
    const auto lineAt = [&](qsizetype position) {
        line += int(QByteArrayView(m_json).sliced(counted, position - counted).count('\n'));
        counted = position;
        return line;
    };
    for (qsizetype index = 0;; ++index) {
        scanner.skipSpace();
        if (scanner.peek() == '}' || scanner.peek() == ']' || scanner.peek() == '\0')
            break;
        if (isObject) {
            const int nameLine = lineAt(scanner.position());
            const QString name = decodedString(scanner.takeString());
            scanner.skipSpace();
            scanner.take();
            scanner.skipSpace();
            result.append({name, nameLine, scanner.position(), 0});
        } else {
            result.append({QString::number(index), lineAt(scanner.position()), scanner.position(), 0});
        }
        scanner.skipValue();
        result.last().valueSize = scanner.position() - result.last().valueStart;
        scanner.skipSpace();
        if (scanner.peek() == ',')
            scanner.take();
    }
    return result;
}

QJsonValue JsonText::valueOf(const Entry& entry) const
{
    const QByteArray value = m_json.mid(entry.valueStart, entry.valueSize);
    return QJsonDocument::fromJson('[' + value + ']').array().at(0);
}

