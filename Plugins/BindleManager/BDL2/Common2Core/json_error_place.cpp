#include "js_document.h"

#include "json_error_place_p.h"

#include <algorithm>
#include <vector>

namespace BindleManager {

namespace {

const QByteArray utf8Bom = QByteArrayLiteral("\xEF\xBB\xBF");

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The result of reading one token: it ended well, the text ended inside it,
// or a byte cannot continue it.
enum class Step { Done, Ended, Fault };

// Reads a JSON text as far as it could still become valid JSON, valid as
// Qt's parser takes it: an object or an array at the root, any character
// after a backslash but "u" (which wants four hexadecimal digits), control
// characters in strings, numbers as number() reads them, and strings of
// valid UTF-8. It keeps no values and no depth limit, and its stack of open
// containers lives on the heap, so that any nesting depth is read.
class PrefixReader
{
public:
    explicit PrefixReader(const QByteArray& json)
        : m_data(json.constData())
        , m_size(json.size())
        , m_at(json.startsWith(utf8Bom) ? utf8Bom.size() : 0)
    {
    }

    JsonPrefix read()
    {
        Expect expect = Expect::Root;
        for (;;) {
            while (m_at < m_size && isJsonSpace(m_data[m_at]))
                ++m_at;
            if (m_at == m_size)
                return {m_size, expect == Expect::End};
            const Step step = take(expect);
            if (step != Step::Done)
                return {m_at, false};
        }
    }

private:
    enum class Expect { Root, Value, ValueOrClose, Name, NameOrClose, NameSeparator, SeparatorOrClose, End };

    Step take(Expect& expect)
    {
        const char c = m_data[m_at];
        switch (expect) {
        case Expect::Root:
            if (c != '{' && c != '[')
                return Step::Fault;
            return value(expect);
        case Expect::ValueOrClose:
            if (c == ']')
                return close(expect);
            return value(expect);
        case Expect::Value:
            return value(expect);
        case Expect::NameOrClose:
            if (c == '}')
                return close(expect);
            [[fallthrough]];
        case Expect::Name:
            if (c != '"')
                return Step::Fault;
            expect = Expect::NameSeparator;
            return string();
        case Expect::NameSeparator:
            if (c != ':')
                return Step::Fault;
            ++m_at;
            expect = Expect::Value;
            return Step::Done;
        case Expect::SeparatorOrClose:
            if (c == ',') {
                ++m_at;
                expect = m_open.back() == '{' ? Expect::Name : Expect::Value;
                return Step::Done;
            }
            if (c != (m_open.back() == '{' ? '}' : ']'))
                return Step::Fault;
            return close(expect);
        case Expect::End:
            return Step::Fault;
        }
        return Step::Fault;
    }

    Step close(Expect& expect)
    {
        ++m_at;
        m_open.pop_back();
        expect = afterValue();
        return Step::Done;
    }

    Expect afterValue() const
    {
        return m_open.empty() ? Expect::End : Expect::SeparatorOrClose;
    }

    Step value(Expect& expect)
    {
        const char c = m_data[m_at];
        if (c == '{' || c == '[') {
            ++m_at;
            m_open.push_back(c);
            expect = c == '{' ? Expect::NameOrClose : Expect::ValueOrClose;
            return Step::Done;
        }
        expect = afterValue();
        if (c == '"')
            return string();
        if (c == 't')
            return word("true");
        if (c == 'f')
            return word("false");
        if (c == 'n')
            return word("null");
        // Qt reads anything else as a number, so ".5" is one.
        return number();
    }

    Step word(const char* text)
    {
        for (; *text; ++text, ++m_at) {
            if (m_at == m_size)
                return Step::Ended;
            if (m_data[m_at] != *text)
                return Step::Fault;
        }
        return Step::Done;
    }

