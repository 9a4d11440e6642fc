#include "text.h"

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

} // namespace

QString escaped(const QString& text)
{
    const auto plain = [](QChar c) { return c != QLatin1Char('\\') && !needsEscape(c.unicode()); };
    if (std::all_of(text.cbegin(), text.cend(), plain))
        return text;

    QString result;
    result.reserve(text.size() + 8);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'\\':
            result += QLatin1String("\\\\");
            break;
        case u'\n':
            result += QLatin1String("\\n");
            break;
        case u'\t':
            result += QLatin1String("\\t");
            break;
        case u'\r':
            result += QLatin1String("\\r");
            break;
        default:
            if (!needsEscape(u))
                result += c;
            else if (u < 0x80)
                result += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
            else
                result += QStringLiteral("\\u{%1}").arg(uint(u), 4, 16, QLatin1Char('0'));
        }
    }
    return result;
}

namespace {

// The code point of the hexadecimal digits text[from, from + count), or -1.
int hexValue(const QString& text, qsizetype from, qsizetype count)
{
    if (count < 1 || from + count > text.size())
        return -1;
    bool ok = false;
    const uint value = QStringView(text).mid(from, count).toUInt(&ok, 16);
    return ok && value <= 0xFFFF ? int(value) : -1;
}

} // namespace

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
        if (++i == text.size())
            return std::nullopt;
        switch (text[i].unicode()) {
        case u'\\':
            result += QLatin1Char('\\');
            break;
        case u'n':
            result += QLatin1Char('\n');
            break;
        case u't':
            result += QLatin1Char('\t');
            break;
        case u'r':
            result += QLatin1Char('\r');
            break;
        case u'x': {
            const int value = hexValue(text, i + 1, 2);
            if (value < 0)
                return std::nullopt;
            result += QChar(char16_t(value));
            i += 2;
            break;
        }
        case u'u': {
            const qsizetype close = text.indexOf(QLatin1Char('}'), i);
            const int value = i + 1 < text.size() && text[i + 1] == QLatin1Char('{') && close > i + 2
                ? hexValue(text, i + 2, close - i - 2)
                : -1;
            if (value < 0)
                return std::nullopt;
            result += QChar(char16_t(value));
            i = close;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return result;
}
