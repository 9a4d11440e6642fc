// The locked update of a shared bindle: it writes what the plain objects write,
// writes nothing when the change fails, reapplies the change to whatever a
// writer that does not lock left meanwhile, and loses no record when many
// writers add at once.
#include "faultshim.h"
#include "indexfixture.h"
#include "processes.h"
#include "scripts_js_update.h"
#include "topics_js_update.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace BindleManager;
using namespace Bdl2Test;
using namespace std::chrono_literals;

namespace {

// What the other writer does between the load and the save of an update. Replaces and Creates run
// the same code and differ in whether an index was there before.
enum class OtherWriter { ChangesInPlace, Replaces, Creates, Removes };

// Rewrites the file in place with content of the same size and gives it back
// its time stamps: the same inode, size and modification time, as a coarse
// clock or a network file system can show a changed file.
bool rewriteInPlaceUnseen(const QString& path, const QByteArray& content)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat before;
    // The file is not truncated, and a new size would give the change away, so content of another
    // length is refused.
    if (::stat(name.constData(), &before) != 0 || before.st_size != content.size())
        return false;
    const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::pwrite(fd, content.constData(), size_t(content.size()), 0) == content.size();
    // The stamps go back after the write, since writing moves the modification time. futimens
    // takes the access time first, then the modification time; the status change time cannot be
    // set this way and does move.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    const bool restored = ::futimens(fd, times) == 0;
    ::close(fd);
    return written && restored;
}

// Loads with the plain constructor and an index that must exist, so a missing file throws instead
// of giving an empty set.
QSet<QString> idsAt(const QString& root)
{
    const ScriptsJsParser index(root, true);
    QSet<QString> ids;
    for (auto it = index.getExportedScriptInformations().cbegin(); it != index.getExportedScriptInformations().cend();
         ++it)
        ids.insert(it.key());
    return ids;
}

} // namespace

// Each test works in a temporary directory of its own and leaves nothing for the next, so they can
// run in any order or alone. The logging rule from initTestCase is what they share.
class tst_ScriptsJsUpdate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void writesWhatThePlainObjectsWrite_data();
    void writesWhatThePlainObjectsWrite();
    void missingIndexThatMustExist();
    void failedChangeWritesNothing();
    void creationCallsBackUnderTheLock();
    void refusesTextThatSavingWouldReplace_data();
    void refusesTextThatSavingWouldReplace();
    void refusesRecordsThatCannotBeStored_data();
    void refusesRecordsThatCannotBeStored();
    void writerThatDoesNotLock_data();
    void writerThatDoesNotLock();
    void givesUpOnAFileThatKeepsChanging();
    void memberSwapsTheIndexWithAnotherFile();
    void readsLikeTheConstructor();
    void staleReadsAreTriedAgain_data();
    void staleReadsAreTriedAgain();
    void threadsShareABindle();
    void processesShareABindle();
};

void tst_ScriptsJsUpdate::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
}

void tst_ScriptsJsUpdate::writesWhatThePlainObjectsWrite_data()
{
    QTest::addColumn<int>("records");
    QTest::newRow("no index yet") << 0;
    QTest::newRow("index of 30 records") << 30;
}

// Runs the same addition along both ways, from directories prepared with the same arguments, and
// compares the files byte by byte. That covers the order and layout of the members as well as the
// records.
void tst_ScriptsJsUpdate::writesWhatThePlainObjectsWrite()
{
    QFETCH(int, records);
    const QTemporaryDir road;
    const QTemporaryDir plain;
    for (const QTemporaryDir* dir : {&road, &plain}) {
        QVERIFY(dir->isValid());
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("scripts")));
        if (records > 0)
            saveSampleIndex(dir->path(), records, 1);
    }

    updateScriptsJs(
        road.path(), false, [](ScriptsJsParser& index) { index.addExportedScriptInformation(distinctRecord(77)); });
    ScriptsJsParser index(plain.path(), false);
    index.addExportedScriptInformation(distinctRecord(77));
    index.save();

    QCOMPARE(contentOf(scriptsJsLocation(road.path())), contentOf(scriptsJsLocation(plain.path())));
    QCOMPARE(entriesOf(road.path() + QStringLiteral("/scripts")), QStringList{QStringLiteral("scripts.js")});
}