    // A number as Qt's parser reads one: the longest run of the form
    // -?(0|[0-9]*)(.[0-9]*)?([eE][+-]?[0-9]*)? that converts to a finite
    // double, so "1." and ".5" are numbers and "01" fails at its "1". A run
    // that a digit could still complete fails at the character after it; a
    // number out of range fails as a whole, at its first character.
    Step number()
    {
        const qsizetype start = m_at;
        const auto skip = [&](auto accepted) {
            while (m_at < m_size && accepted(m_data[m_at]))
                ++m_at;
        };
        const auto optional = [&](QByteArrayView signs) {
            if (m_at < m_size && signs.contains(m_data[m_at]))
                ++m_at;
        };
        optional("-");
        if (m_at < m_size && m_data[m_at] == '0')
            ++m_at;
        else
            skip(isDigit);
        if (m_at < m_size && m_data[m_at] == '.') {
            ++m_at;
            skip(isDigit);
        }
        if (m_at < m_size && (m_data[m_at] == 'e' || m_data[m_at] == 'E')) {
            ++m_at;
            optional("+-");
            skip(isDigit);
        }
        if (m_at == m_size)
            return Step::Ended;
        if (m_at == start)
            return Step::Fault;
        bool converts = false;
        QByteArray::fromRawData(m_data + start, m_at - start).toDouble(&converts);
        if (converts)
            return Step::Done;
        if (isDigit(m_data[m_at - 1]))
            m_at = start;
        return Step::Fault;
    }

    Step string()
    {
        ++m_at;
        while (m_at < m_size) {
            const auto c = uchar(m_data[m_at]);
            if (c == '"') {
                ++m_at;
                return Step::Done;
            }
            const Step step = c == '\\' ? escape() : c < 0x80 ? (++m_at, Step::Done) : sequence();
            if (step != Step::Done)
                return step;
        }
        return Step::Ended;
    }

    Step escape()
    {
        ++m_at;
        if (m_at == m_size)
            return Step::Ended;
        const char c = m_data[m_at];
        if (c != 'u') {
            ++m_at;
            return Step::Done;
        }
        ++m_at;
        for (int i = 0; i < 4; ++i, ++m_at) {
            if (m_at == m_size)
                return Step::Ended;
            if (!isHexDigit(m_data[m_at]))
                return Step::Fault;
        }
        return Step::Done;
    }

    // One UTF-8 sequence of two to four bytes: no overlong forms, no
    // surrogates, nothing above U+10FFFF. A bad sequence faults at its first
    // byte, which is the character an editor shows in its place.
    Step sequence()
    {
        const qsizetype start = m_at;
        const auto lead = uchar(m_data[m_at]);
        const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        uint low = 0x80;
        uint high = 0xBF;
        if (lead < 0xC2 || lead > 0xF4)
            return Step::Fault;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
        else if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
        for (int i = 1; i < length; ++i) {
            if (start + i == m_size)
                return Step::Ended;
            const auto next = uchar(m_data[start + i]);
            if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
                m_at = start;
                return Step::Fault;
            }
        }
        m_at = start + length;
        return Step::Done;
    }

    const char* m_data;
    qsizetype m_size;
    qsizetype m_at;
    std::vector<char> m_open;
};

} // namespace

JsonPrefix validJsonPrefix(const QByteArray& json)
{
    return PrefixReader(json).read();
}

qsizetype jsonFaultOffset(const QByteArray& json, const QJsonParseError& error)
{
    const JsonPrefix prefix = validJsonPrefix(json);
    if (!prefix.complete)
        return prefix.size;
    // Valid JSON that Qt refuses all the same (nesting deeper than its
    // limit): its offset lies just past the character it stopped at.
    return std::clamp<qsizetype>(qsizetype(error.offset) - 1, 0, json.size());
}

TextPlace placeAfter(QByteArray text)
{
    if (text.startsWith(utf8Bom))
        text.remove(0, utf8Bom.size());
    const qsizetype lineFeed = text.lastIndexOf('\n');
    const QString lineStart = QString::fromUtf8(text.constData() + lineFeed + 1, text.size() - lineFeed - 1);
    int column = 1;
    for (const QChar c : lineStart)
        column += c.isLowSurrogate() ? 0 : 1;
    return {1 + int(text.count('\n')), column};
}

JsonErrorPlace jsonErrorPlace(const QByteArray& json, const QJsonParseError& error)
{
    const qsizetype offset = jsonFaultOffset(json, error);
    const auto [line, column] = placeAfter(json.left(offset));
    return {offset, line, column};
}

} // namespace BindleManager
