/*
 * Turns records, topics, times and lock holders into the text and JSON that commands print. The
 * functions share no state and return new values, except that numericOrder returns references into
 * the map it is given.
 */
#include "printed_forms.h"

#include <algorithm>
#include <cstdlib>

using namespace BindleManager;

QString holderText(const BindleManager::ScriptsJsLockHolder& holder)
{
    // The three texts go into one arg() call, which replaces them in a single pass, so a %1 inside
    // an application or host name stays as it is.
    return QStringLiteral("process %1 (%2) on host '%3'")
        .arg(QString::number(holder.pid), holder.appName, holder.hostName);
}

QString orDash(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}

namespace {

// Writes value in decimal, zero-padded to digits, ending before end; returns
// its first character.
char16_t* digitsBefore(char16_t* end, int value, int digits)
{
    // Works from the last digit back: 7 in two digits writes 7, then 0. Digits beyond the count
    // are dropped, so the value has to fit.
    for (int i = 0; i < digits; ++i, value /= 10)
        *--end = char16_t(u'0' + value % 10);
    return end;
}

} // namespace

// Qt::ISODate's text of the time at its offset from UTC, written directly:
// list writes one per record, and Qt's formatting takes longer than loading.
QString localIso(const QDateTime& time)
{
    if (!time.isValid())
        return QStringLiteral("-");
    // With the offset, so that the text names one instant.
    const QDateTime local = time.timeSpec() == Qt::LocalTime ? time : time.toLocalTime();
    const QDate date = local.date();
    // The buffer holds a four-digit year; other years are left to Qt.
    if (date.year() < 0 || date.year() > 9999)
        return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
    const QTime clock = local.time();
    const int offset = local.offsetFromUtc();
    // Date and time take 19 characters, followed by Z (20 in all) or by an offset such as +05:30
    // (25 in all). Each field has a fixed position.
    char16_t text[25];
    char16_t* end = text + (offset == 0 ? 20 : 25);
    if (offset == 0) {
        text[19] = u'Z';
    } else {
        // The sign is written apart from the digits: an offset of -12600 seconds gives 210
        // minutes, hence -03:30.
        const int minutes = std::abs(offset) / 60;
        digitsBefore(text + 25, minutes % 60, 2);
        text[22] = u':';
        digitsBefore(text + 22, minutes / 60, 2);
        text[19] = offset < 0 ? u'-' : u'+';
    }
    digitsBefore(text + 19, clock.second(), 2);
    text[16] = u':';
    digitsBefore(text + 16, clock.minute(), 2);
    text[13] = u':';
    digitsBefore(text + 13, clock.hour(), 2);
    text[10] = u'T';
    digitsBefore(text + 10, date.day(), 2);
    text[7] = u'-';
    digitsBefore(text + 7, date.month(), 2);
    text[4] = u'-';
    digitsBefore(text + 4, date.year(), 4);
    // No terminating zero is written, so the length is passed; QString copies the characters out
    // of the local buffer.
    return QString(reinterpret_cast<const QChar*>(text), end - text);
}

QList<std::reference_wrapper<const Esi>> numericOrder(const QMap<QString, Esi>& records)
{
    // The list refers to the map's own records, so the map must outlive it and stay unchanged
    // meanwhile.
    QList<std::reference_wrapper<const Esi>> ordered(records.cbegin(), records.cend());
    std::stable_sort(ordered.begin(), ordered.end(), [](const Esi& a, const Esi& b) {
        if (a.exercise.id != b.exercise.id)
            return a.exercise.id < b.exercise.id;
        if (a.script.id != b.script.id)
            return a.script.id < b.script.id;
        return a.script.customName < b.script.customName;
    });
    return ordered;
}

QJsonObject recordJson(const Esi& esi)
{
    QJsonObject json = esi.toJson().toObject();
    json.insert(QLatin1String("id"), esi.id());
    return json;
}

QJsonObject topicJson(const Topic& topic)
{
    // A filter that is not set becomes null, which keeps it apart from a filter of 0.
    return QJsonObject{
        {QLatin1String("id"), topic.id},
        {QLatin1String("channel"), topic.channel},
        {QLatin1String("type"), topic.type},
        {QLatin1String("start"), topic.start},
        {QLatin1String("duration"), topic.duration},
        {QLatin1String("filter"), topic.filterSet ? QJsonValue(topic.filter) : QJsonValue()},
        {QLatin1String("filename"), topic.filename},
        {QLatin1String("description"), topic.description},
    };
}
