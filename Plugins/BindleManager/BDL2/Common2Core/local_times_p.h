// Local-time conversions of a batch of records: the QDateTime values that
// QDateTime::fromSecsSinceEpoch() and toMSecsSinceEpoch() give, without
// their cost per record.
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QtGlobal>

namespace BindleManager {

// Qt makes every local-time conversion after a tzset(), which with TZ unset
// looks at /etc/localtime again; that costs several times the conversion
// itself. A batch looks once, when it is made, and converts its instants
// with the system's rules as they are then, through localtime_r(), into
// exactly the value Qt's own conversion gives: the same local time and
// daylight-time flag, the same bytes. Each kind of value it makes is first
// made by Qt and compared, and so is every 1024th; on any difference, and
// outside the years 1970 to 2037, the batch leaves every conversion to Qt.
// One batch serves one thread.
class Q_DECL_HIDDEN LocalTimes
{
public:
    LocalTimes();

    // QDateTime::fromSecsSinceEpoch(secs), in local time.
    QDateTime fromSecsSinceEpoch(qint64 secs);
    // time.toMSecsSinceEpoch().
    qint64 toMSecsSinceEpoch(const QDateTime& time);
    // Whether it still makes conversions of its own.
    bool ownConversions() const { return m_enabled; }

private:
    QDateTime checked(qint64 secs, bool daylight, quintptr made);
    void learn(quintptr word, bool daylight, quintptr made);
    void learnFrom(qint64 msecs, quintptr word);
    bool epochOfLocal(qint64 localSecs, bool daylight, qint64* secs);

    // The low byte of a local time that Qt holds in place (its flags),
    // for standard and for daylight time; 0 while not known.
    quintptr m_flags[2] = {0, 0};
    qint64 m_offset = 0;
    unsigned m_count = 0;
    bool m_enabled = true;
};

} // namespace BindleManager
