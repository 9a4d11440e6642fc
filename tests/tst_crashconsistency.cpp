// A save killed at any moment leaves "scripts.js" as one complete version:
// the one before or the one being saved, never a mix or a truncation. A
// helper process saves several known indexes in turn until it is killed; it
// times its first round of saves, and the kill lands within two such rounds
// after, so that saves of every size are hit whatever the build's speed and
// the machine's load.
#include "indexfixture.h"
#include "processes.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <algorithm>
#include <utility>
#include <vector>

using Bdl2Test::contentOf;

namespace {

constexpr int kills = 300;
constexpr quint32 seed = 20261220;

// Below and above QFileDevice's 16 KiB write buffer.
const std::vector<std::pair<int, int>> versions = {{1, 0}, {3, 1}, {150, 2}, {400, 3}};

// What a save leaves when killed between linking its file and renaming it:
// a temporary file under the library's own name, and nothing of the name
// form a person might pick.
QStringList leftoversIn(const QString& scriptsDir)
{
    QStringList paths;
    const QStringList names = QDir(scriptsDir).entryList(
        {QStringLiteral(".bdl2-temp-*"), QStringLiteral("scripts.js.*")}, QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        if (!name.startsWith(QLatin1String("scripts.js.lock")))
            paths << scriptsDir + QLatin1Char('/') + name;
    }
    return paths;
}

} // namespace

class tst_CrashConsistency : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void killedSavesLeaveOneWholeVersion();
    void checkReportsLeftovers();

private:
    QTemporaryDir m_dir;
    QList<QByteArray> m_renderings;
    QStringList m_leftovers;
};

void tst_CrashConsistency::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
    // The library's own renderings of the versions the helper saves.
    QTemporaryDir renderRoot;
    QVERIFY(renderRoot.isValid());
    QVERIFY(QDir(renderRoot.path()).mkpath(QStringLiteral("scripts")));
    for (const auto& [count, tag] : versions) {
        Bdl2Test::saveSampleIndex(renderRoot.path(), count, tag);
        m_renderings << contentOf(BindleManager::scriptsJsLocation(renderRoot.path()));
    }
    QVERIFY(m_renderings.first().size() < 16 * 1024);
    QVERIFY(m_renderings.last().size() > 16 * 1024);
}

void tst_CrashConsistency::killedSavesLeaveOneWholeVersion()
{
    const QString root = m_dir.path();
    const QString scriptsDir = BindleManager::scriptsLocation(root);
    const QString target = BindleManager::scriptsJsLocation(root);
    QVERIFY(QDir(root).mkpath(QStringLiteral("scripts")));
    QStringList arguments{QStringLiteral("loop"), root};
    for (const auto& [count, tag] : versions)
        arguments << QStringLiteral("%1:%2").arg(count).arg(tag);

    QRandomGenerator random(seed);
    QElapsedTimer timer;
    timer.start();
    int torn = 0;
    qint64 longestWindowUs = 0;
    QList<int> seen(versions.size(), 0);
    for (int kill = 0; kill < kills; ++kill) {
        QProcess helper;
        helper.start(QStringLiteral(SAVEHELPER), arguments);
        while (!helper.canReadLine()) {
            QVERIFY2(helper.waitForReadyRead(Bdl2Test::Timeouts::command()),
                qPrintable(
                    helper.errorString() + QLatin1Char(' ') + QString::fromLocal8Bit(helper.readAllStandardError())));
        }
        const QByteArray ready = helper.readLine().trimmed();
        bool timed = false;
        const qint64 roundUs = ready.startsWith("saving ") ? ready.mid(7).toLongLong(&timed) : 0;
        QVERIFY2(timed, ready.constData());
        const qint64 windowUs = std::max<qint64>(2 * roundUs, 2000);
        longestWindowUs = std::max(longestWindowUs, windowUs);
        QThread::usleep(random.bounded(windowUs));
        helper.kill();
        QVERIFY(helper.waitForFinished(Bdl2Test::Timeouts::command()));
        QCOMPARE(helper.exitStatus(), QProcess::CrashExit);

        const QByteArray content = contentOf(target);
        const qsizetype version = m_renderings.indexOf(content);
        if (version < 0) {
            ++torn;
            qWarning("kill %d: scripts.js (%lld bytes) is none of the saved versions", kill,
                static_cast<long long>(content.size()));
            continue;
        }
        ++seen[version];
        try {
            const BindleManager::ScriptsJsParser index(root, true);
            QCOMPARE(index.getExportedScriptInformations().size(), qsizetype(versions[version].first));
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }
    m_leftovers = leftoversIn(scriptsDir);
    qInfo("seed %u, kills within at most %lld us of a round of saves: %d kills in %lld ms, %d torn files, "
          "%lld temporary files left behind; versions found: %d %d %d %d",
        seed, static_cast<long long>(longestWindowUs), kills, static_cast<long long>(timer.elapsed()), torn,
        static_cast<long long>(m_leftovers.size()), seen[0], seen[1], seen[2], seen[3]);
    QCOMPARE(torn, 0);
    // Kills must have landed during saves of every size, or the test proves little.
    for (int count : seen)
        QVERIFY(count > 0);
}

void tst_CrashConsistency::checkReportsLeftovers()
{
    const QString cli = QStringLiteral(BDL2_CLI);
    if (cli.isEmpty() || !QFileInfo(cli).isExecutable())
        QSKIP("the bdl2 tool is not built");
    const QString scriptsDir = BindleManager::scriptsLocation(m_dir.path());
    // Run alone, no kills came before: an empty bindle holds the leftover.
    const QString index = BindleManager::scriptsJsLocation(m_dir.path());
    if (!QFileInfo::exists(index)) {
        QVERIFY(QDir().mkpath(scriptsDir));
        QVERIFY(Bdl2Test::writeFile(index, "globalThis.scriptsJs = \n{\n}\n;"));
    }
    QStringList leftovers = m_leftovers;
    if (leftovers.isEmpty()) {
        // No kill landed between link and rename this time; leave one the way a save does.
        qInfo("no temporary file left by the kills; checking a planted one");
        const QString planted = scriptsDir + QStringLiteral("/.bdl2-temp-Ab3xYz0Cd9Ef");
        QVERIFY(QFile::copy(BindleManager::scriptsJsLocation(m_dir.path()), planted));
        leftovers << planted;
    }

    QProcess check;
    check.start(cli, {QStringLiteral("--root"), m_dir.path(), QStringLiteral("check")});
    const QString unfinished = Bdl2Test::waitForExit(check, Bdl2Test::Timeouts::command());
    QVERIFY2(unfinished.isEmpty(), qPrintable(unfinished));
    const QString output = QString::fromLocal8Bit(check.readAllStandardOutput() + check.readAllStandardError());
    QCOMPARE(check.exitCode(), 1);
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (const QString& leftover : std::as_const(leftovers)) {
        bool reported = false;
        for (const QString& line : lines) {
            reported = reported
                || (line.contains(leftover) && line.contains(QLatin1String("temporary file left by an interrupted save")));
        }
        QVERIFY2(reported, qPrintable(QStringLiteral("%1 not reported in:\n%2").arg(leftover, output)));
    }
}

QTEST_GUILESS_MAIN(tst_CrashConsistency)
#include "tst_crashconsistency.moc"