// With an index that must exist and no file, the update has to throw before it calls the change,
// and must not create anything on the way.
void tst_ScriptsJsUpdate::missingIndexThatMustExist()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("scripts")));
    bool changed = false;
    const QString error
        = thrown([&] { updateScriptsJs(dir.path(), true, [&](ScriptsJsParser&) { changed = true; }); }).message;
    QCOMPARE(error, QStringLiteral("File '%1' doesn't exist").arg(scriptsJsLocation(dir.path())));
    QVERIFY(!changed);
    QCOMPARE(entriesOf(dir.path() + QStringLiteral("/scripts")), QStringList());
}

void tst_ScriptsJsUpdate::failedChangeWritesNothing()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("scripts")));
    saveSampleIndex(dir.path(), 5, 1);
    const QByteArray before = contentOf(scriptsJsLocation(dir.path()));

    const QString error = thrown([&] {
        updateScriptsJs(dir.path(), true, [](ScriptsJsParser& index) {
            // The record is added before the throw, so the object in memory has already changed;
            // the file must still keep its old bytes.
            index.addExportedScriptInformation(distinctRecord(77));
            throw std::runtime_error("refused by the caller");
        });
    }).message;
    QCOMPARE(error, QStringLiteral("refused by the caller"));
    QCOMPARE(contentOf(scriptsJsLocation(dir.path())), before);
    QCOMPARE(entriesOf(dir.path() + QStringLiteral("/scripts")), QStringList{QStringLiteral("scripts.js")});
}

// A caller that must not be stopped under the lock is told when it holds it,
// before the index is written; one that refuses then leaves no index.
void tst_ScriptsJsUpdate::creationCallsBackUnderTheLock()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A path with no directory behind it yet, so createScriptsJs has to make the directories too.
    const QString root = dir.filePath(QStringLiteral("bindle"));
    std::optional<ScriptsJsLockHolder> holder;
    // Starts as true so that a callback that never ran fails the check below.
    bool indexThen = true;
    createScriptsJs(root, [&] {
        // Asked inside the callback, since the test is about who holds the lock at that moment;
        // the pid must be that of this process.
        holder = ScriptsJsLock::holder(root);
        indexThen = QFileInfo::exists(scriptsJsLocation(root));
    });
    QVERIFY(holder.has_value());
    QCOMPARE(holder->pid, qint64(::getpid()));
    QVERIFY(!indexThen);
    QCOMPARE(entriesOf(scriptsLocation(root)), QStringList{QStringLiteral("scripts.js")});
    QCOMPARE(ScriptsJsParser(root, true).getExportedScriptInformations().size(), 0);

    const QString other = dir.filePath(QStringLiteral("other"));
    const QString error = thrown([&] {
        createScriptsJs(other, [] { throw std::runtime_error("refused by the caller"); });
    }).message;
    QCOMPARE(error, QStringLiteral("refused by the caller"));
    QCOMPARE(entriesOf(scriptsLocation(other)), QStringList());
}

void tst_ScriptsJsUpdate::refusesTextThatSavingWouldReplace_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("topics");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("byte");
    const QByteArray record = "{\"createdAt\": {\"secsSinceEpoch\": 1614834367}, \"exerciseId\": 1, "
                              "\"exerciseName\": \"E\", \"scriptId\": 1, \"scriptName\": \"";
    // G and r are in columns 122 and 123, the byte fc in 124.
    QTest::newRow("Latin-1 byte in another record's name")
        << QByteArray("globalThis.scriptsJs = \n{\n\"1.1\": " + record + "Gr\xfc\xdf\"}\n};") << false << 3 << 124
        << 0xfc;
    // Columns count characters, not bytes: the two bytes c3 a9 fill column 122, and the lone c3
    // after them is in 123 and not 124.
    QTest::newRow("after a character of two bytes")
        << QByteArray("globalThis.scriptsJs = \n{\n\"1.1\": " + record + "\xc3\xa9\xc3\"}\n};") << false << 3 << 123
        << 0xc3;
    // ed a0 80 would be U+D800, half of a surrogate pair, which UTF-8 does not allow. The place is
    // that of the first of the three bytes.
    QTest::newRow("encoded surrogate") << QByteArray("globalThis.scriptsJs = \n{\"x\": \"\xed\xa0\x80\"}\n;") << false
                                       << 2 << 8 << 0xed;
    QTest::newRow("topics file") << QByteArray("globalThis.topicsJs = \n[\n  {\"description\": \"\xff\"}\n];")
                                 << true << 3 << 20 << 0xff;
}

