// A script's files beside its record: which are there, how they move with a
// new script id and back where the save fails, how they go once the index no
// longer names them, and the topics road that edits a script's topics file
// under the writer lock.
#include "indexfixture.h"
#include "testsupport.h"

#include <script_files.h>
#include <scripts_js_lock.h>
#include <scripts_js_update.h>
#include <topic.h>
#include <topics_js_update.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

using namespace BindleManager;
using namespace Bdl2Test;
using namespace std::chrono_literals;

namespace {

// A bindle with the records 1.1 and 1.1-a, each with a script directory
// holding a page and topics, and an archive.
struct Bindle
{
    QTemporaryDir dir;
    QString root = dir.path();

    Bindle()
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(scriptsLocation(root)));
        createScriptsJs(root, 0ms);
        updateScriptsJs(root, true, [](ScriptsJsParser& index) {
            for (const QString& custom : {QString(), QStringLiteral("a")}) {
                ExportedScriptInformation esi = distinctRecord(1);
                esi.script.id = 1;
                esi.script.customName = custom;
                index.addExportedScriptInformation(esi);
            }
        });
        for (const QString& id : {QStringLiteral("1.1"), QStringLiteral("1.1-a")}) {
            QVERIFY(QDir().mkpath(topicsLocation(root, id)));
            QVERIFY(writeFile(scriptHtmlLocation(root, id), "<html>"));
            QVERIFY(writeFile(topicsJsLocation(root, id), "globalThis.topicsJs = \n[]\n;"));
            QVERIFY(writeFile(scriptArchiveLocation(root, id), "BZh9"));
        }
    }

    // The entries of the scripts directory but the lock's.
    QStringList entries() const
    {
        QStringList entries = QDir(scriptsLocation(root))
                                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Name);
        entries.removeIf([](const QString& name) { return name.startsWith(QLatin1String("scripts.js.lock")); });
        return entries;
    }
};

QJsonObject topic(int id)
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("channel"), 1}, {QStringLiteral("type"), 1},
        {QStringLiteral("start"), 0}, {QStringLiteral("duration"), 5}, {QStringLiteral("filter"), QJsonValue()},
        {QStringLiteral("description"), QStringLiteral("d")}};
}

QString messageOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}


// Makes what entry says below the scripts directory of root: "d:name" a
// directory, "f:name" a file, "s:name" a sparse file one byte larger than a
// JS document can hold, "p:name" a FIFO, "l:name>target" a link of
// the caller, "L:name>target" a link of another user (root alone can give
// it away), "x:name" takes the search right from a directory.
void make(const QString& root, const QByteArray& entry)
{
    const QByteArray body = entry.mid(2);
    const qsizetype arrow = body.indexOf('>');
    const QByteArray path = QFile::encodeName(scriptsLocation(root)) + '/' + (arrow < 0 ? body : body.left(arrow));
    switch (entry.at(0)) {
    case 'd':
        QCOMPARE(::mkdir(path.constData(), 0755), 0);
        break;
    case 'f':
        QVERIFY(writeFile(QFile::decodeName(path), "x"));
        break;
    case 's': {
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(maxJsDocumentSize() + 1));
        break;
    }
    case 'p':
        QCOMPARE(::mkfifo(path.constData(), 0644), 0);
        break;
    case 'l':
    case 'L':
        QCOMPARE(::symlink(body.mid(arrow + 1).constData(), path.constData()), 0);
        if (entry.at(0) == 'L')
            QCOMPARE(::lchown(path.constData(), 65534, 65534), 0);
        break;
    case 'x':
        QCOMPARE(::chmod(path.constData(), 0600), 0);
        break;
    default:
        QFAIL(entry.constData());
    }
}

// Runs as user 65534 from construction to destruction where the process is
// root, whose searches no directory's mode refuses; nothing otherwise.
class AsAnotherUser
{
public:
    AsAnotherUser()
        : m_was(::geteuid())
    {
        if (m_was == 0 && ::seteuid(65534) != 0)
            qFatal("cannot become user 65534");
    }
    ~AsAnotherUser()
    {
        if (m_was == 0 && ::seteuid(0) != 0)
            qFatal("cannot become root again");
    }
    AsAnotherUser(const AsAnotherUser&) = delete;
    AsAnotherUser& operator=(const AsAnotherUser&) = delete;

private:
    uid_t m_was;
};

