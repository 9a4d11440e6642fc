/*
 * Checks how the entries of a scripts directory are listed and judged. Each test builds a small
 * tree of files, directories, links or a FIFO in its own temporary directory, with paths taken
 * from the location functions of BindleManager. It then asks for the whole listing or for one
 * entry, and compares described() texts, so a failure shows name, kind and places in one string.
 * Nothing is shared between tests, so they may run in any order.
 */
#include "scripts_directory.h"
#include "testsupport.h"
#include "tools.h"

#include <scripts_js_lock.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <sys/stat.h>
#include <unistd.h>

using BindleManager::ScriptsDirectoryEntry;

namespace {

// Makes an empty file, or empties an existing one. The parent directory must exist already,
// because QFile creates none. qFatal ends the whole run, since no test can go on without its tree.
void touch(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(path));
}

// One entry in one text: its name and what it is and holds.
QString described(const ScriptsDirectoryEntry& entry)
{
    // The parts come in a fixed order that the expected texts rely on: link, kind, page, topics.
    // The link part is independent of the kind, so a followed link reads
    // "4.1:link,dir,page,topics" and one that leads nowhere "4.2:link,other".
    return entry.name + QLatin1Char(':') + (entry.isLink ? QStringLiteral("link,") : QString())
        + (entry.isDirectory ? QStringLiteral("dir") : entry.isFile ? QStringLiteral("file") : QStringLiteral("other"))
        + (entry.hasPage ? QStringLiteral(",page") : QString())
        + (entry.hasTopicsFile ? QStringLiteral(",topics") : QString());
}

} // namespace

class TestScriptsDirectory : public QObject
{
    Q_OBJECT

private slots:
    // Every entry with what the places of a script directory are: the
    // caller's links followed, a directory in a file's place not counted.
    void entriesAndPlaces()
    {
        const QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString root = dir.path();
        const QString scripts = BindleManager::scriptsLocation(root);
        // mkpath also creates the parents, so this one call gives the scripts directory, 3.7 and
        // its topics directory, which the touch() calls below need.
        QVERIFY(QDir().mkpath(BindleManager::topicsLocation(root, QStringLiteral("3.7"))));
        touch(BindleManager::scriptHtmlLocation(root, QStringLiteral("3.7")));
        touch(BindleManager::topicsJsLocation(root, QStringLiteral("3.7")));
        // The archive lies beside the directory 3.7, not in it, so it must show up as an entry of
        // its own.
        touch(BindleManager::scriptArchiveLocation(root, QStringLiteral("3.7")));
        // A page only, and a directory where the topics file should be.
        QVERIFY(QDir().mkpath(BindleManager::topicsJsLocation(root, QStringLiteral("3.8"))));
        touch(BindleManager::scriptHtmlLocation(root, QStringLiteral("3.8")));
        // No places at all.
        QVERIFY(QDir().mkpath(BindleManager::scriptLocation(root, QStringLiteral("3.9"))));
        // A link to a script directory, and one that leads nowhere.
        QCOMPARE(::symlink("3.7", QFile::encodeName(scripts + QStringLiteral("/4.1")).constData()), 0);
        // symlink() does not check its target, so the call succeeds although "gone" does not
        // exist.
        QCOMPARE(::symlink("gone", QFile::encodeName(scripts + QStringLiteral("/4.2")).constData()), 0);
        touch(BindleManager::scriptsJsLocation(root));

        const std::optional<QList<ScriptsDirectoryEntry>> entries = BindleManager::listScriptsDirectory(root);
        // QVERIFY returns from the test on failure, so the dereference below is reached only with
        // a list present.
        QVERIFY(entries);
        QStringList found;
        for (const ScriptsDirectoryEntry& entry : *entries)
            found << described(entry);
        // The lists are compared position by position, so the order of the entries is tested too:
        // 3.7 comes before 3.7.tar.bz2, and scripts.js is last.
        QCOMPARE(found,
            QStringList({QStringLiteral("3.7:dir,page,topics"), QStringLiteral("3.7.tar.bz2:file"),
                QStringLiteral("3.8:dir,page"), QStringLiteral("3.9:dir"), QStringLiteral("4.1:link,dir,page,topics"),
                QStringLiteral("4.2:link,other"), QStringLiteral("scripts.js:file")}));
    }