// The road changes nothing that it could not write back as text: Qt would
// save U+FFFD in place of the byte. It refuses before the change runs, with
// the byte's place, and the file stays as it is.
void tst_ScriptsJsUpdate::refusesTextThatSavingWouldReplace()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, topics);
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(int, byte);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString scriptId = QStringLiteral("1.1");
    QVERIFY(QDir(dir.path()).mkpath(topics ? QStringLiteral("scripts/1.1/topics") : QStringLiteral("scripts")));
    const QString path = topics ? topicsJsLocation(dir.path(), scriptId) : scriptsJsLocation(dir.path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
    file.close();

    bool changed = false;
    // Both kinds of file go through one catch block, since both updates must throw the same
    // exception type. An unrelated type is not caught here and fails the test.
    try {
        if (topics) {
            updateTopicsJs(
                dir.path(), scriptId, [&](QJsonArray&) { changed = true; }, std::chrono::seconds(5));
        } else {
            updateScriptsJs(dir.path(), false, [&](ScriptsJsParser&) { changed = true; });
        }
        QFAIL("the road took the file");
    } catch (const JsDocumentEncodingError& e) {
        QCOMPARE(e.filePath(), path);
        QCOMPARE(e.line(), line);
        QCOMPARE(e.column(), column);
        QCOMPARE(int(e.byte()), byte);
        QCOMPARE(QString::fromUtf8(e.what()),
            QStringLiteral("%1:%2:%3: byte 0x%4 is not valid UTF-8, and saving the document would replace it "
                           "with U+FFFD")
                .arg(path)
                .arg(line)
                .arg(column)
                .arg(byte, 2, 16, QLatin1Char('0')));
    }
    QVERIFY(!changed);
    QCOMPARE(contentOf(path), text);
}

// why is a part of the message, enough to tell the three reasons apart without tying the test to
// the full wording.
void tst_ScriptsJsUpdate::refusesRecordsThatCannotBeStored_data()
{
    QTest::addColumn<QString>("customName");
    QTest::addColumn<QString>("why");
    QTest::newRow("two path components")
        << QStringLiteral("a/b") << QStringLiteral("not a single path component");
    QTest::newRow("names an archive") << QStringLiteral("intro.tar.bz2") << QStringLiteral("ends in .tar.bz2");
    QTest::newRow("too long") << QString(300, QLatin1Char('x')) << QStringLiteral("is too long");
}

// A record whose script id could never be a script of the bindle (its files
// are named by the id) is refused at the save; nothing is written.
void tst_ScriptsJsUpdate::refusesRecordsThatCannotBeStored()
{
    QFETCH(QString, customName);
    QFETCH(QString, why);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("scripts")));
    saveSampleIndex(dir.path(), 3, 1);
    const QByteArray before = contentOf(scriptsJsLocation(dir.path()));
    // A good record first, changed in one field, so the custom name is the sole reason to refuse
    // it. The id in the expected message is taken after the change.
    ExportedScriptInformation esi = distinctRecord(77);
    esi.script.customName = customName;

    const QString error = thrown([&] {
        updateScriptsJs(dir.path(), true, [&](ScriptsJsParser& index) { index.addExportedScriptInformation(esi); });
    }).message;
    QVERIFY2(error.startsWith(QStringLiteral("cannot save the record of script '%1': ").arg(esi.id())),
        qPrintable(error));
    QVERIFY2(error.contains(why), qPrintable(error));
    QCOMPARE(contentOf(scriptsJsLocation(dir.path())), before);
}