// The place of script 1.1 that which names ("topic" the file a.html of
// one of its topics), and the path the location functions give it.
std::pair<ScriptPlace, QString> placeOf(const ScriptFiles& files, const QString& root, const QString& which)
{
    const QString id = QStringLiteral("1.1");
    if (which == QLatin1String("topic"))
        return {files.topicFilePlace(id, QStringLiteral("a.html")), topicLocation(root, id, QStringLiteral("a.html"))};
    const ScriptPlaces places = files.places(id);
    if (which == QLatin1String("directory"))
        return {places.directory, scriptLocation(root, id)};
    if (which == QLatin1String("page"))
        return {places.page, scriptHtmlLocation(root, id)};
    if (which == QLatin1String("archive"))
        return {places.archive, scriptArchiveLocation(root, id)};
    return {places.topicsFile, topicsJsLocation(root, id)};
}

} // namespace

class tst_ScriptFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false")); }
    void present_data();
    void present();
    void places_data();
    void places();
    void topicsFileRead_data();
    void topicsFileRead();
    void renameMovesFilesWithTheRecord();
    void takenPlaceRefusesTheMoves();
    void failedSaveMovesFilesBack();
    void removalWaitsForTheSave();
    void removalTakesOnlyItsKinds();
    void storableIds_data();
    void storableIds();
    void topicsRoadEditsUnderTheLock();
    void topicsRoadRefusesWhatDoesNotRead_data();
    void topicsRoadRefusesWhatDoesNotRead();
};

// What stands in a script's places, and which of it counts as its files.
void tst_ScriptFiles::present_data()
{
    QTest::addColumn<QString>("scriptId");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("directory and archive") << QStringLiteral("1.1") << QStringList{QStringLiteral("1.1"), QStringLiteral("1.1.tar.bz2")};
    QTest::newRow("nothing there") << QStringLiteral("9.9") << QStringList();
    // Its script directory would be the archive of 1.1-a, a file.
    QTest::newRow("an id that names another script's archive") << QStringLiteral("1.1-a.tar.bz2") << QStringList();
    QTest::newRow("not one path component") << QStringLiteral("1.1-a/b") << QStringList();
}

void tst_ScriptFiles::present()
{
    QFETCH(QString, scriptId);
    QFETCH(QStringList, expected);
    const Bindle bindle;
    QStringList paths;
    for (const QString& name : expected)
        paths.append(scriptsLocation(bindle.root) + QLatin1Char('/') + name);
    QCOMPARE(ScriptFiles(bindle.root).present(scriptId), paths);
}

