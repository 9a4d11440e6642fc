/*
 * Measures text in terminal columns and cuts it to a given number of them. Both public functions
 * walk the UTF-16 text one code point at a time through codePointAt() and add up what widthOf()
 * gives for each, which in turn looks up wide characters in a sorted table. truncatedToWidth()
 * measures first, so text that fits comes back unchanged.
 */
#include "display_width.h"

#include <QtCore/QChar>

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

struct Range
{
    char32_t first;
    char32_t last;
};

// The East Asian Wide (W) and Fullwidth (F) blocks of Unicode, as wcwidth
// implementations take them.
constexpr Range wideRanges[] = {
    {0x1100, 0x115F},
    {0x231A, 0x231B},
    {0x2329, 0x232A},
    {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},
    {0x25FD, 0x25FE},
    {0x2614, 0x2615},
    {0x2648, 0x2653},
    {0x267F, 0x267F},
    {0x2693, 0x2693},
    {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},
    {0x26BD, 0x26BE},
    {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},
    {0x26F2, 0x26F3},
    {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},
    {0x26FD, 0x26FD},
    {0x2705, 0x2705},
    {0x270A, 0x270B},
    {0x2728, 0x2728},
    {0x274C, 0x274C},
    {0x274E, 0x274E},
    {0x2753, 0x2755},
    {0x2757, 0x2757},
    {0x2795, 0x2797},
    {0x27B0, 0x27B0},
    {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50},
    {0x2B55, 0x2B55},
    {0x2E80, 0x303E},
    {0x3041, 0x33FF},
    {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},
    {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},
    {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF},
    {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A},
    {0x1F200, 0x1F202},
    {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248},
    {0x1F250, 0x1F251},
    {0x1F260, 0x1F265},
    {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F9FF},
    {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

bool isWide(char32_t c)
{
    // The search needs the ranges in ascending order without overlap. It finds the first range
    // that starts after c, so only the one before it can hold c. For 0x2330 that is 0x2329 to
    // 0x232A, which ends too early, so the character is not wide.
    const auto after = std::upper_bound(std::cbegin(wideRanges), std::cend(wideRanges), c,
        [](char32_t value, const Range& range) { return value < range.first; });
    return after != std::cbegin(wideRanges) && c <= std::prev(after)->last;
}

int widthOf(char32_t c)
{
    // Below the combining marks every character takes one column; bdl2
    // shows control characters escaped, and the soft hyphen is visible.
    if (c < 0x300)
        return 1;
    // The category is tested before the wide table because some marks lie inside wide ranges:
    // U+3099 is a non-spacing mark within 0x3041 to 0x33FF and has to count 0, not 2.
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
        return 0;
    default:
        break;
    }
    // Hangul medial vowels and final consonants join the syllable before them.
    if (c >= 0x1160 && c <= 0x11FF)
        return 0;
    return isWide(c) ? 2 : 1;
}

// The code point that starts at text[i], and how many UTF-16 units it takes.
std::pair<char32_t, qsizetype> codePointAt(QStringView text, qsizetype i)
{
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        return {QChar::surrogateToUcs4(c, text[i + 1]), 2};
    // A surrogate without its partner is returned as it is, as one unit, so a walk over malformed
    // text still moves forward.
    return {c.unicode(), 1};
}

bool belowCombiningMarks(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x300; });
}

} // namespace

int displayWidth(QStringView text)
{
    // Here each UTF-16 unit is one character of one column, so the length is the width. Surrogates
    // lie above 0x300 and therefore take the loop below.
    if (belowCombiningMarks(text))
        return int(text.size());
    int width = 0;
    for (qsizetype i = 0; i < text.size();) {
        const auto [c, units] = codePointAt(text, i);
        width += widthOf(c);
        i += units;
    }
    return width;
}

QString truncatedToWidth(QStringView text, int width)
{
    if (displayWidth(text) <= width)
        return text.toString();
    const int room = width - 1; // for the ellipsis
    int used = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const auto [c, units] = codePointAt(text, i);
        // The width is added before the test, so a character that would pass the room is left out
        // whole. With three wide characters and width 4, room is 3: the first brings used to 2,
        // the second to 4, and the result is one character and the ellipsis, 3 columns. A
        // combining mark adds 0, so it stays with a base that fitted.
        used += widthOf(c);
        if (used > room)
            break;
        i += units;
    }
    return text.first(i).toString() + QChar(0x2026);
}
