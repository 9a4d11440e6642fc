/*
 * Parses a JSON object of script records straight from its UTF-8 bytes into a map keyed by id, in
 * one forward pass. The grammar is narrower than JSON: what it doesn't take, such as unknown
 * members or names out of order, yields no result at all rather than a partial one, so a refusal
 * doesn't prove the text malformed. The parsing methods share one cursor, m_pos, and go from the
 * outer object to a record to its creation time. A failure leaves the cursor where it stopped, so
 * callers pass it up instead of trying again.
 */
#include "scripts_index_reader.h"

#include "json_object.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QDateTime>

#include <cstring>
#include <limits>

namespace BindleManager {

namespace {

// Members of a record and of its "createdAt", one bit each.
enum Member : unsigned {
    CreatedAt = 1u << 0,
    ExerciseId = 1u << 1,
    ExerciseName = 1u << 2,
    ScriptId = 1u << 3,
    ScriptName = 1u << 4,
    ScriptCustomName = 1u << 5,
    // This bit and the next are counted in the mask local to createdAt(), not in the record's.
    Iso = 1u << 6,
    SecsSinceEpoch = 1u << 7,
};
// ScriptCustomName is left out because a record may lack it.
constexpr unsigned requiredRecordMembers = CreatedAt | ExerciseId | ExerciseName | ScriptId | ScriptName;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Takes no surrogates, so three bytes are enough. For example, 0xe9 gives 0xc3 0xa9: 0xe9 >> 6 is
// 3, and 0xe9 & 0x3f is 0x29.
void appendUtf8(QByteArray& out, char16_t code)
{
    if (code < 0x80) {
        out.append(char(code));
    } else if (code < 0x800) {
        out.append(char(0xc0 | code >> 6));
        out.append(char(0x80 | (code & 0x3f)));
    } else {
        out.append(char(0xe0 | code >> 12));
        out.append(char(0x80 | (code >> 6 & 0x3f)));
        out.append(char(0x80 | (code & 0x3f)));
    }
}

// Whether the name [begin, end) sorts strictly after the previous one, byte by byte.
bool ascends(QByteArrayView previous, QByteArrayView next)
{
    // memcmp compares bytes as unsigned, and on a tie the shorter name comes first: "1", "10", "9"
    // is in order. Equal names don't ascend, which is how a repeated name is refused.
    const int order = std::memcmp(previous.data(), next.data(), size_t(qMin(previous.size(), next.size())));
    return order < 0 || (order == 0 && previous.size() < next.size());
}

} // namespace

std::optional<QMap<QString, ExportedScriptInformation>> ScriptsIndexReader::read(const QByteArray& content)
{
    // The span that the object document parses: first opener to last closer.
    const qsizetype first = content.indexOf('{');
    // Text outside the two braces is ignored. For "}{" last is 0 and first is 1, so the test below
    // refuses it.
    const qsizetype last = first < 0 ? -1 : content.lastIndexOf('}');
    if (first < 0 || last < first)
        return std::nullopt;
    const QByteArrayView span(content.constData() + first, last - first + 1);
    // Invalid UTF-8 is replaced before parsing, and a text too long for Qt's
    // parser is refused: the present path says how.
    if (span.size() > TarnUtils::maxJsonTextSize || !span.isValidUtf8())
        return std::nullopt;

    // The reader keeps pointers into content and copies nothing up front; content outlives it, as
    // both are used only within this call.
    ScriptsIndexReader reader(span.begin(), span.end());
    QMap<QString, ExportedScriptInformation> records;
    if (!reader.index(records))
        return std::nullopt;
    return records;
}

ScriptsIndexReader::ScriptsIndexReader(const char* begin, const char* end)
    : m_pos(begin)
    , m_end(end)
{
}

bool ScriptsIndexReader::index(QMap<QString, ExportedScriptInformation>& records)
{
    if (!take('{'))
        return false;
    skipSpace();
    // An empty object is a success with an empty map, distinct from nullopt.
    if (take('}'))
        return m_pos == m_end;
    QByteArrayView previous;
    for (;;) {
        const char* nameBegin;
        const char* nameEnd;
        if (!name(nameBegin, nameEnd))
            return false;
        const QByteArrayView memberName(nameBegin, nameEnd - nameBegin);
        // A null view means that no member came before. An empty name "" is not null, since it
        // points into the text, so it still takes part in the order.
        if (!previous.isNull() && !ascends(previous, memberName))
            return false;
        previous = memberName;
        skipSpace();
        if (!take(':'))
            return false;
        skipSpace();

        // Fresh for each record, so a custom name can't carry over to a record without one.
        ExportedScriptInformation esi;
        if (!record(esi))
            return false;
        const QString id = esi.id();
        const qsizetype before = records.size();
        // Names ascend, and so, nearly always, do ids, or they descend:
        // hinting at that end makes each insert constant time.
        const bool ascending = records.isEmpty() || records.lastKey() < id;
        // The hint affects speed only; a wrong one still puts the entry in its sorted place.
        records.insert(ascending ? records.cend() : records.cbegin(), id, esi);
        // Inserting an existing key replaces its value and leaves the size as it was. That reveals
        // two differently named records with the same id.
        if (records.size() == before)
            return false;

        skipSpace();
        // After a comma the loop demands another name, so a trailing comma is refused.
        if (take(',')) {
            skipSpace();
            continue;
        }
        return take('}') && m_pos == m_end;
    }
}

bool ScriptsIndexReader::record(ExportedScriptInformation& esi)
{
    if (!take('{'))
        return false;
    skipSpace();
    unsigned seen = 0;
    for (;;) {
        const char* begin;
        const char* end;
        if (!name(begin, end))
            return false;
        skipSpace();
        if (!take(':'))
            return false;
        skipSpace();

        const QByteArrayView key(begin, end - begin);
        unsigned member;
        bool sound;
        // integer() leaves this untouched on failure, so the conversions below then store 0.
        qint64 number = 0;
        if (key == "createdAt") {
            member = CreatedAt;
            sound = createdAt(esi.createdAt);
        } else if (key == "exerciseId") {
            member = ExerciseId;
            // Ten digits are enough for the largest int, 2147483647, but also admit 9999999999,
            // hence the range test. The narrowed value stored next is discarded when sound is
            // false.
            sound = integer(number, 10) && number >= 1 && number <= std::numeric_limits<int>::max();
            esi.exercise.id = int(number);
        } else if (key == "exerciseName") {
            member = ExerciseName;
            sound = string(&esi.exercise.name) && !esi.exercise.name.isEmpty();
        } else if (key == "scriptId") {
            member = ScriptId;
            sound = integer(number, 10) && number >= 1 && number <= std::numeric_limits<int>::max();
            esi.script.id = int(number);
        } else if (key == "scriptName") {
            member = ScriptName;
            sound = string(&esi.script.name) && !esi.script.name.isEmpty();
        } else if (key == "scriptCustomName") {
            member = ScriptCustomName;
            sound = string(&esi.script.customName);
        } else {
            return false;
        }
        // A repeated member is refused instead of letting the last one win.
        if (!sound || (seen & member))
            return false;
        seen |= member;

        skipSpace();
        if (take(',')) {
            skipSpace();
            continue;
        }
        // Adding the required bits changes seen unless all were there. With the optional name, a
        // full record has 63; without scriptName it has 47, and 47 | 31 is 63, so it fails.
        return take('}') && seen == (seen | requiredRecordMembers);
    }
}

bool ScriptsIndexReader::createdAt(QDateTime& dt)
{
    if (!take('{'))
        return false;
    skipSpace();
    unsigned seen = 0;
    qint64 secs = 0;
    for (;;) {
        const char* begin;
        const char* end;
        if (!name(begin, end))
            return false;
        skipSpace();
        if (!take(':'))
            return false;
        skipSpace();

        const QByteArrayView key(begin, end - begin);
        unsigned member;
        bool sound;
        if (key == "iso") {
            member = Iso;
            // Checked to be a well-formed string, then dropped: the time comes from secsSinceEpoch
            // alone, and the two are not compared.
            sound = string(nullptr);
        } else if (key == "secsSinceEpoch") {
            member = SecsSinceEpoch;
            // Any 18 digits fit a qint64, whose maximum has 19.
            sound = integer(secs, 18);
        } else {
            return false;
        }
        if (!sound || (seen & member))
            return false;
        seen |= member;

        skipSpace();
        if (take(',')) {
            skipSpace();
            continue;
        }
        if (!take('}') || !(seen & SecsSinceEpoch))
            return false;
        dt = QDateTime::fromSecsSinceEpoch(secs);
        return dt.isValid();
    }
}

// Yields the bytes between the quotes as they stand in the input. Refusing backslashes lets
// callers compare names byte by byte, with no second spelling of the same name.
bool ScriptsIndexReader::name(const char*& begin, const char*& end)
{
    if (!take('"'))
        return false;
    begin = m_pos;
    while (m_pos != m_end && *m_pos != '"') {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and count
        // as control characters.
        if (*m_pos == '\\' || uchar(*m_pos) < 0x20)
            return false;
        ++m_pos;
    }
    end = m_pos;
    return take('"');
}

// With a null text the string is checked and skipped. A string without escapes is converted
// directly from the input; the first backslash switches to the copying loop.
bool ScriptsIndexReader::string(QString* text)
{
    if (!take('"'))
        return false;
    const char* const begin = m_pos;
    while (m_pos != m_end && *m_pos != '"' && *m_pos != '\\' && uchar(*m_pos) >= 0x20)
        ++m_pos;
    if (m_pos == m_end || uchar(*m_pos) < 0x20)
        return false;
    if (*m_pos == '"') {
        if (text)
            *text = QString::fromUtf8(begin, m_pos - begin);
        ++m_pos;
        return true;
    }

    // Starts with the plain part already scanned, replacing what an earlier string left here. The
    // cursor still stands on the backslash.
    m_unescaped = QByteArray(begin, m_pos - begin);
    while (m_pos != m_end && *m_pos != '"') {
        const char c = *m_pos++;
        if (uchar(c) < 0x20)
            return false;
        if (c != '\\') {
            m_unescaped.append(c);
            continue;
        }
        if (m_pos == m_end)
            return false;
        switch (*m_pos++) {
        case '"':
            m_unescaped.append('"');
            break;
        case '\\':
            m_unescaped.append('\\');
            break;
        case '/':
            m_unescaped.append('/');
            break;
        case 'b':
            m_unescaped.append('\b');
            break;
        case 'f':
            m_unescaped.append('\f');
            break;
        case 'n':
            m_unescaped.append('\n');
            break;
        case 'r':
            m_unescaped.append('\r');
            break;
        case 't':
            m_unescaped.append('\t');
            break;
        case 'u': {
            // Checked before the digits are read, as the loop below doesn't test for the end.
            if (m_end - m_pos < 4)
                return false;
            int code = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = hexValue(*m_pos++);
                if (digit < 0)
                    return false;
                // Each digit shifts the earlier ones up by four bits: 00e9 runs through 0, 0, 14
                // and 233.
                code = code << 4 | digit;
            }
            // Surrogates, paired or not, are left to Qt's parser.
            if (QChar::isSurrogate(char16_t(code)))
                return false;
            appendUtf8(m_unescaped, char16_t(code));
            break;
        }
        default:
            return false;
        }
    }
    // Fails where the text ended before the closing quote.
    if (!take('"'))
        return false;
    if (text)
        *text = QString::fromUtf8(m_unescaped);
    return true;
}