// What stands at each place of a script, judged from the scripts directory
// that ScriptFiles opened: a link followed only where it is the caller's,
// a FIFO looked at but never opened, another user's link named and never
// followed.
void tst_ScriptFiles::places_data()
{
    using Kind = ScriptPlace::Kind;
    QTest::addColumn<QByteArrayList>("layout");
    QTest::addColumn<QString>("which");
    QTest::addColumn<int>("kind");
    // Part of the reason expected; empty where there must be none.
    QTest::addColumn<QString>("reason");
    // The look runs as another user (where the test is root).
    QTest::addColumn<bool>("asAnotherUser");
    const QByteArrayList scriptDirectory{"d:1.1", "d:1.1/topics"};
    QTest::newRow("missing directory") << QByteArrayList() << QStringLiteral("directory") << int(Kind::Missing)
                                       << QString() << false;
    QTest::newRow("missing page below a missing directory")
        << QByteArrayList() << QStringLiteral("page") << int(Kind::Missing) << QString() << false;
    QTest::newRow("missing topic file") << scriptDirectory << QStringLiteral("topic") << int(Kind::Missing) << QString()
                                        << false;
    QTest::newRow("directory") << scriptDirectory << QStringLiteral("directory") << int(Kind::Directory) << QString()
                               << false;
    QTest::newRow("a file where the directory belongs")
        << QByteArrayList{"f:1.1"} << QStringLiteral("directory") << int(Kind::File) << QString() << false;
    QTest::newRow("a file on the way") << QByteArrayList{"f:1.1"} << QStringLiteral("page") << int(Kind::Missing)
                                       << QString() << false;
    QTest::newRow("page") << scriptDirectory + QByteArrayList{"f:1.1/index.html"} << QStringLiteral("page")
                          << int(Kind::File) << QString() << false;
    QTest::newRow("archive") << QByteArrayList{"f:1.1.tar.bz2"} << QStringLiteral("archive") << int(Kind::File)
                             << QString() << false;
    QTest::newRow("topic file") << scriptDirectory + QByteArrayList{"f:1.1/topics/a.html"} << QStringLiteral("topic")
                                << int(Kind::File) << QString() << false;
    QTest::newRow("a directory where the page belongs")
        << scriptDirectory + QByteArrayList{"d:1.1/index.html"} << QStringLiteral("page") << int(Kind::Directory)
        << QString() << false;
    // An open of a FIFO without a writer would wait for ever.
    QTest::newRow("FIFO as the archive") << QByteArrayList{"p:1.1.tar.bz2"} << QStringLiteral("archive")
                                         << int(Kind::Other) << QStringLiteral("not a regular file (FIFO)") << false;
    QTest::newRow("FIFO as the topics file") << scriptDirectory + QByteArrayList{"p:1.1/topics/topics.js"}
                                             << QStringLiteral("topicsFile") << int(Kind::Other)
                                             << QStringLiteral("not a regular file (FIFO)") << false;
    QTest::newRow("the caller's link as the directory, followed")
        << QByteArrayList{"d:elsewhere", "f:elsewhere/index.html", "l:1.1>elsewhere"} << QStringLiteral("page")
        << int(Kind::File) << QString() << false;
    QTest::newRow("the caller's link as the archive, followed")
        << QByteArrayList{"f:elsewhere", "l:1.1.tar.bz2>elsewhere"} << QStringLiteral("archive") << int(Kind::File)
        << QString() << false;
    QTest::newRow("the caller's link to nothing")
        << QByteArrayList{"l:1.1.tar.bz2>gone"} << QStringLiteral("archive") << int(Kind::Missing) << QString()
        << false;
    if (::geteuid() == 0) {
        const QString notFollowed = QStringLiteral("is a link owned by user");
        QTest::newRow("another user's link as the directory, not followed")
            << QByteArrayList{"d:elsewhere", "L:1.1>elsewhere"} << QStringLiteral("directory")
            << int(Kind::LinkNotFollowed) << notFollowed << false;
        QTest::newRow("another user's link as the directory, to nothing")
            << QByteArrayList{"L:1.1>gone"} << QStringLiteral("directory") << int(Kind::LinkNotFollowed)
            << notFollowed << false;
        QTest::newRow("a page behind another user's link")
            << QByteArrayList{"d:elsewhere", "f:elsewhere/index.html", "L:1.1>elsewhere"} << QStringLiteral("page")
            << int(Kind::LinkNotFollowed) << notFollowed << false;
        QTest::newRow("another user's link as the archive, to a file")
            << QByteArrayList{"f:elsewhere", "L:1.1.tar.bz2>elsewhere"} << QStringLiteral("archive")
            << int(Kind::LinkNotFollowed) << notFollowed << false;
        QTest::newRow("another user's link as the topics directory")
            << QByteArrayList{"d:1.1", "d:elsewhere", "f:elsewhere/topics.js", "L:1.1/topics>../elsewhere"}
            << QStringLiteral("topicsFile") << int(Kind::LinkNotFollowed) << notFollowed << false;
        QTest::newRow("another user's link as a topic file")
            << scriptDirectory + QByteArrayList{"f:elsewhere", "L:1.1/topics/a.html>../../elsewhere"}
            << QStringLiteral("topic") << int(Kind::LinkNotFollowed) << notFollowed << false;
    }
    // Root searches any directory whatever its mode: there the look runs as
    // another user.
    QTest::newRow("a script directory that cannot be searched")
        << scriptDirectory + QByteArrayList{"f:1.1/index.html", "x:1.1"} << QStringLiteral("page")
        << int(Kind::Unreadable) << qt_error_string(EACCES) << true;
    QTest::newRow("a place below it") << scriptDirectory + QByteArrayList{"f:1.1/topics/a.html", "x:1.1"}
                                      << QStringLiteral("topic") << int(Kind::Unreadable) << qt_error_string(EACCES)
                                      << true;
}