void tst_ScriptsJsUpdate::writerThatDoesNotLock_data()
{
    QTest::addColumn<OtherWriter>("other");
    QTest::addColumn<int>("recordsBefore");
    QTest::addColumn<QStringList>("idsAfter");
    // Sample records 0..2 have the ids 1.1-intro, 1.2 and 1.3; ours is 77.1.
    const QStringList sample{QStringLiteral("1.1-intro"), QStringLiteral("1.2"), QStringLiteral("1.3")};
    QTest::newRow("changed in place, same size and time stamps")
        << OtherWriter::ChangesInPlace << 3 << (sample + QStringList{QStringLiteral("77.1")});
    QTest::newRow("replaced by a save") << OtherWriter::Replaces << 3
                                        << (sample + QStringList{QStringLiteral("55.1"), QStringLiteral("77.1")});
    QTest::newRow("created") << OtherWriter::Creates << 0
                             << QStringList{QStringLiteral("55.1"), QStringLiteral("77.1")};
    // After the removal the second load finds no file, which this update allows, so the sample
    // records are gone and the new one stands alone.
    QTest::newRow("removed") << OtherWriter::Removes << 3 << QStringList{QStringLiteral("77.1")};
}

// The change doubles as the other writer: its first call alters the file after the update has read
// it. The update must notice, load again and call the change a second time, with the other version
// as the base.
void tst_ScriptsJsUpdate::writerThatDoesNotLock()
{
    QFETCH(OtherWriter, other);
    QFETCH(int, recordsBefore);
    QFETCH(QStringList, idsAfter);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("scripts")));
    const QString path = scriptsJsLocation(dir.path());
    if (recordsBefore > 0)
        saveSampleIndex(dir.path(), recordsBefore, 1);

    // The other writer acts between the road's load and its save.
    int calls = 0;
    QByteArray othersVersion;
    updateScriptsJs(dir.path(), false, [&](ScriptsJsParser& index) {
        // Acts in the first call alone; otherwise the file would change under each attempt, as in
        // givesUpOnAFileThatKeepsChanging.
        if (++calls == 1) {
            switch (other) {
            case OtherWriter::ChangesInPlace: {
                // Tag 1 becomes tag 2 in every name: same length, other content.
                othersVersion = contentOf(path).replace("version 1)", "version 2)");
                QVERIFY(rewriteInPlaceUnseen(path, othersVersion));
                break;
            }
            case OtherWriter::Replaces:
            case OtherWriter::Creates: {
                // Loads and saves while the update is still inside its change, so it cannot be
                // waiting for the lock that the update holds.
                ScriptsJsParser plain(dir.path(), false);
                plain.addExportedScriptInformation(distinctRecord(55));
                plain.save();
                break;
            }
            case OtherWriter::Removes:
                QVERIFY(QFile::remove(path));
                break;
            }
        }
        index.addExportedScriptInformation(distinctRecord(77));
    });

    QCOMPARE(calls, 2);
    QStringList ids = idsAt(dir.path()).values();
    ids.sort();
    QCOMPARE(ids, idsAfter);
    // Old and new version have the same ids here, so a name has to show that the second load saw
    // the other content: record 1.2 must say version 2.
    if (other == OtherWriter::ChangesInPlace) {
        const ScriptsJsParser index(dir.path(), true);
        QCOMPARE(index.getExportedScriptInformation(QStringLiteral("1.2")).exercise.name,
            QStringLiteral("Exercise 1 (version 2)"));
    }
    QCOMPARE(entriesOf(dir.path() + QStringLiteral("/scripts")), QStringList{QStringLiteral("scripts.js")});
}

