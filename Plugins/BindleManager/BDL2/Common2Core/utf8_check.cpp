/*
 * Finds the first byte that breaks UTF-8 and reports its offset, line and column. Qt's validity
 * check settles good text at once; only bad text is walked sequence by sequence to locate the
 * fault.
 */
#include "utf8_check_p.h"

#include "js_document.h"

#include <string>

namespace BindleManager {

namespace {

// The length of the UTF-8 sequence at data[i], or 0 where none starts there.
qsizetype sequenceLength(const QByteArray& data, qsizetype i)
{
    // Past the end this yields 0, which lies outside every continuation range, so a sequence cut
    // short counts as invalid.
    const auto byte = [&](qsizetype at) { return at < data.size() ? uchar(data.at(at)) : 0u; };
    const uchar lead = byte(i);
    const auto follows = [&](qsizetype at, uchar low, uchar high) { return byte(at) >= low && byte(at) <= high; };
    if (lead < 0x80)
        return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF)
        return follows(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 80 80 would be overlong and ED A0 80 the surrogate U+D800, hence the narrower second
        // byte.
        const uchar low = lead == 0xE0 ? 0xA0 : 0x80;
        const uchar high = lead == 0xED ? 0x9F : 0xBF;
        return follows(i + 1, low, high) && follows(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
        const uchar low = lead == 0xF0 ? 0x90 : 0x80;
        const uchar high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(i + 1, low, high) && follows(i + 2, 0x80, 0xBF) && follows(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

} // namespace

std::optional<InvalidUtf8Place> firstInvalidUtf8(const QByteArray& text)
{
    if (text.isValidUtf8())
        return std::nullopt;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype length = sequenceLength(text, i);
        if (length == 0) {
            const TextPlace place = placeAfter(text.left(i));
            return InvalidUtf8Place{i, place.line, place.column, uchar(text.at(i))};
        }
        i += length;
    }
    return std::nullopt;
}

void requireValidUtf8(const QString& path, const QByteArray& data)
{
    if (const std::optional<InvalidUtf8Place> invalid = firstInvalidUtf8(data))
        throw JsDocumentEncodingError(path, invalid->line, invalid->column, invalid->byte);
}

} // namespace BindleManager