void tst_ScriptFiles::places()
{
    QFETCH(QByteArrayList, layout);
    QFETCH(QString, which);
    QFETCH(int, kind);
    QFETCH(QString, reason);
    QFETCH(bool, asAnotherUser);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    QVERIFY(QDir().mkpath(scriptsLocation(root)));
    for (const QByteArray& entry : layout)
        make(root, entry);
    const ScriptFiles files(root);
    std::pair<ScriptPlace, QString> found;
    if (asAnotherUser) {
        const AsAnotherUser user;
        found = placeOf(files, root, which);
    } else {
        found = placeOf(files, root, which);
    }
    const auto& [place, path] = found;
    QCOMPARE(place.path, path);
    QCOMPARE(int(place.kind), kind);
    if (reason.isEmpty())
        QCOMPARE(place.reason, QString());
    else
        QVERIFY2(place.reason.contains(reason), qPrintable(place.reason));
    if (which == QLatin1String("topicsFile") && !asAnotherUser) {
        // The look that keeps the topics file open judges it alike.
        const ScriptPlace kept = files.placesReadingTopicsFile(QStringLiteral("1.1")).places.topicsFile;
        QCOMPARE(kept.path, place.path);
        QCOMPARE(int(kept.kind), int(place.kind));
        QCOMPARE(kept.reason, place.reason);
    }
}

// The topics file read where the look judged it: what stands there decides
// whether it is read, a link is followed only as the look follows it, and a
// read that fails hands back what a read by path throws.
void tst_ScriptFiles::topicsFileRead_data()
{
    using Kind = ScriptPlace::Kind;
    QTest::addColumn<QByteArrayList>("layout");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("content");
    // The read fails, as readJsDocumentFile() fails for the same file.
    QTest::addColumn<bool>("fails");
    const QByteArrayList scriptDirectory{"d:1.1", "d:1.1/topics"};
    QTest::newRow("topics file") << scriptDirectory + QByteArrayList{"f:1.1/topics/topics.js"} << int(Kind::File)
                                 << QByteArray("x") << false;
    QTest::newRow("missing") << scriptDirectory << int(Kind::Missing) << QByteArray() << false;
    QTest::newRow("no script directory") << QByteArrayList() << int(Kind::Missing) << QByteArray() << false;
    QTest::newRow("a directory in its place")
        << scriptDirectory + QByteArrayList{"d:1.1/topics/topics.js"} << int(Kind::Directory) << QByteArray() << false;
    // Refused unopened: opened, it would wait for a writer for ever.
    QTest::newRow("FIFO") << scriptDirectory + QByteArrayList{"p:1.1/topics/topics.js"} << int(Kind::Other)
                          << QByteArray() << true;
    QTest::newRow("too large") << scriptDirectory + QByteArrayList{"s:1.1/topics/topics.js"} << int(Kind::File)
                               << QByteArray() << true;
    QTest::newRow("the caller's link as the topics file, followed")
        << scriptDirectory + QByteArrayList{"f:elsewhere", "l:1.1/topics/topics.js>../../elsewhere"}
        << int(Kind::File) << QByteArray("x") << false;
    QTest::newRow("the caller's link as the script directory, followed")
        << QByteArrayList{"d:elsewhere", "d:elsewhere/topics", "f:elsewhere/topics/topics.js", "l:1.1>elsewhere"}
        << int(Kind::File) << QByteArray("x") << false;
    QTest::newRow("the caller's link to nothing")
        << scriptDirectory + QByteArrayList{"l:1.1/topics/topics.js>gone"} << int(Kind::Missing) << QByteArray()
        << false;
    if (::geteuid() == 0) {
        QTest::newRow("another user's link as the topics file, to a file")
            << scriptDirectory + QByteArrayList{"f:elsewhere", "L:1.1/topics/topics.js>../../elsewhere"}
            << int(Kind::LinkNotFollowed) << QByteArray() << false;
        QTest::newRow("another user's link as the topics directory")
            << QByteArrayList{"d:1.1", "d:elsewhere", "f:elsewhere/topics.js", "L:1.1/topics>../elsewhere"}
            << int(Kind::LinkNotFollowed) << QByteArray() << false;
    }
}

