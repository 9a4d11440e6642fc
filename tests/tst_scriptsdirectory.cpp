#include "scripts_directory.h"
#include "testsupport.h"
#include "tools.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <unistd.h>

using BindleManager::ScriptsDirectoryEntry;

namespace {

void touch(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(path));
}

// One entry in one text: its name and what it is and holds.
QString described(const ScriptsDirectoryEntry& entry)
{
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
    // Every entry with what the places of a script directory are, judged as
    // QFileInfo judges them: links followed, a directory in a file's place
    // not counted.
    void entriesAndPlaces()
    {
        const QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString root = dir.path();
        const QString scripts = BindleManager::scriptsLocation(root);
        QVERIFY(QDir().mkpath(BindleManager::topicsLocation(root, QStringLiteral("3.7"))));
        touch(BindleManager::scriptHtmlLocation(root, QStringLiteral("3.7")));
        touch(BindleManager::topicsJsLocation(root, QStringLiteral("3.7")));
        touch(BindleManager::scriptArchiveLocation(root, QStringLiteral("3.7")));
        // A page only, and a directory where the topics file should be.
        QVERIFY(QDir().mkpath(BindleManager::topicsJsLocation(root, QStringLiteral("3.8"))));
        touch(BindleManager::scriptHtmlLocation(root, QStringLiteral("3.8")));
        // No places at all.
        QVERIFY(QDir().mkpath(BindleManager::scriptLocation(root, QStringLiteral("3.9"))));
        // A link to a script directory, and one that leads nowhere.
        QCOMPARE(::symlink("3.7", QFile::encodeName(scripts + QStringLiteral("/4.1")).constData()), 0);
        QCOMPARE(::symlink("gone", QFile::encodeName(scripts + QStringLiteral("/4.2")).constData()), 0);
        touch(BindleManager::scriptsJsLocation(root));

        const std::optional<QList<ScriptsDirectoryEntry>> entries = BindleManager::listScriptsDirectory(root);
        QVERIFY(entries);
        QStringList found;
        for (const ScriptsDirectoryEntry& entry : *entries)
            found << described(entry);
        QCOMPARE(found,
            QStringList({QStringLiteral("3.7:dir,page,topics"), QStringLiteral("3.7.tar.bz2:file"),
                QStringLiteral("3.8:dir,page"), QStringLiteral("3.9:dir"), QStringLiteral("4.1:link,dir,page,topics"),
                QStringLiteral("4.2:link,other"), QStringLiteral("scripts.js:file")}));
    }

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