    // Another user's link is listed as a link and never followed, in the
    // scripts directory and below a script directory; the caller's own
    // links are.
    void anotherUsersLinksNotFollowed()
    {
        if (::geteuid() != 0)
            QSKIP("only root can give a link to another user");
        const QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString root = dir.path();
        const QString scripts = BindleManager::scriptsLocation(root);
        QVERIFY(QDir().mkpath(BindleManager::topicsLocation(root, QStringLiteral("3.7"))));
        touch(BindleManager::scriptHtmlLocation(root, QStringLiteral("3.7")));
        touch(BindleManager::topicsJsLocation(root, QStringLiteral("3.7")));
        QVERIFY(QDir().mkpath(BindleManager::scriptLocation(root, QStringLiteral("3.8"))));
        // lchown changes the owner of the link itself, where chown would follow it and leave the
        // link with root. The id only has to differ from root's 0. A failed QCOMPARE in here
        // returns from the lambda alone, but still marks the test as failed.
        const auto linkOfAnotherUser = [](const char* target, const QString& at) {
            const QByteArray link = QFile::encodeName(at);
            QCOMPARE(::symlink(target, link.constData()), 0);
            QCOMPARE(::lchown(link.constData(), 65534, 65534), 0);
        };
        linkOfAnotherUser("3.7", scripts + QStringLiteral("/5.1"));
        // The target is resolved from inside 3.8 and reaches the real page of 3.7. Following it
        // would therefore turn the expected "3.8:dir" into "3.8:dir,page".
        linkOfAnotherUser("../3.7/index.html", BindleManager::scriptHtmlLocation(root, QStringLiteral("3.8")));
        linkOfAnotherUser("../3.7/topics", BindleManager::topicsLocation(root, QStringLiteral("3.8")));
        // Root owns this link, so it is followed to 3.8, but the foreign links inside 3.8 still do
        // not count: "5.2:link,dir" has neither page nor topics.
        QCOMPARE(::symlink("3.8", QFile::encodeName(scripts + QStringLiteral("/5.2")).constData()), 0);

        const std::optional<QList<ScriptsDirectoryEntry>> entries = BindleManager::listScriptsDirectory(root);
        QVERIFY(entries);
        QStringList found;
        for (const ScriptsDirectoryEntry& entry : *entries)
            found << described(entry);
        QCOMPARE(found,
            QStringList({QStringLiteral("3.7:dir,page,topics"), QStringLiteral("3.8:dir"),
                QStringLiteral("5.1:link,other"), QStringLiteral("5.2:link,dir")}));
    }

    // One entry judged as the listing judges it, the others not listed.
    void oneEntry_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("a script directory") << QStringLiteral("3.7") << QStringLiteral("3.7:dir,page,topics");
        QTest::newRow("a file") << QStringLiteral("scripts.js") << QStringLiteral("scripts.js:file");
        QTest::newRow("the caller's link, followed")
            << QStringLiteral("4.1") << QStringLiteral("4.1:link,dir,page,topics");
        QTest::newRow("a link to nothing") << QStringLiteral("4.2") << QStringLiteral("4.2:link,other");
        QTest::newRow("a FIFO") << QStringLiteral("scripts.js.lock") << QStringLiteral("scripts.js.lock:other");
        // A null expected text stands for no entry at all. The two rows after this one name things
        // that do exist, so they test that the name itself is refused.
        QTest::newRow("missing") << QStringLiteral("9.9") << QString();
        QTest::newRow("not one component") << QStringLiteral("3.7/topics") << QString();
        QTest::newRow("the directory itself") << QStringLiteral(".") << QString();
    }

    void oneEntry()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        // Qt Test calls this function once for each data row, so every row gets a fresh tree.
        const QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString root = dir.path();
        const QString scripts = BindleManager::scriptsLocation(root);
        QVERIFY(QDir().mkpath(BindleManager::topicsLocation(root, QStringLiteral("3.7"))));
        touch(BindleManager::scriptHtmlLocation(root, QStringLiteral("3.7")));
        touch(BindleManager::topicsJsLocation(root, QStringLiteral("3.7")));
        touch(BindleManager::scriptsJsLocation(root));
        QCOMPARE(::symlink("3.7", QFile::encodeName(scripts + QStringLiteral("/4.1")).constData()), 0);
        QCOMPARE(::symlink("gone", QFile::encodeName(scripts + QStringLiteral("/4.2")).constData()), 0);
        QCOMPARE(::mkfifo(QFile::encodeName(BindleManager::scriptsJsLockLocation(root)).constData(), 0600), 0);

        const std::optional<ScriptsDirectoryEntry> entry = BindleManager::scriptsDirectoryEntry(root, name);
        // described() writes at least a colon and a kind, so an entry that was found can't be
        // mistaken for the empty text of a missing one.
        QCOMPARE(entry ? described(*entry) : QString(), expected);
    }

    // Without a scripts directory the result is no list, as distinct from an empty one. That holds
    // both when the path is missing and when a plain file stands in its place.
    void noScriptsDirectory()
    {
        const QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(!BindleManager::listScriptsDirectory(dir.path()));
        touch(BindleManager::scriptsLocation(dir.path()));
        QVERIFY(!BindleManager::listScriptsDirectory(dir.path()));
    }
};

QTEST_GUILESS_MAIN(TestScriptsDirectory)
#include "tst_scriptsdirectory.moc"