void tst_ScriptFiles::topicsFileRead()
{
    QFETCH(QByteArrayList, layout);
    QFETCH(int, kind);
    QFETCH(QByteArray, content);
    QFETCH(bool, fails);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    QVERIFY(QDir().mkpath(scriptsLocation(root)));
    for (const QByteArray& entry : layout)
        make(root, entry);
    const ScriptFiles files(root);
    const QString id = QStringLiteral("1.1");
    const ScriptPlacesRead read = files.placesReadingTopicsFile(id);
    QCOMPARE(read.places.topicsFile.path, topicsJsLocation(root, id));
    QCOMPARE(int(read.places.topicsFile.kind), kind);
    QCOMPARE(read.topicsFileContent, content);
    QCOMPARE(bool(read.topicsFileError), fails);
    if (!fails)
        return;
    QString byPath;
    try {
        readJsDocumentFile(topicsJsLocation(root, id), true);
    } catch (const FileReadError& e) {
        byPath = QString::fromUtf8(e.what());
    }
    QVERIFY(!byPath.isEmpty());
    try {
        std::rethrow_exception(read.topicsFileError);
    } catch (const FileReadError& e) {
        QCOMPARE(QString::fromUtf8(e.what()), byPath);
    }
}

void tst_ScriptFiles::renameMovesFilesWithTheRecord()
{
    const Bindle bindle;
    const ScriptFilesChanged changed
        = updateScriptsJsAndFiles(bindle.root, true, [](ScriptsJsParser& index, ScriptFiles& files) {
              ExportedScriptInformation esi = index.getExportedScriptInformation(QStringLiteral("1.1"));
              files.move(QStringLiteral("1.1"), QStringLiteral("1.1-b"));
              index.removeExportedScriptInformation(QStringLiteral("1.1"));
              esi.script.customName = QStringLiteral("b");
              index.addExportedScriptInformation(esi);
          }, 0ms);
    const QString scripts = scriptsLocation(bindle.root);
    QCOMPARE(changed.moved.size(), 2);
    QCOMPARE(changed.moved.at(0).from, scripts + QStringLiteral("/1.1"));
    QCOMPARE(changed.moved.at(0).to, scripts + QStringLiteral("/1.1-b"));
    QCOMPARE(changed.moved.at(1).to, scripts + QStringLiteral("/1.1-b.tar.bz2"));
    QVERIFY(changed.removed.isEmpty());
    QCOMPARE(bindle.entries(),
        (QStringList{QStringLiteral("1.1-a"), QStringLiteral("1.1-a.tar.bz2"), QStringLiteral("1.1-b"),
            QStringLiteral("1.1-b.tar.bz2"), QStringLiteral("scripts.js")}));
    QVERIFY(ScriptsJsParser(bindle.root, true).hasExportedScriptInformation(QStringLiteral("1.1-b")));
}

// A place of the new id that is taken refuses every move, also where
// nothing would move into it.
void tst_ScriptFiles::takenPlaceRefusesTheMoves()
{
    const Bindle bindle;
    QVERIFY(QFile::remove(scriptArchiveLocation(bindle.root, QStringLiteral("1.1"))));
    QVERIFY(writeFile(scriptArchiveLocation(bindle.root, QStringLiteral("1.1-b")), "other"));
    const QStringList before = bindle.entries();
    ScriptFiles files(bindle.root);
    QCOMPARE(messageOf([&] { files.move(QStringLiteral("1.1"), QStringLiteral("1.1-b")); }),
        QStringLiteral("'%1' exists already; nothing was changed")
            .arg(scriptArchiveLocation(bindle.root, QStringLiteral("1.1-b"))));
    QCOMPARE(bindle.entries(), before);
}

// The files move first; a save that fails (here the change itself, after
// the move) moves them back, so the index names them where they are.
void tst_ScriptFiles::failedSaveMovesFilesBack()
{
    const Bindle bindle;
    const QStringList before = bindle.entries();
    const QString message = messageOf([&] {
        updateScriptsJsAndFiles(bindle.root, true, [](ScriptsJsParser&, ScriptFiles& files) {
            files.move(QStringLiteral("1.1"), QStringLiteral("1.1-b"));
            throw std::runtime_error("refused");
        }, 0ms);
    });
    QCOMPARE(message, QStringLiteral("refused"));
    QCOMPARE(bindle.entries(), before);

    QCOMPARE(bindle.entries(), before);
}