void tst_ScriptsJsUpdate::givesUpOnAFileThatKeepsChanging()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("scripts")));
    int calls = 0;
    const QString error = thrown([&] {
        updateScriptsJs(dir.path(), false, [&](ScriptsJsParser& index) {
            ++calls;
            // Each call saves an index with its own number in the names, version 1 up to version
            // 5, so no attempt finds the file as it read it. No index exists at the start, and the
            // first call creates it.
            saveSampleIndex(dir.path(), 1, calls);
            index.addExportedScriptInformation(distinctRecord(77));
        });
    }).message;
    QCOMPARE(calls, 5);
    QCOMPARE(error,
        QStringLiteral("Scripts index '%1' changed during each of 5 attempts to update it; a writer that does not take "
                       "the lock '%2' keeps replacing it")
            .arg(scriptsJsLocation(dir.path()), scriptsJsLockLocation(dir.path())));
    // The other writer's last version stands; nothing of the road's.
    QCOMPARE(idsAt(dir.path()), QSet<QString>{QStringLiteral("1.1-intro")});
    QCOMPARE(ScriptsJsParser(dir.path(), true).getExportedScriptInformation(QStringLiteral("1.1-intro")).exercise.name,
        QStringLiteral("Exercise 1 (version 5)"));
}

// A member who may rename in the scripts directory swaps scripts.js with a
// file of theirs, again and again, while the locked update adds records. A
// save must replace only the file it read: the member's file, which no add
// can read as an index, keeps its content, and every add reported done is in
// the index.
void tst_ScriptsJsUpdate::memberSwapsTheIndexWithAnotherFile()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("scripts")));
    saveSampleIndex(dir.path(), 1, 1);
    const QString scripts = dir.path() + QStringLiteral("/scripts");
    const QString other = scripts + QStringLiteral("/other");
    const QByteArray members = "the member's own file\n";
    {
        QFile file(other);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(members), qint64(members.size()));
    }
    const QByteArray scriptsPath = QFile::encodeName(scripts);
    // The exchanges go through this descriptor, so it has to stay open until the thread has been
    // joined and the files have been put back.
    const int scriptsDir = ::open(scriptsPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(scriptsDir >= 0);
    const auto exchange
        = [scriptsDir] { return ::renameat2(scriptsDir, "scripts.js", scriptsDir, "other", RENAME_EXCHANGE) == 0; };
    // A trial exchange; where the kernel or the file system has none, the test is skipped. errno
    // is kept before close can overwrite it.
    if (!exchange()) {
        const int error = errno;
        ::close(scriptsDir);
        QSKIP(qPrintable(QStringLiteral("no exchanging rename here: %1").arg(qt_error_string(error))));
    }
    QVERIFY(exchange());

    std::atomic<bool> stop{false};
    std::atomic<int> failedSwaps{0};
    // No check that can return may stand between here and the join: destroying a std::thread that
    // is still joinable ends the process.
    std::thread member([&] {
        while (!stop.load()) {
            // Two exchanges make one turn, and stop is looked at between turns, so the member's
            // own swaps cancel out when the thread ends.
            if (!exchange() || !exchange())
                ++failedSwaps;
        }
    });
    QSet<QString> done;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    // Each try uses a new number, so an add that failed cannot be mistaken for one that succeeded
    // later; 1000 yields the id 1000.1.
    for (int i = 1000; std::chrono::steady_clock::now() < until; ++i) {
        const QString error = thrown([&] {
            updateScriptsJs(
                dir.path(), false, [&](ScriptsJsParser& index) { index.addExportedScriptInformation(distinctRecord(i)); });
        }).message;
        // A try may fail, for it can meet the member's file where the index should be. Such a try
        // makes no promise, and just the ids added without an error are checked later.
        if (error.isEmpty())
            done.insert(QStringLiteral("%1.1").arg(i));
    }
    stop = true;
    member.join();
    // A save's exchange back, in a moment the member swapped too, may leave
    // the two files at each other's names; neither may be lost.
    const QByteArray atOther = contentOf(other);
    const QByteArray atIndex = contentOf(scripts + QStringLiteral("/scripts.js"));
    const bool swapped = atOther != members;
    // The contents are read before the exchange back, so the comparison further down knows which
    // name held which file. With both in place the exchange is skipped, since it would part them
    // again.
    const bool swappedBack = !swapped || exchange();
    ::close(scriptsDir);

    QCOMPARE(failedSwaps.load(), 0);
    QCOMPARE(entriesOf(scripts), (QStringList{QStringLiteral("other"), QStringLiteral("scripts.js")}));
    QCOMPARE(swapped ? atIndex : atOther, members);
    QVERIFY(swappedBack);
    const QSet<QString> ids = idsAt(dir.path());
    for (const QString& id : done)
        QVERIFY2(ids.contains(id), qPrintable(id));
    // An empty set would pass the loop above without showing anything.
    QVERIFY(!done.isEmpty());
}

