// The date-time encoding of a record's JSON form: the two members of the
// "createdAt" object, computed once for the record's toJson() and for the
// scripts index writer, which must give the same text.
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <string_view>

namespace BindleManager {

class LocalTimes;

/// A QDateTime as the JSON form stores it: "iso", the UTC time in
/// Qt::ISODate (empty for an invalid time), and "secsSinceEpoch".
struct DateTimeEncoding
{
    explicit DateTimeEncoding(const QDateTime& dt);
    /// The same, with the conversion to the epoch made by a batch.
    DateTimeEncoding(const QDateTime& dt, LocalTimes& times);

    QString iso;
    qint64 secsSinceEpoch = 0;

private:
    void encode(const QDateTime& dt, qint64 msecs);
};

/// Whether text is the "iso" that the JSON form stores beside
/// secsSinceEpoch: its UTC time in Qt::ISODate.
Q_DECL_HIDDEN bool isIsoOfSecs(std::string_view text, qint64 secsSinceEpoch);

} // namespace BindleManager