// Files go only once the index no longer names them: a change that fails
// after asking for the removal leaves them.
void tst_ScriptFiles::removalWaitsForTheSave()
{
    const Bindle bindle;
    const QStringList before = bindle.entries();
    QCOMPARE(messageOf([&] {
        updateScriptsJsAndFiles(bindle.root, true, [&](ScriptsJsParser&, ScriptFiles& files) {
            files.removeOnSave(QStringLiteral("1.1"));
            QVERIFY(QFileInfo(scriptLocation(bindle.root, QStringLiteral("1.1"))).isDir());
            throw std::runtime_error("refused");
        }, 0ms);
    }),
        QStringLiteral("refused"));
    QCOMPARE(bindle.entries(), before);

    const ScriptFilesChanged changed
        = updateScriptsJsAndFiles(bindle.root, true, [](ScriptsJsParser& index, ScriptFiles& files) {
              index.removeExportedScriptInformation(QStringLiteral("1.1"));
              files.removeOnSave(QStringLiteral("1.1"));
          }, 0ms);
    QCOMPARE(changed.removed,
        (QStringList{scriptLocation(bindle.root, QStringLiteral("1.1")),
            scriptArchiveLocation(bindle.root, QStringLiteral("1.1"))}));
    QCOMPARE(bindle.entries(),
        (QStringList{QStringLiteral("1.1-a"), QStringLiteral("1.1-a.tar.bz2"), QStringLiteral("scripts.js")}));
}

// A script directory goes only where it is a directory, an archive only
// where it is a file, and a link in either place as a link.
void tst_ScriptFiles::removalTakesOnlyItsKinds()
{
    const Bindle bindle;
    const QTemporaryDir outside;
    QVERIFY(outside.isValid());
    QVERIFY(writeFile(outside.filePath(QStringLiteral("kept")), "kept"));
    // 1.1-a.tar.bz2 as a script id: its directory place is 1.1-a's archive.
    ScriptFiles files(bindle.root);
    QCOMPARE(files.remove(QStringLiteral("1.1-a.tar.bz2")), QStringList());
    QVERIFY(QFileInfo(scriptArchiveLocation(bindle.root, QStringLiteral("1.1-a"))).isFile());

    // Links in both places, to a directory and a file outside.
    QVERIFY(QDir(scriptLocation(bindle.root, QStringLiteral("1.1"))).removeRecursively());
    QVERIFY(QFile::remove(scriptArchiveLocation(bindle.root, QStringLiteral("1.1"))));
    QVERIFY(QFile::link(outside.path(), scriptLocation(bindle.root, QStringLiteral("1.1"))));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("kept")), scriptArchiveLocation(bindle.root, QStringLiteral("1.1"))));
    QCOMPARE(files.remove(QStringLiteral("1.1")).size(), 2);
    QCOMPARE(QDir(outside.path()).entryList(QDir::Files), QStringList{QStringLiteral("kept")});
    QCOMPARE(contentOf(outside.filePath(QStringLiteral("kept"))), QByteArray("kept"));

    // A link inside a script directory is removed, not followed.
    QVERIFY(QFile::link(outside.path(), topicsLocation(bindle.root, QStringLiteral("1.1-a")) + QStringLiteral("/out")));
    QCOMPARE(files.remove(QStringLiteral("1.1-a")).size(), 2);
    QCOMPARE(QDir(outside.path()).entryList(QDir::Files), QStringList{QStringLiteral("kept")});
}

void tst_ScriptFiles::storableIds_data()
{
    QTest::addColumn<QString>("scriptId");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("namesAnArchive");
    QTest::newRow("plain") << QStringLiteral("1.1-intro") << QString() << false;
    QTest::newRow("names an archive") << QStringLiteral("1.1-a.tar.bz2")
                                      << QStringLiteral("script id '1.1-a.tar.bz2' ends in .tar.bz2: its script "
                                                        "directory would be the archive of script '1.1-a'")
                                      << true;
    QTest::newRow("a path") << QStringLiteral("1.1-a/b")
                            << QStringLiteral("script id '1.1-a/b' is not a single path component") << false;
    // The path would end at the NUL: script 1.1-a's directory.
    QTest::newRow("a NUL") << QStringLiteral("1.1-a") + QChar(0) + QStringLiteral("b")
                           << QStringLiteral("script id holds a NUL character after '1.1-a', at which every path "
                                             "ends: it is not a single path component")
                           << false;
    QTest::newRow("too long") << QStringLiteral("1.1-") + QString(250, QLatin1Char('n'))
                              << QStringLiteral("script id '1.1-%1' is too long: its archive name would be 262 bytes, "
                                                "over the file name limit of 255 bytes in the scripts directory")
                                     .arg(QString(250, QLatin1Char('n')))
                              << false;
}

