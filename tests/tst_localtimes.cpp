// A batch's local-time conversions against Qt's own, in zones with daylight
// time, half-hour daylight time, a skipped day and changes of the standard
// offset, and with TZ unset: every hour from 1970 to 2038 and every second
// around each change of the offset give the same QDateTime, byte for byte,
// and the same instant back.
#include "local_times_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>
#include <QtTest/QTest>

#include <cstring>
#include <ctime>

using BindleManager::LocalTimes;

namespace {

constexpr qint64 lastSecond = 0x7fffffff;

// Sets TZ (unset for an empty zone) for as long as it lives.
class ZoneSet
{
public:
    explicit ZoneSet(const QByteArray& zone)
        : m_had(qEnvironmentVariableIsSet("TZ"))
        , m_old(qgetenv("TZ"))
    {
        if (zone.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
        tzset();
    }
    ~ZoneSet()
    {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }
    ZoneSet(const ZoneSet&) = delete;
    ZoneSet& operator=(const ZoneSet&) = delete;

private:
    bool m_had;
    QByteArray m_old;
};

bool sameBytes(const QDateTime& a, const QDateTime& b)
{
    return std::memcmp(static_cast<const void*>(&a), static_cast<const void*>(&b), sizeof a) == 0;
}

// The first seconds of the hours from 1970 to 2038 whose offset from UTC
// differs from the hour's before.
QList<qint64> changesOfOffset()
{
    QList<qint64> changes;
    int previous = QDateTime::fromSecsSinceEpoch(0).offsetFromUtc();
    for (qint64 secs = 3600; secs <= lastSecond; secs += 3600) {
        const int offset = QDateTime::fromSecsSinceEpoch(secs).offsetFromUtc();
        if (offset != previous)
            changes.append(secs);
        previous = offset;
    }
    return changes;
}

} // namespace

class TestLocalTimes : public QObject
{
    Q_OBJECT

private slots:
    void sameAsQt_data();
    void sameAsQt();
    void localTimesOfFoldsAndGaps_data();
    void localTimesOfFoldsAndGaps();
    void otherSpecsAndInvalid();
};

void TestLocalTimes::sameAsQt_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<int>("hourStep");
    // With TZ unset every conversion of Qt's costs a look at /etc/localtime.
    QTest::newRow("TZ unset") << QByteArray() << 7;
    QTest::newRow("UTC") << QByteArray("UTC") << 1;
    QTest::newRow("Europe/Berlin") << QByteArray("Europe/Berlin") << 1;
    QTest::newRow("America/New_York") << QByteArray("America/New_York") << 1;
    QTest::newRow("Australia/Lord_Howe, half an hour") << QByteArray("Australia/Lord_Howe") << 1;
    QTest::newRow("Pacific/Apia, a day skipped") << QByteArray("Pacific/Apia") << 1;
    QTest::newRow("Asia/Kathmandu, standard offset changed") << QByteArray("Asia/Kathmandu") << 1;
    QTest::newRow("POSIX rule") << QByteArray("EST5EDT,M3.2.0,M11.1.0") << 1;
}

void TestLocalTimes::sameAsQt()
{
    QFETCH(QByteArray, zone);
    QFETCH(int, hourStep);
    const ZoneSet set(zone);
    LocalTimes times;
    QList<qint64> instants;
    for (qint64 secs = 0; secs <= lastSecond; secs += 3600 * hourStep)
        instants.append(secs + (secs / 3600) % 3600);
    for (const qint64 change : changesOfOffset()) {
        for (qint64 secs = change - 7200; secs <= change + 3600; ++secs)
            instants.append(secs);
    }
    instants.append({lastSecond, lastSecond + 1, -1, 253402300799});
    int differences = 0;
    for (const qint64 secs : instants) {
        const QDateTime qt = QDateTime::fromSecsSinceEpoch(secs);
        const QDateTime made = times.fromSecsSinceEpoch(secs);
        const qint64 back = times.toMSecsSinceEpoch(qt);
        const QDateTime withMSecs = QDateTime::fromMSecsSinceEpoch(secs * 1000 + 123);
        if (!sameBytes(made, qt) || made.offsetFromUtc() != qt.offsetFromUtc()
            || made.isDaylightTime() != qt.isDaylightTime() || back != qt.toMSecsSinceEpoch()
            || times.toMSecsSinceEpoch(withMSecs) != withMSecs.toMSecsSinceEpoch()) {
            if (++differences <= 5)
                qWarning() << "differs at" << secs << made << qt << back;
        }
    }
    QCOMPARE(differences, 0);
    // Not by leaving them all to Qt.
    QVERIFY(times.ownConversions());
}

void TestLocalTimes::localTimesOfFoldsAndGaps_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("Europe/Berlin") << QByteArray("Europe/Berlin");
    QTest::newRow("Australia/Lord_Howe") << QByteArray("Australia/Lord_Howe");
    QTest::newRow("Asia/Kathmandu") << QByteArray("Asia/Kathmandu");
}

// Times made from a local date and time, the repeated hour of a fold and
// the skipped one of a gap among them, convert to Qt's instant.
void TestLocalTimes::localTimesOfFoldsAndGaps()
{
    QFETCH(QByteArray, zone);
    const ZoneSet set(zone);
    LocalTimes times;
    int differences = 0;
    for (const qint64 change : changesOfOffset()) {
        const QDateTime around = QDateTime::fromSecsSinceEpoch(change);
        for (int minutes = -150; minutes <= 150; minutes += 5) {
            const QDateTime local(around.date(), around.time().addSecs(minutes * 60), Qt::LocalTime);
            if (local.isValid() && times.toMSecsSinceEpoch(local) != local.toMSecsSinceEpoch()) {
                if (++differences <= 5)
                    qWarning() << "differs at" << local;
            }
        }
    }
    QCOMPARE(differences, 0);
}

void TestLocalTimes::otherSpecsAndInvalid()
{
    const ZoneSet set("Europe/Berlin");
    LocalTimes times;
    times.fromSecsSinceEpoch(1700000000);
    for (const QDateTime& time : {QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC),
             QDateTime::fromSecsSinceEpoch(1700000000, Qt::OffsetFromUTC, 3600),
             QDateTime::fromSecsSinceEpoch(1690000000, QTimeZone("America/New_York")), QDateTime(),
             QDateTime::fromMSecsSinceEpoch(-5000), QDateTime(QDate(2500, 7, 1), QTime(12, 0))}) {
        QCOMPARE(times.toMSecsSinceEpoch(time), time.toMSecsSinceEpoch());
    }
    // Times Qt holds apart from the QDateTime, some at addresses whose
    // lowest byte is 0, as a kind the batch does not know yet reads.
    QList<QDateTime> held;
    for (int i = 0; i < 256; ++i) {
        held.append(QDateTime(QDate(-200000000 + i, 1, 1), QTime(0, 0), Qt::UTC));
        held.append(QDateTime::fromSecsSinceEpoch(1690000000 + i, QTimeZone("America/New_York")));
    }
    for (const QDateTime& time : std::as_const(held))
        QCOMPARE(times.toMSecsSinceEpoch(time), time.toMSecsSinceEpoch());
    QVERIFY(times.ownConversions());
}

QTEST_GUILESS_MAIN(TestLocalTimes)
#include "tst_localtimes.moc"
