#include "date_time_encoding.h"

#include "local_times_p.h"

namespace BindleManager {

namespace {

constexpr int isoLength = 20;

qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Qt::ISODate rendering of a UTC instant, "yyyy-MM-ddTHH:mm:ssZ", into out,
// for the years 1 to 9999; false outside them. Formatting through QDateTime
// costs a time zone conversion and a formatter run per record.
bool writeIsoUtc(qint64 msecsSinceEpoch, char (&out)[isoLength])
{
    const qint64 secs = floorDiv(msecsSinceEpoch, 1000);
    const qint64 days = floorDiv(secs, 86400);
    const qint64 secsOfDay = secs - days * 86400;
    // Civil date from days since 1970-01-01, proleptic Gregorian.
    const qint64 z = days + 719468;
    const qint64 era = floorDiv(z, 146097);
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const qint64 day = doy - (153 * mp + 2) / 5 + 1;
    const qint64 month = mp < 10 ? mp + 3 : mp - 9;
    const qint64 year = yoe + era * 400 + (month <= 2);
    if (year < 1 || year > 9999)
        return false;

    char* at = out;
    auto put = [&at](qint64 value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            at[i] = char('0' + value % 10);
            value /= 10;
        }
        at += digits;
    };
    auto sep = [&at](char c) { *at++ = c; };
    put(year, 4);
    sep('-');
    put(month, 2);
    sep('-');
    put(day, 2);
    sep('T');
    put(secsOfDay / 3600, 2);
    sep(':');
    put(secsOfDay / 60 % 60, 2);
    sep(':');
    put(secsOfDay % 60, 2);
    sep('Z');
    return true;
}

QString isoUtc(qint64 msecsSinceEpoch)
{
    char text[isoLength];
    return writeIsoUtc(msecsSinceEpoch, text) ? QString::fromLatin1(text, isoLength) : QString();
}

} // namespace

DateTimeEncoding::DateTimeEncoding(const QDateTime& dt)
{
    if (dt.isValid())
        encode(dt, dt.toMSecsSinceEpoch());
    else
        encode(dt, 0);
}

DateTimeEncoding::DateTimeEncoding(const QDateTime& dt, LocalTimes& times)
{
    if (dt.isValid())
        encode(dt, times.toMSecsSinceEpoch(dt));
    else
        encode(dt, 0);
}

void DateTimeEncoding::encode(const QDateTime& dt, qint64 msecs)
{
    if (dt.isValid()) {
        // One conversion to the epoch serves both members; it equals what
        // toUTC() and toSecsSinceEpoch() compute.
        secsSinceEpoch = msecs / 1000;
        iso = isoUtc(msecs);
    }
    if (iso.isEmpty()) {
        iso = dt.toUTC().toString(Qt::ISODate);
        secsSinceEpoch = dt.toSecsSinceEpoch();
    }
}

bool isIsoOfSecs(std::string_view text, qint64 secsSinceEpoch)
{
    char written[isoLength];
    if (writeIsoUtc(secsSinceEpoch * 1000, written))
        return text == std::string_view(written, isoLength);
    return QString::fromUtf8(text.data(), qsizetype(text.size()))
        == QDateTime::fromSecsSinceEpoch(secsSinceEpoch, Qt::UTC).toString(Qt::ISODate);
}

} // namespace BindleManager