// Compares the retrying function with the constructor in three cases: file missing but allowed,
// missing and required, and present. The parsed records and the JSON behind them must both agree.
void tst_ScriptsJsUpdate::readsLikeTheConstructor()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("scripts")));
    QCOMPARE(readScriptsJs(dir.path(), false).getExportedScriptInformations().size(), 0);
    QCOMPARE(thrown([&] { readScriptsJs(dir.path(), true); }).message,
        QStringLiteral("File '%1' doesn't exist").arg(scriptsJsLocation(dir.path())));
    saveSampleIndex(dir.path(), 12, 3);
    const ScriptsJsParser read = readScriptsJs(dir.path(), true);
    QCOMPARE(read.getExportedScriptInformations(), ScriptsJsParser(dir.path(), true).getExportedScriptInformations());
    QCOMPARE(compact(read.get()), compact(ScriptsJsParser(dir.path(), true).get()));
}

void tst_ScriptsJsUpdate::staleReadsAreTriedAgain_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("staleReads");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("recordsAfter");
    const QStringList read{QStringLiteral("read")};
    const QStringList load{QStringLiteral("load")};
    const QStringList update{
        QStringLiteral("update"), QStringLiteral("<root>"), QStringLiteral("77"), QStringLiteral("1")};
    QTest::newRow("readScriptsJs, two stale reads") << read << 2 << true << 5;
    // 1000 failures have to outlast the retries, so the error must come out in the end.
    QTest::newRow("readScriptsJs, stale for good") << read << 1000 << false << 5;
    QTest::newRow("updateScriptsJs, two stale reads") << update << 2 << true << 6;
    // The plain objects keep their rule: nothing retries.
    QTest::newRow("ScriptsJsParser, one stale read") << load << 1 << false << 5;
}