void tst_ScriptFiles::storableIds()
{
    QFETCH(QString, scriptId);
    QFETCH(QString, reason);
    QFETCH(bool, namesAnArchive);
    const Bindle bindle;
    QCOMPARE(ScriptFiles(bindle.root).whyNotStorable(scriptId), reason);
    QCOMPARE(ScriptFiles::namesAnArchive(scriptId), namesAnArchive);
}

// The road makes a missing topics directory, keeps what the change does
// not touch, and writes the array document as the library writes one.
void tst_ScriptFiles::topicsRoadEditsUnderTheLock()
{
    const Bindle bindle;
    QVERIFY(QDir(topicsLocation(bindle.root, QStringLiteral("1.1"))).removeRecursively());
    updateTopicsJs(bindle.root, QStringLiteral("1.1"), [](QJsonArray& topics) {
        QVERIFY(topics.isEmpty());
        topics.append(topic(1));
    }, 0ms);
    QJsonObject kept = topic(2);
    kept.insert(QStringLiteral("notes"), QStringLiteral("kept"));
    updateTopicsJs(bindle.root, QStringLiteral("1.1"), [&](QJsonArray& topics) { topics.append(kept); }, 0ms);
    const QVector<Topic> topics = readTopicsJs(bindle.root, QStringLiteral("1.1"), true);
    QCOMPARE(topics.size(), 2);
    QVERIFY(contentOf(topicsJsLocation(bindle.root, QStringLiteral("1.1"))).startsWith("globalThis.topicsJs = \n["));
    QVERIFY(contentOf(topicsJsLocation(bindle.root, QStringLiteral("1.1"))).contains("\"notes\": \"kept\""));

    // A lock another writer holds: the road waits, here not at all, and
    // writes nothing.
    const QByteArray before = contentOf(topicsJsLocation(bindle.root, QStringLiteral("1.1")));
    std::promise<void> taken;
    std::promise<void> done;
    std::thread holder([&] {
        const ScriptsJsLock lock(bindle.root);
        taken.set_value();
        done.get_future().wait();
    });
    taken.get_future().wait();
    const QString message = messageOf([&] {
        updateTopicsJs(bindle.root, QStringLiteral("1.1"), [](QJsonArray& topics) { topics = QJsonArray(); }, 0ms);
    });
    done.set_value();
    holder.join();
    QVERIFY2(message.startsWith(QStringLiteral("Timed out after")), qPrintable(message));
    QCOMPARE(contentOf(topicsJsLocation(bindle.root, QStringLiteral("1.1"))), before);
}

void tst_ScriptFiles::topicsRoadRefusesWhatDoesNotRead_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("scriptId");
    QTest::addColumn<QString>("message");
    QTest::newRow("broken JSON") << QByteArray("globalThis.topicsJs = [{\"id\": 1,]") << QStringLiteral("1.1")
                                 << QString();
    QTest::newRow("a topic that does not read") << QByteArray("globalThis.topicsJs = [{\"id\": 1}]")
                                                << QStringLiteral("1.1")
                                                << QStringLiteral("no element with key: channel");
    QTest::newRow("no script directory") << QByteArray() << QStringLiteral("9.9")
                                         << QStringLiteral("the script directory '<root>/scripts/9.9' is missing");
}

// Nothing is written where the file would lose what it holds, or where the
// script is not there.
void tst_ScriptFiles::topicsRoadRefusesWhatDoesNotRead()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, scriptId);
    QFETCH(QString, message);
    const Bindle bindle;
    const QString path = topicsJsLocation(bindle.root, QStringLiteral("1.1"));
    if (!content.isEmpty())
        QVERIFY(writeFile(path, content));
    const QByteArray before = contentOf(path);
    bool changed = false;
    const QString thrown = messageOf([&] {
        updateTopicsJs(bindle.root, scriptId, [&](QJsonArray&) { changed = true; }, 0ms);
    });
    QVERIFY(!thrown.isEmpty());
    if (!message.isEmpty())
        QCOMPARE(thrown, QString(message).replace(QStringLiteral("<root>"), bindle.root));
    QVERIFY(!changed);
    QCOMPARE(contentOf(path), before);
    QVERIFY(!QFileInfo::exists(scriptLocation(bindle.root, QStringLiteral("9.9"))));
}

QTEST_GUILESS_MAIN(tst_ScriptFiles)
#include "tst_scriptfiles.moc"