// An integer as Qt's parser stores one: no fraction, no exponent, no
// leading zero, at most maxDigits digits.
bool ScriptsIndexReader::integer(qint64& value, int maxDigits)
{
    const bool negative = take('-');
    const char* const begin = m_pos;
    quint64 magnitude = 0;
    while (m_pos != m_end && *m_pos >= '0' && *m_pos <= '9') {
        // A long run of digits may wrap around, which is defined for unsigned types; the digit
        // count below then refuses it.
        magnitude = magnitude * 10 + quint64(*m_pos - '0');
        ++m_pos;
    }
    const qsizetype digits = m_pos - begin;
    // The count is tested first, so begin is read only where a digit stands.
    if (digits == 0 || digits > maxDigits || (*begin == '0' && digits > 1))
        return false;
    if (m_pos != m_end && (*m_pos == '.' || *m_pos == 'e' || *m_pos == 'E'))
        return false;
    value = negative ? -qint64(magnitude) : qint64(magnitude);
    return true;
}

// Moves the cursor only on a match, so it also serves to probe for optional characters such as a
// comma or a minus sign.
bool ScriptsIndexReader::take(char c)
{
    if (m_pos == m_end || *m_pos != c)
        return false;
    ++m_pos;
    return true;
}

void ScriptsIndexReader::skipSpace()
{
    while (m_pos != m_end && isSpace(*m_pos))
        ++m_pos;
}

} // namespace BindleManager