void tst_ScriptsJsUpdate::staleReadsAreTriedAgain()
{
    QFETCH(QStringList, command);
    QFETCH(int, staleReads);
    QFETCH(bool, succeeds);
    QFETCH(int, recordsAfter);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("scripts")));
    saveSampleIndex(dir.path(), 5, 1);
    const QString path = scriptsJsLocation(dir.path());

    // The environment goes to the helper process alone, so the index check at the end reads
    // without injected errors. The path is resolved, so a symbolic link in the temporary
    // directory's path does not matter.
    const QProcessEnvironment environment
        = faultShimEnvironment({{QStringLiteral("BDL2_SHIM_FAIL"), QStringLiteral("read")},
            {QStringLiteral("BDL2_SHIM_PATH"), QFileInfo(path).canonicalFilePath()},
            {QStringLiteral("BDL2_SHIM_READ_ERROR"), QString::number(ESTALE)},
            {QStringLiteral("BDL2_SHIM_READ_FAILURES"), QString::number(staleReads)}});
    // read and load take just the directory, which goes at the end; update has a place kept for it
    // at index 1.
    if (command.size() == 1)
        command << dir.path();
    else
        command.replace(1, dir.path());
    const Finished helper = runToEnd(QStringLiteral(SAVEHELPER), command, environment);
    QVERIFY2(helper.failure.isEmpty(), qPrintable(helper.failure));
    const QString error = helper.errors();
    if (succeeds) {
        QVERIFY2(helper.exitCode == 0, qPrintable(error));
    } else {
        // A read that is given up must end with the text of the injected error number, which shows
        // that retrying did not hide the cause.
        QCOMPARE(helper.exitCode, 1);
        QCOMPARE(error,
            QStringLiteral("Unable to read file at %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(ESTALE))));
    }
    QCOMPARE(idsAt(dir.path()).size(), recordsAfter);
}

// Four threads add 25 records each, from ranges that do not meet: thread 0 adds 1000 to 1024,
// thread 3 adds 4000 to 4024. If two updates loaded the same version and both saved, one record
// would be gone and the count would fall below 100. No index exists at first, so its creation is
// contested too.
void tst_ScriptsJsUpdate::threadsShareABindle()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("scripts")));
    constexpr int threads = 4;
    constexpr int adds = 25;
    std::vector<QString> errors(threads);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop changes it while threads start. Each thread writes its own
        // element of errors, whose size was set before, so no mutex is needed; an exception must
        // not leave the thread, or the process would end.
        writers.emplace_back([&, t] {
            errors[t] = thrown([&] {
                for (int i = 0; i < adds; ++i) {
                    updateScriptsJs(dir.path(), false, [&](ScriptsJsParser& index) {
                        index.addExportedScriptInformation(distinctRecord(1000 * (t + 1) + i));
                    });
                }
            }).message;
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    for (const QString& error : errors)
        QCOMPARE(error, QString());
    QCOMPARE(idsAt(dir.path()).size(), threads * adds);
}

void tst_ScriptsJsUpdate::processesShareABindle()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("scripts")));
    // A real index: loading and saving it takes long enough for writers to overlap.
    constexpr int existing = 2000;
    // The sample ids must not meet those added, which run from 1000.1 to 8009.1; the sum checked
    // at the end relies on it.
    saveSampleIndex(dir.path(), existing, 1);
    constexpr int writers = 8;
    constexpr int adds = 10;
    const QString bdl2 = QStringLiteral(BDL2_CLI);

    // Half the writers are clients of the road, half `bdl2 add` runs, one
    // after another in a shell loop each; without bdl2, clients only.
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int w = 0; w < writers; ++w) {
        const int first = 1000 * (w + 1);
        auto process = std::make_unique<QProcess>();
        if (w % 2 == 1 && !bdl2.isEmpty()) {
            // sh -c takes the argument after the script as $0 and the next as $1, so the program
            // and the directory reach the shell without being pasted into its text. The first
            // failed add ends the loop with 1, which shows as the exit code.
            const QString loop = QStringLiteral(
                "i=%1; while [ $i -lt %2 ]; do \"$0\" --root \"$1\" add --exercise-id $i --exercise-name E "
                "--script-id 1 --script-name S >/dev/null || exit 1; i=$((i+1)); done")
                                     .arg(first)
                                     .arg(first + adds);
            process->start(QStringLiteral("sh"), {QStringLiteral("-c"), loop, bdl2, dir.path()});
        } else {
            process->start(QStringLiteral(SAVEHELPER),
                {QStringLiteral("update"), dir.path(), QString::number(first), QString::number(adds)});
        }
        QVERIFY2(process->waitForStarted(Timeouts::start()), qPrintable(process->errorString()));
        processes.push_back(std::move(process));
    }
    // All writers are started before the first is waited for, which lets them overlap; the order
    // of waiting does not matter.
    for (const auto& process : processes) {
        const Finished finished = finish(*process, Timeouts::longCommand());
        QVERIFY2(finished.succeeded(), qPrintable(finished.failure + finished.errors()));
    }

    const QSet<QString> ids = idsAt(dir.path());
    QCOMPARE(ids.size(), existing + writers * adds);
    // The count alone would miss a lost record made up for by a stray one, so each id is looked
    // up.
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < adds; ++i)
            QVERIFY(ids.contains(QStringLiteral("%1.1").arg(1000 * (w + 1) + i)));
    }
}

QTEST_GUILESS_MAIN(tst_ScriptsJsUpdate)
#include "tst_scriptsjsupdate.moc"
