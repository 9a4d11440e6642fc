#include "local_times_p.h"

#include <cstring>
#include <ctime>

namespace BindleManager {

namespace {

// A QDateTime in local time holds its local time and its flags in one word
// of its own (Qt's short form), which these read and write; every value
// made this way equals one that Qt made (see checked() and learn()).
static_assert(sizeof(QDateTime) == sizeof(quintptr), "QDateTime is one word");

constexpr quintptr flagsMask = 0xff;
constexpr quintptr shortForm = 0x01;
constexpr int flagsBits = 8;
constexpr qint64 lastSecond = 0x7fffffff;
constexpr unsigned checkEvery = 1024;
// Two days: more than any offset's change, so that an instant whose offset
// is the same two days before and after is the only one of its local time.
constexpr qint64 foldWindow = 2 * 86400;

quintptr wordOf(const QDateTime& time)
{
    quintptr word;
    std::memcpy(&word, static_cast<const void*>(&time), sizeof word);
    return word;
}

QDateTime timeOfWord(quintptr word)
{
    // A default QDateTime is in the short form too: nothing to release.
    QDateTime time;
    std::memcpy(static_cast<void*>(&time), &word, sizeof word);
    return time;
}

quintptr wordOfLocalMSecs(qint64 localMSecs, quintptr flags)
{
    return (quintptr(localMSecs) << flagsBits) | flags;
}

qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
qint64 daysFromCivil(qint64 year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const qint64 era = floorDiv(year, 400);
    const unsigned yoe = unsigned(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + qint64(doe) - 719468;
}

// The local time of secs as seconds of a clock that counts from
// 1970-01-01 00:00 local time, and whether it is daylight time; false where
// the system does not say plainly.
bool localSecondsOf(qint64 secs, qint64* localSecs, bool* daylight)
{
    if (secs < 0 || secs > lastSecond)
        return false;
    const std::time_t t = std::time_t(secs);
    std::tm local;
    if (!localtime_r(&t, &local) || local.tm_isdst < 0 || local.tm_sec > 59)
        return false;
    *localSecs = daysFromCivil(qint64(local.tm_year) + 1900, unsigned(local.tm_mon + 1), unsigned(local.tm_mday)) * 86400
        + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    *daylight = local.tm_isdst > 0;
    return true;
}

bool offsetAt(qint64 secs, qint64* offset)
{
    qint64 localSecs;
    bool daylight;
    if (!localSecondsOf(secs, &localSecs, &daylight))
        return false;
    *offset = localSecs - secs;
    return true;
}

} // namespace

LocalTimes::LocalTimes()
{
    // The one look at the system's rules that Qt makes before every
    // conversion; localtime_r() uses them as they are.
    tzset();
}

QDateTime LocalTimes::fromSecsSinceEpoch(qint64 secs)
{
    qint64 localSecs;
    bool daylight;
    if (!m_enabled || !localSecondsOf(secs, &localSecs, &daylight))
        return QDateTime::fromSecsSinceEpoch(secs);
    const quintptr flags = m_flags[daylight];
    if (flags == 0 || ++m_count % checkEvery == 0)
        return checked(secs, daylight, wordOfLocalMSecs(localSecs * 1000, 0));
    return timeOfWord(wordOfLocalMSecs(localSecs * 1000, flags));
}

// Qt's conversion of secs, compared with the value made for it (its flags
// left out): the first of each kind sets the flags, any difference ends
// the batch's own conversions.
QDateTime LocalTimes::checked(qint64 secs, bool daylight, quintptr made)
{
    const QDateTime time = QDateTime::fromSecsSinceEpoch(secs);
    learn(wordOf(time), daylight, made);
    return time;
}

void LocalTimes::learn(quintptr word, bool daylight, quintptr made)
{
    const quintptr flags = word & flagsMask;
    const bool known = m_flags[daylight] != 0;
    const bool usable = (flags & shortForm) && flags != m_flags[!daylight];
    if ((known && flags != m_flags[daylight]) || !usable || (made | flags) != word) {
        m_enabled = false;
        return;
    }
    m_flags[daylight] = flags;
}

void LocalTimes::learnFrom(qint64 msecs, quintptr word)
{
    const qint64 secs = floorDiv(msecs, 1000);
    qint64 localSecs;
    bool daylight;
    if (localSecondsOf(secs, &localSecs, &daylight) && m_flags[daylight] == 0)
        learn(word, daylight, wordOfLocalMSecs(localSecs * 1000 + (msecs - secs * 1000), 0));
}

qint64 LocalTimes::toMSecsSinceEpoch(const QDateTime& time)
{
    if (!m_enabled)
        return time.toMSecsSinceEpoch();
    const quintptr word = wordOf(time);
    const quintptr flags = word & flagsMask;
    const qint64 localMSecs = qint64(qintptr(word) >> flagsBits);
    const qint64 localSecs = floorDiv(localMSecs, 1000);
    const qint64 fraction = localMSecs - localSecs * 1000;
    // A word without the short form's flag points to Qt's data.
    if (!(flags & shortForm) || (flags != m_flags[0] && flags != m_flags[1])) {
        // A kind not known yet: Qt's answer, and the word this batch would
        // make for it, which decides whether it makes that kind.
        const qint64 msecs = time.toMSecsSinceEpoch();
        if (time.isValid() && time.timeSpec() == Qt::LocalTime)
            learnFrom(msecs, word);
        return msecs;
    }
    qint64 secs;
    if (!epochOfLocal(localSecs, flags == m_flags[1], &secs))
        return time.toMSecsSinceEpoch();
    const qint64 msecs = secs * 1000 + fraction;
    if (++m_count % checkEvery == 0 && msecs != time.toMSecsSinceEpoch()) {
        m_enabled = false;
        return time.toMSecsSinceEpoch();
    }
    return msecs;
}

// The one instant whose local time is localSecs, in daylight time or not,
// as mktime() finds it; false where there is none or another one within
// two days.
bool LocalTimes::epochOfLocal(qint64 localSecs, bool daylight, qint64* secs)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const qint64 candidate = localSecs - m_offset;
        qint64 candidateLocal;
        bool candidateDaylight;
        if (!localSecondsOf(candidate, &candidateLocal, &candidateDaylight))
            return false;
        const qint64 offset = candidateLocal - candidate;
        if (candidateLocal == localSecs && candidateDaylight == daylight) {
            qint64 before, after;
            if (!offsetAt(candidate - foldWindow, &before) || !offsetAt(candidate + foldWindow, &after)
                || before != offset || after != offset)
                return false;
            *secs = candidate;
            return true;
        }
        m_offset = offset;
    }
    return false;
}

} // namespace BindleManager
