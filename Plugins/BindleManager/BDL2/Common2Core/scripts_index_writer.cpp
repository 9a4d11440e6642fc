/*
 * Writes a map of script records as indented UTF-8 JSON text, straight into one byte array and
 * without a QJsonObject in between. The one-argument json() encodes the creation times and hands
 * them to the other, which estimates the size, writes record after record in key order and cuts
 * the array to length. Everything goes through reserve(), which makes room behind the m_used bytes
 * written so far; the writer then advances m_used by what it really wrote.
 */
#include "scripts_index_writer.h"

#include "date_time_encoding.h"
#include "local_times_p.h"

#include <QtCore/QChar>

#include <cstring>

namespace BindleManager {

namespace {

// The indented form of one record without its strings and numbers is below
// this; longer text only costs a reallocation.
constexpr qsizetype recordFrame = 240;

// value must be below 16; 11 gives 'b', in lower case.
char hexDigit(unsigned value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

char* escapedUnit(char* out, char16_t unit)
{
    *out++ = '\\';
    *out++ = 'u';
    *out++ = hexDigit(unit >> 12 & 0xf);
    *out++ = hexDigit(unit >> 8 & 0xf);
    *out++ = hexDigit(unit >> 4 & 0xf);
    *out++ = hexDigit(unit & 0xf);
    return out;
}

} // namespace

QByteArray ScriptsIndexWriter::json(const QMap<QString, ExportedScriptInformation>& records)
{
    LocalTimes times;
    QList<DateTimeEncoding> createdAt;
    createdAt.reserve(records.size());
    // Iterating the map goes by key, so the encoding at position i belongs to the i-th record, as
    // the other json() expects.
    for (const ExportedScriptInformation& esi : records)
        createdAt.append(DateTimeEncoding(esi.createdAt, times));
    return json(records, createdAt);
}

QByteArray ScriptsIndexWriter::json(
    const QMap<QString, ExportedScriptInformation>& records, const QList<DateTimeEncoding>& createdAt)
{
    Q_ASSERT(createdAt.size() == records.size());
    // The braces with their newlines take these 4 bytes, which is all the text of an empty map.
    qsizetype capacity = 4;
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        const ExportedScriptInformation& esi = it.value();
        // Three bytes cover any UTF-16 unit that is not escaped; names of 30 units in all add 240
        // + 90 bytes.
        capacity += recordFrame
            + 3 * (it.key().size() + esi.exercise.name.size() + esi.script.name.size() + esi.script.customName.size());
    }
    ScriptsIndexWriter writer(capacity);
    writer.literal("{\n");
    auto time = createdAt.cbegin();
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        // The separator goes before each record but the first, since JSON allows no comma after
        // the last.
        if (it != records.cbegin())
            writer.literal(",\n");
        writer.record(it.key(), it.value(), *time++);
    }
    if (!records.isEmpty())
        writer.literal("\n");
    writer.literal("}\n");
    // The array is longer than the text as a rule, and its tail was never initialized.
    writer.m_out.resize(writer.m_used);
    return writer.m_out;
}

ScriptsIndexWriter::ScriptsIndexWriter(qsizetype capacity)
    : m_out(capacity, Qt::Uninitialized)
{
}

// Members in Qt's key order: createdAt, exerciseId, exerciseName,
// scriptCustomName (only when there is one), scriptId, scriptName.
void ScriptsIndexWriter::record(
    const QString& key, const ExportedScriptInformation& esi, const DateTimeEncoding& createdAt)
{
    literal("    ");
    string(key);
    literal(": {\n"
            "        \"createdAt\": {\n"
            "            \"iso\": ");
    string(createdAt.iso);
    literal(",\n"
            "            \"secsSinceEpoch\": ");
    integer(createdAt.secsSinceEpoch);
    literal("\n"
            "        },\n"
            "        \"exerciseId\": ");
    integer(esi.exercise.id);
    literal(",\n"
            "        \"exerciseName\": ");
    string(esi.exercise.name);
    if (!esi.script.customName.isEmpty()) {
        literal(",\n"
                "        \"scriptCustomName\": ");
        string(esi.script.customName);
    }
    literal(",\n"
            "        \"scriptId\": ");
    integer(esi.script.id);
    literal(",\n"
            "        \"scriptName\": ");
    string(esi.script.name);
    literal("\n"
            "    }");
}

