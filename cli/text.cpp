/*
 * Turns text into its one-line escaped form and back, and picks the encoding it is written in.
 * escaped() and unescaped() share the table of letter escapes, so a change there reaches both
 * directions. The limit set by useOutputEncodingOf() is shared by the whole program: escaped()
 * escapes what lies above it, and outputEncoding() derives from it the encoding for printError()
 * and fromOutputEncoding(). It therefore has to be set before text is escaped or printed, or the
 * two would disagree.
 */
#include "text.h"

#include <QtCore/QTextStream>

#include <algorithm>

namespace {

bool reordersText(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

bool needsEscape(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || reordersText(c);
}

// The characters written as a backslash and one letter, both ways.
struct LetterEscape
{
    char16_t character;
    char16_t letter;
};
// The backslash needs its own entry because it starts every escape: a literal backslash followed
// by n would otherwise be read back as a line feed.
constexpr LetterEscape letterEscapes[] = {{u'\\', u'\\'}, {u'\n', u'n'}, {u'\t', u't'}, {u'\r', u'r'}};

const LetterEscape* escapeOfCharacter(char16_t c)
{
    const auto found = std::find_if(std::cbegin(letterEscapes), std::cend(letterEscapes),
        [c](const LetterEscape& escape) { return escape.character == c; });
    return found == std::cend(letterEscapes) ? nullptr : found;
}

const LetterEscape* escapeOfLetter(char16_t c)
{
    const auto found = std::find_if(std::cbegin(letterEscapes), std::cend(letterEscapes),
        [c](const LetterEscape& escape) { return escape.letter == c; });
    return found == std::cend(letterEscapes) ? nullptr : found;
}

// The code point of the hexadecimal digits text[from, from + count), or -1.
int hexValue(const QString& text, qsizetype from, qsizetype count)
{
    // Digits cut off by the end of the text, as in \x4, are refused here before mid() would
    // quietly return fewer.
    if (count < 1 || from + count > text.size())
        return -1;
    bool ok = false;
    const uint value = QStringView(text).mid(from, count).toUInt(&ok, 16);
    return ok && value <= 0x10FFFF ? int(value) : -1;
}

// The highest character the output's encoding holds.
char32_t& outputLimit()
{
    static char32_t limit = 0x10FFFF;
    return limit;
}

} // namespace

void useOutputEncodingOf(const char* codeset)
{
    const QByteArray name = QByteArray(codeset).toUpper();
    if (name == "UTF-8" || name == "UTF8" || name == "ANSI_X3.4-1968")
        outputLimit() = 0x10FFFF;
    else if (name == "ISO-8859-1" || name == "ISO8859-1")
        outputLimit() = 0xFF;
    else
        outputLimit() = 0x7F;
}

QStringConverter::Encoding outputEncoding()
{
    // The limits 0xFF and 0x7F both give Latin-1. Under 0x7F escaped() leaves only ASCII, whose
    // bytes are the same in either encoding.
    return outputLimit() == 0x10FFFF ? QStringConverter::Utf8 : QStringConverter::Latin1;
}

QString fromOutputEncoding(const QByteArray& bytes)
{
    return outputEncoding() == QStringConverter::Latin1 ? QString::fromLatin1(bytes) : QString::fromUtf8(bytes);
}

void printError(const QString& text)
{
    // The stream writes out its buffer when it is destroyed at the end of the function.
    QTextStream stream(stderr);
    stream.setEncoding(outputEncoding());
    stream << text;
}

QString escaped(const QString& text)
{
    const char32_t limit = outputLimit();
    // Printable ASCII first: nearly every character of a listing is.
    const auto plain = [limit](QChar c) {
        const char16_t u = c.unicode();
        return u >= 0x20 && u < 0x7F ? u != u'\\' : !needsEscape(u) && (limit > 0xFFFF || u <= limit);
    };
    if (std::all_of(text.cbegin(), text.cend(), plain))
        return text;

    QString result;
    result.reserve(text.size() + 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (const LetterEscape* escape = escapeOfCharacter(u)) {
            result += QLatin1Char('\\');
            result += QChar(escape->letter);
        } else if (!needsEscape(u) && (limit > 0xFFFF || u <= limit)) {
            // What is left below 0x80 after this branch is a control character without a letter,
            // such as 0x1B, written \x1b.
            result += c;
        } else if (u < 0x80) {
            result += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        } else if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // One escape for the character, which unescaped() reads back whole.
            const char32_t point = QChar::surrogateToUcs4(c, text.at(++i));
            result += QStringLiteral("\\u{%1}").arg(uint(point), 4, 16, QLatin1Char('0'));
        } else {
            result += QStringLiteral("\\u{%1}").arg(uint(u), 4, 16, QLatin1Char('0'));
        }
    }
    return result;
}

std::optional<QString> unescaped(const QString& text)
{
    if (!text.contains(QLatin1Char('\\')))
        return text;
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('\\')) {
            result += text[i];
            continue;
        }
        // A backslash at the very end starts no escape.
        if (++i == text.size())
            return std::nullopt;
        const char16_t letter = text[i].unicode();
        int value = -1;
        if (const LetterEscape* escape = escapeOfLetter(letter)) {
            value = escape->character;
        } else if (letter == u'x') {
            // With i on the x, the digits are at i + 1 and i + 2; moving i by two leaves it on the
            // last digit, and the loop steps past it. Where digits are missing, value is -1 and
            // the function returns before i is used again.
            value = hexValue(text, i + 1, 2);
            i += 2;
        } else if (letter == u'u') {
            const qsizetype close = text.indexOf(QLatin1Char('}'), i);
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('{') && close > i + 2)
                value = hexValue(text, i + 2, close - i - 2);
            i = close;
        }
        // An unknown letter, as in \q, also arrives here with -1.
        if (value < 0 || value > 0x10FFFF)
            return std::nullopt;
        // A code point above 0xFFFF needs two UTF-16 units, which a single QChar cannot hold.
        if (value > 0xFFFF)
            result += QChar::fromUcs4(char32_t(value));
        else
            result += QChar(char16_t(value));
    }
    return result;
}
