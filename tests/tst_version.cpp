#include "bdl2commoncore_version.h"

#include <QtCore/QLatin1String>
#include <QtCore/QVersionNumber>
#include <QtTest/QTest>

// The combined number is for the preprocessor: a host compares it in #if.
#if !defined(BDL2COMMONCORE_VERSION) || BDL2COMMONCORE_VERSION < BDL2COMMONCORE_VERSION_CHECK(1, 0, 0)
#error "BDL2COMMONCORE_VERSION is missing or not usable in #if"
#endif

class tst_Version : public QObject
{
    Q_OBJECT

private slots:
    void headerMatchesProject();
    void libraryMatchesHeader();
    void combinedNumberOrders_data();
    void combinedNumberOrders();
};

// The header is generated from the project's version, every part of it.
void tst_Version::headerMatchesProject()
{
    QCOMPARE(QLatin1String(BDL2COMMONCORE_VERSION_STR), QLatin1String(BDL2_VERSION));
    const QVersionNumber parts(
        BDL2COMMONCORE_VERSION_MAJOR, BDL2COMMONCORE_VERSION_MINOR, BDL2COMMONCORE_VERSION_PATCH);
    QCOMPARE(parts.toString(), QStringLiteral(BDL2COMMONCORE_VERSION_STR));
}

// What the loaded library reports is what the header says, in the same form.
void tst_Version::libraryMatchesHeader()
{
    const char* const reported = BindleManager::libraryVersion();
    QVERIFY(reported);
    QCOMPARE(QLatin1String(reported), QLatin1String(BDL2COMMONCORE_VERSION_STR));
    const QVersionNumber running = QVersionNumber::fromString(QLatin1String(reported));
    QCOMPARE(running,
        QVersionNumber(BDL2COMMONCORE_VERSION_MAJOR, BDL2COMMONCORE_VERSION_MINOR, BDL2COMMONCORE_VERSION_PATCH));
    QCOMPARE(BDL2COMMONCORE_VERSION_CHECK(running.majorVersion(), running.minorVersion(), running.microVersion()),
        BDL2COMMONCORE_VERSION);
}

void tst_Version::combinedNumberOrders_data()
{
    QTest::addColumn<int>("lower");
    QTest::addColumn<int>("higher");

    QTest::newRow("patch") << BDL2COMMONCORE_VERSION_CHECK(1, 2, 3) << BDL2COMMONCORE_VERSION_CHECK(1, 2, 4);
    QTest::newRow("largest patch below next minor")
        << BDL2COMMONCORE_VERSION_CHECK(1, 2, 255) << BDL2COMMONCORE_VERSION_CHECK(1, 3, 0);
    QTest::newRow("largest minor below next major")
        << BDL2COMMONCORE_VERSION_CHECK(1, 255, 255) << BDL2COMMONCORE_VERSION_CHECK(2, 0, 0);
    QTest::newRow("major over minor and patch")
        << BDL2COMMONCORE_VERSION_CHECK(1, 9, 9) << BDL2COMMONCORE_VERSION_CHECK(10, 0, 0);
}

// Versions compare as numbers in the order of their parts, as long as minor
// and patch stay below 256 (the library does not build otherwise).
void tst_Version::combinedNumberOrders()
{
    QFETCH(int, lower);
    QFETCH(int, higher);
    QVERIFY2(lower < higher, qPrintable(QStringLiteral("0x%1 < 0x%2").arg(lower, 0, 16).arg(higher, 0, 16)));
}

QTEST_GUILESS_MAIN(tst_Version)
#include "tst_version.moc"