void ScriptsIndexWriter::literal(const char* text, qsizetype size)
{
    std::memcpy(reserve(size), text, size_t(size));
    m_used += size;
}

void ScriptsIndexWriter::string(const QString& text)
{
    // A UTF-16 unit becomes at most six bytes (\uxxxx), a pair at most four.
    char* const begin = reserve(6 * text.size() + 2);
    // Room for the worst case is reserved once, so the loop can write through out without further
    // checks.
    char* out = begin;
    *out++ = '"';
    const char16_t* src = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* const end = src + text.size();
    while (src != end) {
        const char16_t unit = *src++;
        if (unit < 0x80) {
            if (unit >= 0x20 && unit != '"' && unit != '\\') {
                *out++ = char(unit);
                continue;
            }
            switch (unit) {
            case '"':
            case '\\':
                *out++ = '\\';
                *out++ = char(unit);
                break;
            case '\b':
                *out++ = '\\';
                *out++ = 'b';
                break;
            case '\f':
                *out++ = '\\';
                *out++ = 'f';
                break;
            case '\n':
                *out++ = '\\';
                *out++ = 'n';
                break;
            case '\r':
                *out++ = '\\';
                *out++ = 'r';
                break;
            case '\t':
                *out++ = '\\';
                *out++ = 't';
                break;
            // The remaining control characters, U+0000 included, since the loop runs by size and
            // not to a terminator.
            default:
                out = escapedUnit(out, unit);
            }
        } else if (unit < 0x800) {
            *out++ = char(0xc0 | unit >> 6);
            *out++ = char(0x80 | (unit & 0x3f));
        } else if (!QChar::isSurrogate(unit)) {
            *out++ = char(0xe0 | unit >> 12);
            *out++ = char(0x80 | (unit >> 6 & 0x3f));
            *out++ = char(0x80 | (unit & 0x3f));
        } else if (QChar::isHighSurrogate(unit) && src != end && QChar::isLowSurrogate(*src)) {
            // Takes the second unit too: d83d de00 is U+1F600, written as f0 9f 98 80.
            const char32_t code = QChar::surrogateToUcs4(unit, *src++);
            *out++ = char(0xf0 | code >> 18);
            *out++ = char(0x80 | (code >> 12 & 0x3f));
            *out++ = char(0x80 | (code >> 6 & 0x3f));
            *out++ = char(0x80 | (code & 0x3f));
        } else {
            // An unpaired surrogate has no UTF-8 form; Qt escapes it alone
            // and goes on with the unit after it.
            out = escapedUnit(out, unit);
        }
    }
    *out++ = '"';
    // Counts only the bytes written, not the worst case reserved; the next write starts right
    // here.
    m_used += out - begin;
}

void ScriptsIndexWriter::integer(qint64 value)
{
    char digits[24];
    char* const end = digits + sizeof digits;
    char* begin = end;
    // Negating as unsigned keeps the lowest qint64 defined, whose magnitude does not fit a qint64.
    quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    // Digits come out last first, so they fill the buffer from its end: -42 stores '2', '4', then
    // '-'. The body runs once even for 0, which gives "0".
    do {
        *--begin = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--begin = '-';
    literal(begin, end - begin);
}

// The pointer holds only until the next call, which may move the array. m_used is left to the
// caller.
char* ScriptsIndexWriter::reserve(qsizetype size)
{
    if (m_used + size > m_out.size())
        m_out.resize(qMax(2 * m_out.size(), m_used + size));
    return m_out.data() + m_used;
}

} // namespace BindleManager
