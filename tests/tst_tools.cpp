/*
 * Runs Qt Test cases against functions that read files, save files and build paths, using real
 * files in temporary directories. Many tests come in pairs: the slot ending in _data fills a
 * table, and the slot it is named after runs once per row and fetches the columns by name and
 * type, so both halves must change together. An expected failure is caught by thrown() and
 * compared with a message into which the path of the current run is put. Code that lowers a limit
 * or changes user runs in a child process and comes back as a text report, which keeps the test
 * process as it was. After a save the tests look at the target's content and often at the
 * directory's entries too, so a temporary file left behind shows up. Cases that need root, ACLs or
 * a mount are skipped where the system refuses them.
 */
#include "faulttools.h"
#include "privileges.h"
#include "tools.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <acl/libacl.h>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace BindleManager;
using namespace Bdl2Test;

namespace {

// An expected message with the path put in; no message stays none.
QString withPath(const QString& message, const QString& path)
{
    // QString::arg() warns when the string has no place marker, so an empty message returns before
    // it. The null string returned compares equal to an empty one.
    return message.isEmpty() ? QString() : message.arg(path);
}

// Makes bytes that can be computed again for comparison. Byte i is (i * 7) % 251, so byte 1 is 7,
// byte 35 is 245 and byte 36 is 252 % 251 = 1. As 251 is prime, the sequence repeats only after
// 251 bytes, and a block of a power of two that is lost or doubled shifts the rest visibly.
QByteArray pattern(qsizetype size)
{
    // The array starts with undefined bytes; the loop has to set each one before it is returned.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i * 7 % 251);
    return bytes;
}

// The two ways a holder fills a save file: one write of everything, or many
// writes whose counts it ignores.
void save(const QString& path, bool holderWrites, qsizetype chunk, int chunks)
{
    // Both ways write chunk * chunks bytes, such as 1000 * 40 = 40000, and the callers check that
    // size. The bytes themselves differ when chunks is above 1, because the second way starts the
    // pattern again with each chunk.
    if (!holderWrites) {
        writeSaveFile(path, pattern(chunk * chunks));
        return;
    }
    // Nothing is committed by hand here. The SaveFile commits when the function ends, and a write
    // that failed in the loop has to come out there as an exception.
    SaveFile file = openSaveFile(path);
    for (int i = 0; i < chunks; ++i)
        file->write(pattern(chunk));
}

// Plays a step of the holder's own work that fails. The exception has nothing to do with files, so
// a test can tell by its text that the SaveFile let it through unchanged.
void holderStep(bool fail)
{
    if (fail)
        throw std::runtime_error("holder failed");
}

// Names one path function per value, so that a table row can choose the function and one test body
// can serve them all through locate().
enum class Location {
    Scripts,
    ScriptsJs,
    Script,
    ScriptHtml,
    ScriptArchive,
    Topics,
    TopicsJs,
    Topic,
};

// Calls the function that the location names. A function that takes no id or topic simply doesn't
// get them, so a row may fill in both whatever its location is.
QString locate(Location location, const QString& root, const QString& id, const QString& topic)
{
    // Without a default branch the compiler can warn when an enumerator is added and not handled
    // here.
    switch (location) {
    case Location::Scripts:
        return scriptsLocation(root);
    case Location::ScriptsJs:
        return scriptsJsLocation(root);
    case Location::Script:
        return scriptLocation(root, id);
    case Location::ScriptHtml:
        return scriptHtmlLocation(root, id);
    case Location::ScriptArchive:
        return scriptArchiveLocation(root, id);
    case Location::Topics:
        return topicsLocation(root, id);
    case Location::TopicsJs:
        return topicsJsLocation(root, id);
    case Location::Topic:
        return topicLocation(root, id, topic);
    }
    // Reached only with a value that is none of the enumerators; the null string then fails the
    // comparison in the test.
    return QString();
}

} // namespace

// Lets Location be the type of a test table column. The macro specialises a Qt template, so it
// stands outside the unnamed namespace and before the first use as a column.
Q_DECLARE_METATYPE(Location)

// Owners of files in the sharing tests: two members of one group.
constexpr uid_t memberA = 61001;
// These ids need no accounts behind them: root may give a file to any number, and the kernel
// compares only the numbers.
constexpr uid_t memberB = 61002;
constexpr gid_t sharedGroup = 61000;

// Qt Test runs the private slots in the order they are declared, and calls a slot ending in _data
// to fill the table for its partner. A test that isn't declared among the slots doesn't run, and a
// helper belongs in the plain private part so that it isn't taken for a test.
class tst_Tools : public QObject
{
    Q_OBJECT

private slots:
    void readFile_data();
    void readFile();
    void readFileThatCannotBeOpened();
    void readFileOfUnstatedSize();
    void linkLoopRefused();
    void openFile_data();
    void openFile();
    void openFileOnDirectory_data();
    void openFileOnDirectory();
    void openFileWhileNameIsSwapped_data();
    void openFileWhileNameIsSwapped();
    void writeSaveFile_data();
    void writeSaveFile();
    void writeSaveFileIntoMissingDirectory();
    void saveIntoDirectoryRefusingNewFiles();
    void saveFileCommitsAtEndOfScope();
    void saveFileCommittedByHolder_data();
    void saveFileCommittedByHolder();
    void movedFromSaveFileDoesNothing();
    void cancelledSaveFileThrowsCommitMessage();
    void explicitCommit_data();
    void explicitCommit();
    void saveOverFileSizeLimit_data();
    void saveOverFileSizeLimit();
    void saveOntoFullDisk_data();
    void saveOntoFullDisk();
    void unwindingDiscardsSave_data();
    void unwindingDiscardsSave();
    void saveFileMadeDuringUnwindingCommits();
    void locations_data();
    void locations();
    void locationsRefuseNonComponents_data();
    void locationsRefuseNonComponents();
    void homeDirectoryFollowedOnEveryCall();
    void linkFollowedOnlyWhereTrusted_data();
    void linkFollowedOnlyWhereTrusted();
    void replacedFileKeepsAcl();
    void replacedFileGetsNoDefaultAcl_data();
    void replacedFileGetsNoDefaultAcl();
    void setIdBitsStayOnlyWithOwner_data();
    void setIdBitsStayOnlyWithOwner();
    void pathLongerThanPathMax();
    void procLinksLeadWhereTheKernelSays();
    void inputNamedByOwnDescriptor_data();
    void inputNamedByOwnDescriptor();
    void failuresHaveTheirOwnTypes();

private:
    // A failing QCOMPARE returns from this helper only, not from the test that called it. Both
    // callers therefore make it their last step, with nothing after it that relies on its success.
    void checkFailedSave(const QString& report, const QString& dir, const QString& path, const QByteArray& previous,
        const QString& reason, const QStringList& entries);
};

// Checks what a failed save must leave: the commit message with the system's reason, the target
// with its previous bytes, and a directory holding exactly the given entries, without a temporary
// file.
void tst_Tools::checkFailedSave(const QString& report, const QString& dir, const QString& path,
    const QByteArray& previous, const QString& reason, const QStringList& entries)
{
    // Giving both arguments in one arg() call fills the markers in one pass, so a percent sign and
    // digit within the path are not taken for a marker.
    QCOMPARE(report, QStringLiteral("Commit on temporary save file '%1' failed: %2").arg(path, reason));
    QCOMPARE(contentOf(path), previous);
    QCOMPARE(entriesOf(dir), entries);
}

void tst_Tools::readFile_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("mustExist");
    // Holds %1 where the path belongs, since the temporary directory isn't known while the table
    // is filled. An empty text means that no exception is expected.
    QTest::addColumn<QString>("error");

    QTest::newRow("missing, may be missing") << false << QByteArray() << false << QString();
    QTest::newRow("missing, must exist") << false << QByteArray() << true << QStringLiteral("File '%1' doesn't exist");
    QTest::newRow("empty") << true << QByteArray() << true << QString();
    QTest::newRow("text") << true << QByteArray("globalThis.x = \n{\n}\n;") << true << QString();
    // Larger than any read buffer, with zero bytes in it: nothing is cut off.
    QTest::newRow("binary, 3 MiB") << true << pattern(3 * 1024 * 1024 + 5) << false << QString();
}

void tst_Tools::readFile()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(bool, mustExist);
    QFETCH(QString, error);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The needless "/./" shows that the message repeats the path as it was given and not a tidied
    // form of it.
    const QString path = dir.path() + QStringLiteral("/./file.js");
    if (exists)
        QVERIFY(writeFile(path, content));

    QByteArray got;
    // The qualified name is needed: inside this class, readFile alone would find the test slot.
    // When the call throws, the assignment doesn't happen and got stays empty, which is what the
    // failing row's content column holds.
    QCOMPARE(thrown([&] { got = BindleManager::readFile(path, mustExist); }).message, withPath(error, path));
    QCOMPARE(got, content);
    // A read of a missing file must not leave an empty one behind.
    QCOMPARE(entriesOf(dir.path()), exists ? QStringList{QStringLiteral("file.js")} : QStringList());
}

void tst_Tools::readFileThatCannotBeOpened()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // A directory exists but is no file to read, whoever asks.
    QCOMPARE(thrown([&] { BindleManager::readFile(dir.path(), true); }).message,
        QStringLiteral("Unable to read file at %1: file to open is a directory").arg(dir.path()));

    // QTemporaryDir makes its directory with mode 0700. Without this the unprivileged child would
    // already be stopped at the directory, with the same "Permission denied", and the file's own
    // mode would go untested.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const QString path = dir.path() + QStringLiteral("/secret.js");
    QVERIFY(writeFile(path, "{}"));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0) == 0);

    // The child hands back either the exception's message or the returned text, so a read that
    // wrongly succeeds appears as "<read>" in the comparison below.
    const QString report = inUnprivilegedChild([&] {
        BindleManager::readFile(path, true);
        return std::string("<read>");
    });
    if (report == QLatin1String(couldNotChangeUser))
        QSKIP("root cannot switch to an unprivileged user here, and root reads any file");
    QCOMPARE(report, QStringLiteral("Unable to read file at %1: Permission denied").arg(path));
}

// Files of the proc file system report a size of 0 and still have content.
void tst_Tools::readFileOfUnstatedSize()
{
    const QString path = QStringLiteral("/proc/self/cmdline");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        QSKIP("no proc file system");
    // Confirms the condition that the test is about: a reader that trusted this size would return
    // nothing.
    QCOMPARE(file.size(), 0);
    const QByteArray expected = file.readAll();
    // With an empty expectation the comparison below would also pass for a reader that stopped at
    // the stated size.
    QVERIFY(!expected.isEmpty());
    QCOMPARE(BindleManager::readFile(path, true), expected);
}

// The kernel opens no path through a loop of links; neither a read nor a
// save replaces the loop.
void tst_Tools::linkLoopRefused()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/target.js");
    const QString other = dir.path() + QStringLiteral("/other.js");
    // QFile::link() takes the target first and the new link's name second. This link dangles until
    // the next line makes the other one, which closes the loop.
    QVERIFY(QFile::link(other, path));
    QVERIFY(QFile::link(path, other));

    // A loop is an error even where the file may be missing: the name exists, though it leads
    // nowhere.
    for (const bool mustExist : {false, true}) {
        QCOMPARE(thrown([&] { BindleManager::readFile(path, mustExist); }).message,
            QStringLiteral("Unable to read file at %1: Too many levels of symbolic links").arg(path));
    }
    QCOMPARE(thrown([&] { BindleManager::writeSaveFile(path, "new"); }).message,
        QStringLiteral("Failed to create temporary save file '%1': Too many levels of symbolic links").arg(path));
    // The link still has its text, so the refused save did not put a regular file in its place.
    QCOMPARE(QFile::symLinkTarget(path), other);
    QCOMPARE(entriesOf(dir.path()), (QStringList{QStringLiteral("other.js"), QStringLiteral("target.js")}));
}

void tst_Tools::openFile_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("existingOnly");
    QTest::addColumn<QString>("error");

    // The existence test comes first: a read-write open would create the file.
    QTest::newRow("missing, reading, existing only")
        << false << true << true << QStringLiteral("Unable to open file '%1' for reading: <file does not exist!>");
    QTest::newRow("missing, r/w, existing only")
        << false << false << true << QStringLiteral("Unable to open file '%1' for r/w: <file does not exist!>");
    // Without the demand for an existing file the open itself is tried, and the message carries
    // the system's reason in place of the fixed text above.
    QTest::newRow("missing, reading") << false << true << false
                                      << QStringLiteral(
                                             "Unable to open file '%1' for reading: No such file or directory");
    QTest::newRow("missing, r/w creates it") << false << false << false << QString();
    QTest::newRow("existing, reading") << true << true << true << QString();
    QTest::newRow("existing, reading, any") << true << true << false << QString();
    QTest::newRow("existing, r/w") << true << false << true << QString();
    QTest::newRow("existing, r/w, any") << true << false << false << QString();
}

void tst_Tools::openFile()
{
    QFETCH(bool, exists);
    QFETCH(bool, readOnly);
    QFETCH(bool, existingOnly);
    QFETCH(QString, error);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/./file.txt");
    const QByteArray previous("previous content");
    if (exists)
        QVERIFY(writeFile(path, previous));

    QFile file(path);
    QCOMPARE(thrown([&] { BindleManager::openFile(file, readOnly, existingOnly); }).message, withPath(error, path));
    // The rows that expect an error all start without the file, so its absence afterwards shows
    // that the refused open created nothing.
    if (!error.isEmpty()) {
        QVERIFY(!file.isOpen());
        QVERIFY(!QFile::exists(path));
        return;
    }
    // Nobody else may change what the name leads to: the file keeps it.
    QCOMPARE(file.fileName(), path);

    // The modes must match exactly, so an extra flag left set by the function, such as Unbuffered,
    // would fail here.
    QCOMPARE(file.openMode(), readOnly ? QIODevice::ReadOnly : QIODevice::ReadWrite);
    QCOMPARE(file.pos(), 0);
    const QByteArray expected = exists ? previous : QByteArray();
    QCOMPARE(file.readAll(), expected);
    if (readOnly) {
        // In a directory of the caller's own, the file keeps its name.
        QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (QFile, \"" + path.toUtf8() + "\"): ReadOnly device");
        // Qt answers a write on a read-only device with -1 and a warning. The warning has to be
        // announced beforehand, and the test also fails if it doesn't come.
        QCOMPARE(file.write("x"), -1);
    } else {
        // readAll() has moved the position to the end, so the mark is appended: "previous content"
        // becomes "previous content!", and a file just created becomes "!".
        QCOMPARE(file.write("!"), 1);
    }
    // The written byte may still be in QFile's buffer; closing flushes it before the content is
    // read back by name.
    file.close();
    QCOMPARE(contentOf(path), readOnly ? expected : expected + '!');
}

void tst_Tools::openFileOnDirectory_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("reading") << true;
    QTest::newRow("r/w") << false;
}

// A directory is refused in each mode with the text a plain open of it gives.
void tst_Tools::openFileOnDirectory()
{
    QFETCH(bool, readOnly);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Qt's own attempt supplies the expected reason, so the test fixes no wording that could
    // differ between the two modes.
    QFile plain(dir.path());
    QVERIFY(!plain.open(readOnly ? QIODevice::ReadOnly : QIODevice::ReadWrite));
    QFile file(dir.path());
    QCOMPARE(thrown([&] { BindleManager::openFile(file, readOnly, true); }).message,
        QStringLiteral("Unable to open file '%1' for %2: %3")
            .arg(dir.path(), readOnly ? QStringLiteral("reading") : QStringLiteral("r/w"), plain.errorString()));
    QVERIFY(!file.isOpen());
}

void tst_Tools::openFileWhileNameIsSwapped_data()
{
    // Chooses what the name is swapped with: a FIFO, or a link to a name that doesn't exist.
    QTest::addColumn<bool>("fifo");
    QTest::addColumn<bool>("readOnly");

    // A read-write open of a dangling link would create the link's target;
    // a read-only open of a FIFO would wait for a writer for ever.
    QTest::newRow("file and dangling link, r/w") << false << false;
    QTest::newRow("file and FIFO, reading") << true << true;
}

// While the name is swapped again and again between a regular file and a
// dangling link or a FIFO by another user, in a directory of theirs, every
// open either fails or opens the regular file: nothing is ever created at
// the link's target, and no open waits.
void tst_Tools::openFileWhileNameIsSwapped()
{
    QFETCH(bool, fifo);
    QFETCH(bool, readOnly);
    if (::geteuid() != 0)
        QSKIP("another user's swaps need root to set up");

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The swapping thread takes on this user id and can rename here only because the directory
    // belongs to it.
    QVERIFY(::chown(QFile::encodeName(dir.path()).constData(), memberA, sharedGroup) == 0);
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const QString path = dir.filePath(QStringLiteral("file.js"));
    const QString other = dir.filePath(QStringLiteral("other"));
    // The link made below has the relative text "victim.js", which the kernel resolves from the
    // link's own directory, so this is the file that a create through the link would make.
    const QString victim = dir.filePath(QStringLiteral("victim.js"));
    const QByteArray content("the regular file");
    QVERIFY(writeFile(path, content));
    if (fifo)
        QVERIFY(::mkfifo(QFile::encodeName(other).constData(), 0644) == 0);
    else
        QVERIFY(QFile::link(QStringLiteral("victim.js"), other));

    std::atomic<bool> stop{false};
    // The ids are set with raw system calls because the C library's functions change them for all
    // threads of the process. The group goes first: once the thread has given up root's user id it
    // may no longer change its group.
    std::thread swapper([&] {
        const QByteArray a = QFile::encodeName(path);
        const QByteArray b = QFile::encodeName(other);
        // The kernel keeps credentials per thread: only this one becomes
        // the directory's owner.
        if (::syscall(SYS_setresgid, -1, sharedGroup, -1) != 0 || ::syscall(SYS_setresuid, -1, memberA, -1) != 0)
            return;
        // RENAME_EXCHANGE trades the two names in one step, so path exists at each moment and the
        // opener meets either the regular file or the other thing, not a gap between them.
        while (!stop)
            ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE);
    });
    std::atomic<bool> done{false};
    // The opener writes this counter and the text below without a lock. The main thread may read
    // them only after it has seen done set, which is why the check of finished comes before the
    // others at the end.
    int opened = 0;
    QString wrong;
    std::thread opener([&] {
        // The race can't be forced, so the opener just repeats its attempt until this deadline. It
        // stops earlier when the guard asks for it or when a read gave the wrong bytes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeouts::stillWaiting() * 3);
        while (!stop && std::chrono::steady_clock::now() < end && wrong.isEmpty()) {
            QFile file(path);
            try {
                BindleManager::openFile(file, readOnly, false);
            } catch (const std::runtime_error&) {
                // A refusal is an allowed outcome while the other thing holds the name; only what
                // a successful open reads is judged.
                continue;
            }
            ++opened;
            const QByteArray read = file.readAll();
            if (read != content)
                wrong = QStringLiteral("read '%1'").arg(QString::fromUtf8(read));
        }
        done = true;
    });
    // The QVERIFY macros return early, and destroying a std::thread that hasn't been joined ends
    // the program. The guard is declared after both threads, so it runs before their destructors
    // on each way out.
    const auto joined = qScopeGuard([&] {
        stop = true;
        // A fault: the opener waits in a FIFO's open. A writer lets it go.
        while (!done) {
            // Both names are tried because the exchange may have left the FIFO under either of
            // them.
            for (const QString& name : {path, other}) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once while no reader has it
                // open. It succeeds when the opener is waiting, and that ends the wait.
                const int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        opener.join();
        swapper.join();
    });
    // The limit only matters if the opener hangs; normally it finishes by its own deadline.
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, Timeouts::command());

    QVERIFY2(finished, "an open waited for a FIFO's writer");
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // A function that refused each attempt would pass the other checks, so at least one open must
    // have succeeded.
    QVERIFY(opened > 0);
    QVERIFY2(!QFileInfo::exists(victim), "a file was created at the link's target");
}

void tst_Tools::writeSaveFile_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("new file") << false << QByteArray("globalThis.x = \n[\n]\n;");
    QTest::newRow("replace") << true << QByteArray("new");
    // An empty save is still a save: the target must end up with no bytes, not with its former
    // ones.
    QTest::newRow("replace with nothing") << true << QByteArray();
    QTest::newRow("new empty file") << false << QByteArray();
    QTest::newRow("binary, 1 MiB") << true << pattern(1024 * 1024 + 3);
}

void tst_Tools::writeSaveFile()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/target.js");
    // The former content is longer than "new", so if the target were overwritten in place without
    // being cut, its old tail would remain and show.
    if (exists)
        QVERIFY(writeFile(path, pattern(40000)));

    BindleManager::writeSaveFile(path, content);
    QVERIFY(QFile::exists(path));
    QCOMPARE(contentOf(path), content);
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("target.js")});
}

void tst_Tools::writeSaveFileIntoMissingDirectory()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/missing/target.js");

    // The failure comes from making the temporary file, before a byte is written, and names the
    // path the caller gave. The directory isn't made on the caller's behalf.
    QCOMPARE(thrown([&] { BindleManager::writeSaveFile(path, "x"); }).message,
        QStringLiteral("Failed to create temporary save file '%1': No such file or directory").arg(path));
    // Opening reports the failure itself and doesn't leave it for the commit, so no SaveFile comes
    // into being.
    QCOMPARE(thrown([&] { openSaveFile(path); }).message,
        QStringLiteral("Failed to create temporary save file '%1': No such file or directory").arg(path));
    QCOMPARE(entriesOf(dir.path()), QStringList());
}

void tst_Tools::saveIntoDirectoryRefusingNewFiles()
{
    // The target itself is writable; only the directory refuses the temporary file.
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/target.js");
    const QByteArray previous("previous");
    QVERIFY(writeFile(path, previous));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);
    // Mode 0555 lets the child search and list the directory but make no entry in it.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0555) == 0);
    // QTemporaryDir can't remove the entries of a directory it may not write. The guard is
    // declared after dir and so gives the right back before dir's destructor runs.
    const auto restore = qScopeGuard([&] { ::chmod(QFile::encodeName(dir.path()).constData(), 0700); });

    const QString report = inUnprivilegedChild([&] {
        BindleManager::writeSaveFile(path, "new");
        return std::string("<saved>");
    });
    if (report == QLatin1String(couldNotChangeUser))
        QSKIP("root cannot switch to an unprivileged user here, and root creates files in any directory");
    QCOMPARE(report, QStringLiteral("Failed to create temporary save file '%1': Permission denied").arg(path));
    // The target is writable by everyone, so a fallback that wrote straight into it would be seen
    // here.
    QCOMPARE(contentOf(path), previous);
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("target.js")});
}

void tst_Tools::saveFileCommitsAtEndOfScope()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/./target.js");
    QVERIFY(writeFile(path, "old"));
    {
        SaveFile file = SaveFile::open(path);
        QVERIFY(file->isOpen());
        QCOMPARE(file.get(), file.operator->());
        QCOMPARE(file->fileName(), path);
        QCOMPARE(file->write("new "), 4);
        // This is more than Qt's 16 KiB write buffer, so bytes have reached the disk by now, and
        // the next check shows that they did not go into the target.
        QCOMPARE(file->write(pattern(20000)), 20000);
        QCOMPARE(contentOf(path), QByteArray("old"));
    }
    // Both writes arrive in order, 4 + 20000 bytes, and only after the scope above has ended.
    QCOMPARE(contentOf(path), "new " + pattern(20000));
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("target.js")});
}

void tst_Tools::saveFileCommittedByHolder_data()
{
    QTest::addColumn<uint>("dirMode");
    QTest::addColumn<bool>("exists");
    // Where others may write the directory, the file is made elsewhere first.
    QTest::newRow("private directory, new file") << 0700u << false;
    QTest::newRow("private directory, replacing") << 0700u << true;
    QTest::newRow("shared directory, new file") << 02775u << false;
    QTest::newRow("shared directory, replacing") << 02775u << true;
}

void tst_Tools::saveFileCommittedByHolder()
{
    QFETCH(uint, dirMode);
    QFETCH(bool, exists);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The mode is set explicitly and not left to the directory's creation, as it decides where the
    // file is first made.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), mode_t(dirMode)) == 0);
    const QString path = dir.path() + QStringLiteral("/target.js");
    if (exists)
        QVERIFY(writeFile(path, "old"));
    {
        SaveFile file = openSaveFile(path);
        file->write("new");
        // The arrow reaches the file object inside the SaveFile, whose commit() returns a bool.
        // The SaveFile's own commit(), used with a dot, reports failure by throwing.
        QVERIFY(file->commit());
        QCOMPARE(contentOf(path), QByteArray("new"));
        QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("target.js")});
        // Whatever happens to the file now is not the SaveFile's business.
        QVERIFY(writeFile(path, "external"));
    }
    QCOMPARE(contentOf(path), QByteArray("external"));
}

void tst_Tools::movedFromSaveFileDoesNothing()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/target.js");
    QVERIFY(writeFile(path, "old"));
    {
        SaveFile outer = openSaveFile(path);
        outer->write("new");
        {
            // The content written so far moves along with the object, so the write through inner
            // continues it: "new" and "er" make "newer".
            SaveFile inner(std::move(outer));
            QCOMPARE(outer.get(), nullptr);
            inner->write("er");
        }
        // The commit happened at the end of the inner scope, while outer still exists with nothing
        // to hold.
        QCOMPARE(contentOf(path), QByteArray("newer"));
        // The commit is not repeated by the moved-from object.
        QVERIFY(writeFile(path, "external"));
    }
    QCOMPARE(contentOf(path), QByteArray("external"));
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("target.js")});
}

void tst_Tools::cancelledSaveFileThrowsCommitMessage()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/target.js");
    QVERIFY(writeFile(path, "old"));

    // The exception leaves the destructor of file at the end of the lambda. thrown() can catch it
    // only because that destructor is allowed to throw when no other exception is on its way.
    const QString error = thrown([&] {
        SaveFile file = openSaveFile(path);
        file->write("new");
        file->cancelWriting();
    }).message;
    QCOMPARE(
        error, QStringLiteral("Commit on temporary save file '%1' failed: Writing canceled by application").arg(path));
    QCOMPARE(contentOf(path), QByteArray("old"));
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("target.js")});
}

namespace {

// What happened to the SaveFile before the commit() under test: nothing, a cancelled write, an
// earlier commit, a move to another object, or a commit made directly on the file object inside.
enum class CommitCase { Commits, CancelledFails, Twice, MovedFrom, AfterGet };

} // namespace

void tst_Tools::explicitCommit_data()
{
    QTest::addColumn<CommitCase>("commitCase");
    QTest::addColumn<QString>("thrownType");
    // Filled only for FileSaveError. For a logic_error the type alone is checked and its wording
    // is left open.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("content");
    const QString failed = QStringLiteral("Commit on temporary save file '%1' failed: Writing canceled by application");
    QTest::newRow("succeeds") << CommitCase::Commits << QString() << QString() << QByteArray("new");
    QTest::newRow("fails") << CommitCase::CancelledFails << QStringLiteral("FileSaveError") << failed
                           << QByteArray("old");
    QTest::newRow("second commit") << CommitCase::Twice << QStringLiteral("logic_error") << QString()
                                   << QByteArray("new");
    QTest::newRow("moved from") << CommitCase::MovedFrom << QStringLiteral("logic_error") << QString()
                                << QByteArray("new");
    QTest::newRow("after a commit through get()") << CommitCase::AfterGet << QStringLiteral("logic_error")
                                                  << QString() << QByteArray("new");
}

// Held in a std::optional, as a member or a container would hold it: a
// failed commit is an exception to catch, and the destructor, which runs
// after it, neither commits again nor throws (the process would end).
void tst_Tools::explicitCommit()
{
    QFETCH(CommitCase, commitCase);
    QFETCH(QString, thrownType);
    QFETCH(QString, message);
    QFETCH(QByteArray, content);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/target.js");
    QVERIFY(writeFile(path, "old"));

    // The optional lets the test choose the moment of destruction with reset(), after commit() has
    // thrown and been caught.
    std::optional<SaveFile> file;
    file.emplace(openSaveFile(path));
    (*file)->write("new");
    // Declared outside the switch so that the new owner lives past its case and is destroyed only
    // at the reset() below.
    std::optional<SaveFile> movedTo;
    switch (commitCase) {
    case CommitCase::CancelledFails:
        (*file)->cancelWriting();
        break;
    case CommitCase::Twice:
        // With an optional, the arrow leads to the SaveFile, so this is its own commit(). It
        // succeeds, and the one in the try block is the second.
        file->commit();
        break;
    case CommitCase::MovedFrom:
        // The new owner commits and brings "new" to the target; the object left behind then has
        // nothing to commit and must say so.
        movedTo.emplace(std::move(*file));
        movedTo->commit();
        break;
    case CommitCase::AfterGet:
        // This commit goes past the SaveFile, which must still notice that its file is finished
        // when its own commit() is called.
        QVERIFY(file->get()->commit());
        break;
    case CommitCase::Commits:
        break;
    }
    QString caught;
    QString caughtMessage;
    try {
        // FileSaveError is a runtime_error and so no logic_error: each failure can match just one
        // of the two handlers, whatever their order.
        file->commit();
    } catch (const FileSaveError& e) {
        caught = QStringLiteral("FileSaveError");
        caughtMessage = QString::fromUtf8(e.what());
    } catch (const std::logic_error& e) {
        caught = QStringLiteral("logic_error");
    }
    QCOMPARE(caught, thrownType);
    if (!message.isEmpty())
        QCOMPARE(caughtMessage, message.arg(path));
    QCOMPARE(contentOf(path), content);
    // Whatever happens to the file now is not the SaveFile's business.
    QVERIFY(writeFile(path, "external"));
    // The destructors run here, while the target holds "external". A repeated commit would put
    // "new" back or throw.
    file.reset();
    movedTo.reset();
    QCOMPARE(contentOf(path), QByteArray("external"));
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("target.js")});
}

void tst_Tools::saveOverFileSizeLimit_data()
{
    QTest::addColumn<bool>("holderWrites");
    QTest::addColumn<qsizetype>("chunk");
    QTest::addColumn<int>("chunks");
    QTest::addColumn<rlim_t>("limit");
    QTest::addColumn<bool>("fails");

    // Qt keeps writes under 16 KiB in its buffer and writes larger ones at once.
    QTest::newRow("one buffered write") << false << qsizetype(4000) << 1 << rlim_t(1000) << true;
    // 64 KiB is past the buffer size, so it goes to the disk at once and meets the 20 KiB limit
    // during the write itself.
    QTest::newRow("one direct write") << false << qsizetype(64 * 1024) << 1 << rlim_t(20 * 1024) << true;
    QTest::newRow("nothing may be written") << false << qsizetype(64 * 1024) << 1 << rlim_t(0) << true;
    // 50 writes of 100 bytes make 5000, which all fit in the buffer. Each write seems to succeed,
    // and the limit of 1000 is met only when the buffer is flushed.
    QTest::newRow("small writes") << true << qsizetype(100) << 50 << rlim_t(1000) << true;
    // 40 writes of 1000 bytes make 40000. The first flush stays under the limit of 20480 and a
    // later one crosses it, so the error arises in the middle of the holder's writes.
    QTest::newRow("small writes past the buffer") << true << qsizetype(1000) << 40 << rlim_t(20 * 1024) << true;
    // The first 20480 bytes fit under 30720 and the second write would end at 40960, so a success
    // comes before the failure.
    QTest::newRow("large writes") << true << qsizetype(20 * 1024) << 3 << rlim_t(30 * 1024) << true;
    // The same 40000 bytes stay below 65536, which shows that the limit alone makes the rows above
    // fail.
    QTest::newRow("within the limit") << true << qsizetype(1000) << 40 << rlim_t(64 * 1024) << false;
}

void tst_Tools::saveOverFileSizeLimit()
{
    QFETCH(bool, holderWrites);
    QFETCH(qsizetype, chunk);
    QFETCH(int, chunks);
    QFETCH(rlim_t, limit);
    QFETCH(bool, fails);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/./target.js");
    const QByteArray previous("previous content");
    QVERIFY(writeFile(path, previous));

    // A file size limit holds for a whole process. The child takes it on, and the test process can
    // go on writing files.
    const QString report = inChild([&] {
        if (!limitFileSize(limit, limit))
            return std::string("<setrlimit failed>");
        save(path, holderWrites, chunk, chunks);
        return std::string("<saved>");
    });
    if (fails) {
        // The previous content was written before the limit existed, so it must still be there in
        // full.
        checkFailedSave(
            report, dir.path(), path, previous, QStringLiteral("File too large"), {QStringLiteral("target.js")});
    } else {
        QCOMPARE(report, QStringLiteral("<saved>"));
        // Only the size is compared, because the chunked way doesn't write one unbroken pattern.
        QCOMPARE(contentOf(path).size(), chunk * chunks);
    }
}

void tst_Tools::saveOntoFullDisk_data()
{
    QTest::addColumn<bool>("holderWrites");
    QTest::addColumn<qsizetype>("chunk");
    QTest::addColumn<int>("chunks");
    QTest::addColumn<bool>("nearlyFull");
    QTest::addColumn<bool>("fails");

    QTest::newRow("one write larger than the disk") << false << qsizetype(200 * 1024) << 1 << false << true;
    // 100 writes of 1000 bytes make 100000, more than the 65536 that the disk holds.
    QTest::newRow("small writes filling the disk") << true << qsizetype(1000) << 100 << false << true;
    // Fails only when the buffer is flushed at the end of the scope.
    QTest::newRow("one buffered write, nearly full") << false << qsizetype(12 * 1024) << 1 << true << true;
    // 120 writes of 100 bytes make 12000, which stays in the 16 KiB buffer but is more than the
    // 8192 bytes left, so again the flush is what fails.
    QTest::newRow("small writes, nearly full") << true << qsizetype(100) << 120 << true << true;
    QTest::newRow("fits") << true << qsizetype(1000) << 4 << true << false;
}

void tst_Tools::saveOntoFullDisk()
{
    QFETCH(bool, holderWrites);
    QFETCH(qsizetype, chunk);
    QFETCH(int, chunks);
    QFETCH(bool, nearlyFull);
    QFETCH(bool, fails);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Declared after dir, so it is destroyed first, before the directory it was mounted on is to
    // be removed.
    Mount mount;
    // An empty answer means that the mount worked; otherwise it gives the reason, which goes into
    // the skip message.
    const QString refused = mount.tmpfs(dir.path(), "size=64k");
    if (!refused.isEmpty())
        QSKIP(qPrintable(QStringLiteral("mounting a 64 KiB tmpfs was refused: %1").arg(refused)));

    const QString path = dir.path() + QStringLiteral("/./target.js");
    const QByteArray previous("previous content");
    // Written before the disk is filled, since it needs space of its own.
    QVERIFY(writeFile(path, previous));
    QStringList entries{QStringLiteral("target.js")};
    if (nearlyFull) {
        // Fill the disk, then give back 8 KiB.
        const QString filler = dir.path() + QStringLiteral("/filler");
        QFile file(filler);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        // The file is unbuffered, so a full disk shows directly as a count below 4096 or as -1,
        // and that ends the loop.
        while (file.write(pattern(4096)) == 4096) { }
        // The size is first cut to whole blocks of 4096 and then by two more. A filler of 61540
        // bytes would go to 61440 and then to 53248, which leaves 8192 free.
        QVERIFY(file.resize(file.size() - file.size() % 4096 - 8192));
        file.close();
        // The expected list has to be in name order, and "filler" comes before "target.js".
        entries.prepend(QStringLiteral("filler"));
    }

    const QString error = thrown([&] { save(path, holderWrites, chunk, chunks); }).message;
    if (fails) {
        checkFailedSave(error, dir.path(), path, previous, QStringLiteral("No space left on device"), entries);
    } else {
        QCOMPARE(error, QString());
        QCOMPARE(contentOf(path).size(), chunk * chunks);
    }
}

void tst_Tools::unwindingDiscardsSave_data()
{
    QTest::addColumn<bool>("exists");
    // 100 bytes are still in the buffer when the holder fails, while 64 KiB are already in the
    // temporary file; both must be dropped.
    QTest::addColumn<qsizetype>("firstWrite");

    QTest::newRow("existing target, buffered write") << true << qsizetype(100);
    QTest::newRow("existing target, direct write") << true << qsizetype(64 * 1024);
    QTest::newRow("no target, buffered write") << false << qsizetype(100);
    QTest::newRow("no target, direct write") << false << qsizetype(64 * 1024);
}

void tst_Tools::unwindingDiscardsSave()
{
    QFETCH(bool, exists);
    QFETCH(qsizetype, firstWrite);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/target.js");
    const QByteArray previous("previous content");
    if (exists)
        QVERIFY(writeFile(path, previous));

    // A destructor that threw here would end the test program.
    const QString error = thrown([&] {
        SaveFile file = openSaveFile(path);
        file->write(pattern(firstWrite));
        // This throws, so the write below isn't reached and file is destroyed by unwinding. It
        // must then discard what it has, where leaving the scope normally would commit half of the
        // content.
        holderStep(true);
        file->write("rest");
    }).message;
    // The holder's own exception arrives, neither replaced by a message about the save nor lost.
    QCOMPARE(error, QStringLiteral("holder failed"));
    QCOMPARE(QFile::exists(path), exists);
    if (exists)
        QCOMPARE(contentOf(path), previous);
    QCOMPARE(entriesOf(dir.path()), exists ? QStringList{QStringLiteral("target.js")} : QStringList());
}

void tst_Tools::saveFileMadeDuringUnwindingCommits()
{
    // A save that begins and ends while one exception is already in flight is
    // not itself interrupted.
    struct SavesWhenDestroyed
    {
        QString path;
        // The save opens and commits within this destructor. If the SaveFile asked only whether
        // some exception is in flight, it would discard this save as well; what counts is whether
        // one began during its own life. Destructors are noexcept by default, so a save that threw
        // here would end the program.
        ~SavesWhenDestroyed() { BindleManager::writeSaveFile(path, "saved while unwinding"); }
    };

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/target.js");
    QCOMPARE(thrown([&] {
        // holderStep() throws while saver is alive, so its destructor runs during the unwinding,
        // and the exception then goes on to thrown().
        const SavesWhenDestroyed saver{path};
        holderStep(true);
    }).message,
        QStringLiteral("holder failed"));
    QCOMPARE(contentOf(path), QByteArray("saved while unwinding"));
}

void tst_Tools::locations_data()
{
    QTest::addColumn<Location>("location");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("expected");

    const QString root = QStringLiteral("/data/bindle");
    const QString id = QStringLiteral("12.5-intro");
    const QString topic = QStringLiteral("t1.mp3");
    QTest::newRow("scripts") << Location::Scripts << root << id << topic << QStringLiteral("/data/bindle/scripts");
    QTest::newRow("scripts.js") << Location::ScriptsJs << root << id << topic
                                << QStringLiteral("/data/bindle/scripts/scripts.js");
    QTest::newRow("script") << Location::Script << root << id << topic
                            << QStringLiteral("/data/bindle/scripts/12.5-intro");
    QTest::newRow("index.html") << Location::ScriptHtml << root << id << topic
                                << QStringLiteral("/data/bindle/scripts/12.5-intro/index.html");
    QTest::newRow("archive beside the script directory")
        << Location::ScriptArchive << root << id << topic << QStringLiteral("/data/bindle/scripts/12.5-intro.tar.bz2");
    QTest::newRow("topics") << Location::Topics << root << id << topic
                            << QStringLiteral("/data/bindle/scripts/12.5-intro/topics");
    QTest::newRow("topics.js") << Location::TopicsJs << root << id << topic
                               << QStringLiteral("/data/bindle/scripts/12.5-intro/topics/topics.js");
    QTest::newRow("topic") << Location::Topic << root << id << topic
                           << QStringLiteral("/data/bindle/scripts/12.5-intro/topics/t1.mp3");

    // The root is joined as text and not tidied, so its own separator stays and a second one
    // follows.
    QTest::newRow("root ending in the separator") << Location::ScriptsJs << QStringLiteral("/data/bindle/") << id
                                                  << topic << QStringLiteral("/data/bindle//scripts/scripts.js");
    // An empty root doesn't stand for the current directory: the result starts at "/".
    QTest::newRow("empty root") << Location::Scripts << QString() << id << topic << QStringLiteral("/scripts");
    QTest::newRow("empty root, topic") << Location::Topic << QString() << id << topic
                                       << QStringLiteral("/scripts/12.5-intro/topics/t1.mp3");
    QTest::newRow("relative root, not normalised") << Location::Script << QStringLiteral("a/./b/..") << id << topic
                                                   << QStringLiteral("a/./b/../scripts/12.5-intro");
    // An empty id is accepted and leaves a bare separator at the end, unlike "." and "..", which
    // are refused.
    QTest::newRow("empty id") << Location::Script << root << QString() << topic
                              << QStringLiteral("/data/bindle/scripts/");
    QTest::newRow("empty id, archive") << Location::ScriptArchive << root << QString() << topic
                                       << QStringLiteral("/data/bindle/scripts/.tar.bz2");
    QTest::newRow("dots inside an id") << Location::Topic << root << QStringLiteral("...") << QStringLiteral(".hidden")
                                       << QStringLiteral("/data/bindle/scripts/.../topics/.hidden");
    QTest::newRow("non-ASCII, spaces") << Location::Topic << QStringLiteral("/m\u00fcll")
                                       << QStringLiteral("1.2-ein Name") << QStringLiteral("\u00e4 b")
                                       << QStringLiteral("/m\u00fcll/scripts/1.2-ein Name/topics/\u00e4 b");
    QTest::newRow("backslash is no separator")
        << Location::Script << root << QStringLiteral("a\\b") << topic << QStringLiteral("/data/bindle/scripts/a\\b");
}

void tst_Tools::locations()
{
    QFETCH(Location, location);
    QFETCH(QString, root);
    QFETCH(QString, id);
    QFETCH(QString, topic);
    QFETCH(QString, expected);

    // The expected texts are written with '/', so this has to hold before the comparisons mean
    // anything.
    QCOMPARE(QDir::separator(), QLatin1Char('/'));
    QCOMPARE(locate(location, root, id, topic), expected);

    // Nothing on disk is looked at or created.
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString realRoot = dir.path() + QStringLiteral("/bindle");
    // Cuts the row's root off the expected path and puts an existing directory in its place.
    // "/data/bindle" has 12 characters, so "/data/bindle/scripts" leaves "/scripts", which is
    // appended to realRoot.
    QCOMPARE(locate(location, realRoot, id, topic), realRoot + expected.mid(root.size()));
    QCOMPARE(entriesOf(dir.path()), QStringList());
}

void tst_Tools::locationsRefuseNonComponents_data()
{
    QTest::addColumn<Location>("location");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("topic");

    // The functions that take an id. Scripts and ScriptsJs are left out, as locate() gives them
    // none to refuse.
    const struct
    {
        Location location;
        const char* name;
    } takingId[] = {
        {Location::Script, "script"},
        {Location::ScriptHtml, "index.html"},
        {Location::ScriptArchive, "archive"},
        {Location::Topics, "topics"},
        {Location::TopicsJs, "topics.js"},
        {Location::Topic, "topic"},
    };
    const QString topic = QStringLiteral("t1.mp3");
    // Six functions with five ids each give 30 rows, so a function that skips the check is named
    // by its failing rows.
    for (const auto& function : takingId) {
        for (const char* id : {"1.2-a/b", "/", "..", ".", "../1.1"}) {
            QTest::addRow("%s, id \"%s\"", function.name, id) << function.location << QString::fromUtf8(id) << topic;
        }
    }
    // The topic is checked by the same idea while the id is a good one, so a refusal can come only
    // from the topic. A separator at the very end counts too.
    for (const char* bad : {"..", ".", "sub/t1.mp3", "/t1.mp3", "t1.mp3/"})
        QTest::addRow("topic \"%s\"", bad) << Location::Topic << QStringLiteral("1.1") << QString::fromUtf8(bad);
}

void tst_Tools::locationsRefuseNonComponents()
{
    QFETCH(Location, location);
    QFETCH(QString, id);
    QFETCH(QString, topic);

    // The root is mere text here; the refusal comes from the id or topic, and no such directory is
    // needed.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, locate(location, QStringLiteral("/r"), id, topic));
}

void tst_Tools::homeDirectoryFollowedOnEveryCall()
{
    // The environment belongs to the whole process, so later tests would see the changed HOME
    // without the guard below.
    const QByteArray savedHome = qgetenv("HOME");
    const auto restore = qScopeGuard([&] { qputenv("HOME", savedHome); });
    // This location doesn't depend on HOME and must stay the same through both changes.
    const QString overview = QStringLiteral("/shd/WQZ/WS/share/Tarn/BDL-overview");

    const QTemporaryDir first;
    const QTemporaryDir second;
    QVERIFY(first.isValid() && second.isValid());

    qputenv("HOME", QFile::encodeName(first.path()));
    QCOMPARE(localBdlDir(), first.path() + QStringLiteral("/BDL2"));
    QCOMPARE(serverBdlDir(), first.path() + QStringLiteral("/BDL2-Uploads"));
    QCOMPARE(bdlOverviewLocation(), overview);

    // A trailing separator in HOME is not doubled.
    qputenv("HOME", QFile::encodeName(second.path() + QLatin1Char('/')));
    // The second home shows up at once, so the first result can't have been kept from the earlier
    // calls.
    QCOMPARE(localBdlDir(), second.path() + QStringLiteral("/BDL2"));
    QCOMPARE(serverBdlDir(), second.path() + QStringLiteral("/BDL2-Uploads"));
    QCOMPARE(bdlOverviewLocation(), overview);

    // Nothing is created in either home.
    QCOMPARE(entriesOf(first.path()), QStringList());
    QCOMPARE(entriesOf(second.path()), QStringList());
}


void tst_Tools::linkFollowedOnlyWhereTrusted_data()
{
    // When true, the link is a directory in the middle of the path; when false, it is the last
    // component itself.
    QTest::addColumn<bool>("linkedDirectory");
    QTest::addColumn<uint>("dirMode");
    QTest::addColumn<uint>("linkOwner");
    QTest::addColumn<bool>("followed");

    // The directory belongs to member B throughout; root runs the test.
    for (const bool linkedDirectory : {false, true}) {
        const char* const what = linkedDirectory ? "a linked directory" : "a linked file";
        QTest::addRow("%s: own link, group-writable directory", what) << linkedDirectory << 02775u << 0u << true;
        QTest::addRow("%s: own link, directory only its owner writes", what)
            << linkedDirectory << 0755u << 0u << true;
        // The directory's owner is just another member: it decides what its
        // directory holds, also one only it may write.
        QTest::addRow("%s: the directory owner's link, group-writable directory", what)
            << linkedDirectory << 02775u << uint(memberB) << false;
        QTest::addRow("%s: the directory owner's link, directory only its owner writes", what)
            << linkedDirectory << 0755u << uint(memberB) << false;
        QTest::addRow("%s: another member's link, group-writable directory", what)
            << linkedDirectory << 02775u << uint(memberA) << false;
        QTest::addRow("%s: another user's link, sticky world-writable directory", what)
            << linkedDirectory << 01777u << uint(memberA) << false;
        QTest::addRow("%s: another user's link, directory only its owner writes", what)
            << linkedDirectory << 0755u << uint(memberA) << false;
    }
}

// Only the caller's and root's links are followed, for reads and saves
// alike; the file or directory a refused link points to is never touched.
void tst_Tools::linkFollowedOnlyWhereTrusted()
{
    QFETCH(bool, linkedDirectory);
    QFETCH(uint, dirMode);
    QFETCH(uint, linkOwner);
    QFETCH(bool, followed);
    if (::geteuid() != 0)
        QSKIP("links of other users need root to make");

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString shared = dir.filePath(QStringLiteral("shared"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(shared) && QDir().mkpath(outside));
    const QString outsideFile = outside + QStringLiteral("/index.js");
    QVERIFY(writeFile(outsideFile, "{}"));
    QVERIFY(::chown(QFile::encodeName(shared).constData(), memberB, sharedGroup) == 0);
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), mode_t(dirMode)) == 0);

    // The name of the link depends on its role: "sub" stands for a directory and needs index.js
    // after it, while "index.js" is itself the path to open.
    const QString link = shared + (linkedDirectory ? QStringLiteral("/sub") : QStringLiteral("/index.js"));
    QVERIFY(QFile::link(linkedDirectory ? outside : outsideFile, link));
    // lchown() changes the link's own owner. chown() would follow it and change the target, and
    // the link would stay root's.
    QVERIFY(::lchown(QFile::encodeName(link).constData(), linkOwner, sharedGroup) == 0);
    const QString path = linkedDirectory ? link + QStringLiteral("/index.js") : link;

    // The refusal names the link and not the path asked for, which differ for a linked directory,
    // along with the owner's number and where the link leads.
    const QString refusal = QStringLiteral("'%1' is a link owned by user %2, not by you or root; not followed (give "
                                           "the path it leads to, '%3', where you trust it)")
                                .arg(link, QString::number(linkOwner), linkedDirectory ? outside : outsideFile);
    QByteArray read;
    QCOMPARE(thrown([&] { read = BindleManager::readFile(path, true); }).message,
        followed ? QString() : QStringLiteral("Unable to read file at %1: %2").arg(path, refusal));
    QCOMPARE(read, followed ? QByteArray("{}") : QByteArray());
    QCOMPARE(thrown([&] { BindleManager::writeSaveFile(path, "new"); }).message,
        followed ? QString() : QStringLiteral("Failed to create temporary save file '%1': %2").arg(path, refusal));
    // A followed save replaces the file that the link leads to, and a refused one leaves its
    // former content.
    QCOMPARE(contentOf(outsideFile), followed ? QByteArray("new") : QByteArray("{}"));
    QCOMPARE(entriesOf(outside), QStringList{QStringLiteral("index.js")});
    // Even a successful save must keep the link and not put a regular file in its place.
    QVERIFY(QFileInfo(link).isSymLink());
}

// The owning group gets no access through the mode that the ACL's mask
// shows, and the named user keeps theirs.
void tst_Tools::replacedFileKeepsAcl()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("index.js"));
    QVERIFY(writeFile(path, "old"));
    const QByteArray name = QFile::encodeName(path);
    // With a mask the file mode shows rw- in the group's place, though the group's entry grants
    // nothing. A save that copied only the mode would turn that into real access for the group and
    // lose the named user.
    const QByteArray text
        = "user::rw-\nuser:" + QByteArray::number(memberB) + ":rw-\ngroup::---\nmask::rw-\nother::---\n";
    acl_t acl = acl_from_text(text.constData());
    QVERIFY(acl);
    const int set = acl_set_file(name.constData(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (set != 0)
        QSKIP(qPrintable(QStringLiteral("no ACLs here: %1").arg(qt_error_string(errno))));

    BindleManager::writeSaveFile(path, "new");
    QCOMPARE(contentOf(path), QByteArray("new"));
    acl_t kept = acl_get_file(name.constData(), ACL_TYPE_ACCESS);
    QVERIFY(kept);
    // Numeric ids make the text independent of whether an account exists for the number, so it can
    // be compared with the text set above.
    char* keptText = acl_to_any_text(kept, nullptr, '\n', TEXT_NUMERIC_IDS);
    const QByteArray keptAcl(keptText);
    // The text was allocated by libacl and goes back through acl_free(), like the ACL itself.
    acl_free(keptText);
    acl_free(kept);
    // The separator stands only between entries, so the last newline has to be added before
    // comparing.
    QCOMPARE(keptAcl + '\n', text);
}

namespace {

// The access ACL of a file, one entry a line, ids as numbers.
QByteArray accessAclOf(const QByteArray& name)
{
    // An error becomes part of the returned text. The Qt Test macros return without a value and
    // can't be used in this function, and such a text equals no real ACL in the comparison.
    acl_t acl = acl_get_file(name.constData(), ACL_TYPE_ACCESS);
    if (!acl)
        return "<no ACL: " + qt_error_string(errno).toUtf8() + '>';
    char* text = acl_to_any_text(acl, nullptr, '\n', TEXT_NUMERIC_IDS);
    const QByteArray result(text);
    acl_free(text);
    acl_free(acl);
    return result;
}

} // namespace

void tst_Tools::replacedFileGetsNoDefaultAcl_data()
{
    QTest::addColumn<uint>("dirMode");
    // The access ACL set on the file to be replaced; when empty, the file has no more than its
    // mode bits.
    QTest::addColumn<QByteArray>("replacedAcl");
    // Only the owner writes the directory, and the file is made in it; the
    // group writes it too, and the file is made in a private directory.
    for (const uint dirMode : {0700u, 02770u}) {
        QTest::addRow("no more than the mode, directory %04o", dirMode) << dirMode << QByteArray();
        QTest::addRow("a named user, directory %04o", dirMode)
            << dirMode
            << "user::rw-\nuser:" + QByteArray::number(memberB) + ":r--\ngroup::r--\nmask::r--\nother::---";
    }
}

// A default ACL on the directory gives every new file its entries; a file
// that replaces another has the replaced file's access ACL and nothing of
// the default: no named user who could not read or write the old file.
void tst_Tools::replacedFileGetsNoDefaultAcl()
{
    QFETCH(uint, dirMode);
    QFETCH(QByteArray, replacedAcl);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString scripts = dir.filePath(QStringLiteral("scripts"));
    QVERIFY(QDir().mkpath(scripts));
    const QByteArray scriptsName = QFile::encodeName(scripts);
    QVERIFY(::chmod(scriptsName.constData(), mode_t(dirMode)) == 0);
    const QString path = scripts + QStringLiteral("/scripts.js");
    const QByteArray name = QFile::encodeName(path);
    QVERIFY(writeFile(path, "old"));
    QVERIFY(::chmod(name.constData(), 0640) == 0);
    if (!replacedAcl.isEmpty()) {
        acl_t acl = acl_from_text(replacedAcl.constData());
        QVERIFY(acl);
        const int set = acl_set_file(name.constData(), ACL_TYPE_ACCESS, acl);
        acl_free(acl);
        if (set != 0)
            QSKIP(qPrintable(QStringLiteral("no ACLs here: %1").arg(qt_error_string(errno))));
    }
    // Taken before the directory gets its default ACL. The old file was also made before that, so
    // nothing of the default is in it.
    const QByteArray before = accessAclOf(name);
    // The default names member A, who appears in neither kind of replaced file, so an entry for
    // that id can only come from here.
    const QByteArray defaultText = "user::rwx\nuser:" + QByteArray::number(memberA)
        + ":rw-\ngroup::rwx\nmask::rwx\nother::---";
    acl_t defaultAcl = acl_from_text(defaultText.constData());
    QVERIFY(defaultAcl);
    const int set = acl_set_file(scriptsName.constData(), ACL_TYPE_DEFAULT, defaultAcl);
    acl_free(defaultAcl);
    if (set != 0)
        QSKIP(qPrintable(QStringLiteral("no default ACLs here: %1").arg(qt_error_string(errno))));

    BindleManager::writeSaveFile(path, "new");
    QCOMPARE(contentOf(path), QByteArray("new"));
    QCOMPARE(accessAclOf(name), before);
    QCOMPARE(entriesOf(scripts), QStringList{QStringLiteral("scripts.js")});
    // A new file, replacing nothing, has what the system gives it.
    const QString fresh = scripts + QStringLiteral("/new.js");
    // This shows that the default ACL does take effect in this directory; without it the
    // comparison above could pass for lack of one.
    BindleManager::writeSaveFile(fresh, "fresh");
    // Only member A's entry is looked for, since the mask and the other entries also depend on the
    // mode the file is created with.
    QVERIFY(accessAclOf(QFile::encodeName(fresh)).contains(":" + QByteArray::number(memberA) + ":rw-"));
}

void tst_Tools::setIdBitsStayOnlyWithOwner_data()
{
    QTest::addColumn<bool>("asRoot");
    QTest::addColumn<uint>("mode");
    QTest::addColumn<uint>("expectedMode");
    // Root keeps owner and group, and with them the bits.
    QTest::newRow("root") << true << 06755u << 06755u;
    // Another user cannot give the new file the old owner: no bits, which
    // would otherwise run the saver's file with the saver's rights.
    QTest::newRow("another user") << false << 06777u << 0777u;
}

void tst_Tools::setIdBitsStayOnlyWithOwner()
{
    QFETCH(bool, asRoot);
    QFETCH(uint, mode);
    QFETCH(uint, expectedMode);
    if (::geteuid() != 0)
        QSKIP("files of other users need root to make");

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The other user needs write access to the directory to replace a file there. Without the
    // sticky bit, that is enough even for a file owned by someone else.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
    const QString path = dir.filePath(QStringLiteral("index.js"));
    QVERIFY(writeFile(path, "old"));
    const QByteArray name = QFile::encodeName(path);
    QVERIFY(::chown(name.constData(), memberA, sharedGroup) == 0);
    // The mode must be set after the owner: changing the owner of an executable file clears its
    // set-user-ID and set-group-ID bits.
    QVERIFY(::chmod(name.constData(), mode_t(mode)) == 0);

    // Hides the helper function save() within this test. Both rows run the same call and differ
    // only in the user who makes it.
    const auto save = [&] {
        BindleManager::writeSaveFile(path, "new");
        return std::string("<saved>");
    };
    const QString report = asRoot ? inChild(save) : inUnprivilegedChild(save);
    if (report == QLatin1String(couldNotChangeUser))
        QSKIP("root cannot switch to an unprivileged user here");
    QCOMPARE(report, QStringLiteral("<saved>"));
    struct stat status;
    QVERIFY(::stat(name.constData(), &status) == 0);
    // Masks off the file type and keeps the permission bits together with the set-ID and sticky
    // bits.
    QCOMPARE(uint(status.st_mode & 07777), expectedMode);
    // The owner explains the bits: root hands the new file back to member A, while the other
    // user's file stays their own and has lost them.
    QCOMPARE(status.st_uid, asRoot ? memberA : unprivilegedId);
    QCOMPARE(contentOf(path), QByteArray("new"));
}

// A bindle may lie deeper than any path the kernel takes in one piece.
void tst_Tools::pathLongerThanPathMax()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A single name may have 255 bytes on common file systems, so only the number of levels makes
    // the path too long.
    const QByteArray component(250, 'd');
    QString path = dir.path();
    int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // With a PATH_MAX of 4096 this is 4096 / 250 + 2 = 18 levels, and 18 * 251 = 4518 characters
    // with the separators, beyond the limit even without the temporary directory's own path.
    const int levels = PATH_MAX / component.size() + 2;
    for (int level = 0; level < levels; ++level) {
        // Each level is made relative to the descriptor of the one above, because a call with the
        // full path would fail once it passes the limit.
        QVERIFY(::mkdirat(fd, component.constData(), 0755) == 0);
        const int next = ::openat(fd, component.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        QVERIFY(next >= 0);
        fd = next;
        path += QLatin1Char('/') + QString::fromLatin1(component);
    }
    ::close(fd);
    // QTemporaryDir cannot remove what it cannot name; this goes from the top, by descriptors.
    const auto removeTree = qScopeGuard([&] {
        // Goes down by descriptor until no child is left and removes on the way back, as a
        // directory must be empty before it can go. file.js is at the deepest level only;
        // elsewhere the failed removal is ignored. It is a std::function so that the lambda can
        // call itself.
        std::function<void(int)> clear = [&](int parent) {
            const int child = ::openat(parent, component.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (child < 0)
                return;
            clear(child);
            ::unlinkat(child, "file.js", 0);
            ::close(child);
            ::unlinkat(parent, component.constData(), AT_REMOVEDIR);
        };
        // The guard runs before dir's destructor, which then finds an empty directory that it can
        // remove.
        const int top = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        clear(top);
        ::close(top);
    });
    // Confirms that the path really is too long for one system call, or the saves below would
    // prove nothing.
    QVERIFY(QFile::encodeName(path).size() > PATH_MAX);

    const QString file = path + QStringLiteral("/file.js");
    QCOMPARE(thrown([&] { BindleManager::writeSaveFile(file, "first"); }), Thrown());
    // The first save makes the file and this one replaces it, so both ways are tried at this
    // depth. A default Thrown means that no exception came.
    QCOMPARE(thrown([&] { BindleManager::writeSaveFile(file, "second"); }), Thrown());
    QCOMPARE(BindleManager::readFile(file, true), QByteArray("second"));
}

// A process's root in the proc file system is a link whose text ("/") is
// not where it leads in another mount namespace; the kernel follows it.
void tst_Tools::procLinksLeadWhereTheKernelSays()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // filePath() gives an absolute path, so it can be appended directly to the link that leads to
    // the process's root.
    const QString path = QStringLiteral("/proc/self/root") + dir.filePath(QStringLiteral("index.js"));
    QCOMPARE(thrown([&] { BindleManager::writeSaveFile(path, "through proc"); }), Thrown());
    // Read back through the ordinary path, which shows that the save reached that same file.
    QCOMPARE(contentOf(dir.filePath(QStringLiteral("index.js"))), QByteArray("through proc"));
    QCOMPARE(BindleManager::readFile(path, true), QByteArray("through proc"));
}

namespace {

// Owns one descriptor; -1 owns nothing.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    // The source is left with -1, so that its destructor closes nothing. As moves are declared,
    // the compiler provides no copies, and two objects can't own one descriptor.
    Descriptor(Descriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    // The former descriptor goes to other and is closed by other's destructor. Assigning a
    // temporary, as in m_read = Descriptor(), therefore closes the old one at the end of that
    // statement.
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int get() const { return m_fd; }

private:
    int m_fd;
};

// What a test names by its descriptor: a pipe another thread fills, a
// regular file or a directory.
enum class OpenKind {
    Pipe,
    // The flag is set for both ends, so the writer too can be told to try again when the pipe is
    // full.
    NonBlockingPipe,
    // A file that is opened and then removed: only the descriptor still leads to it.
    FileWithoutName,
    Directory,
};

// One open file of this process, and the thread that writes into a pipe
// (more than a pipe holds, so that a reader must read along) and closes it.
class OpenInput
{
public:
    // A constructor step that fails leaves the descriptor at -1 and throws nothing; the test
    // checks fd() before it goes on.
    OpenInput(OpenKind kind, const QString& dir, const QByteArray& content)
    {
        if (kind == OpenKind::Directory) {
            m_read = Descriptor(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            return;
        }
        if (kind == OpenKind::FileWithoutName) {
            const QString path = dir + QStringLiteral("/input.json");
            if (!writeFile(path, content))
                return;
            m_read = Descriptor(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
            // Where the descriptor's offset stands is no concern of a reader by name.
            char first;
            // Moves the descriptor's offset to 1, so a reader that simply continued from there
            // would miss the first byte. The content must have at least one byte for this. If the
            // read or the removal fails, the descriptor is dropped so that the test notices.
            if (::read(m_read.get(), &first, 1) != 1 || !QFile::remove(path))
                m_read = Descriptor();
            return;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | (kind == OpenKind::NonBlockingPipe ? O_NONBLOCK : 0)) != 0)
            return;
        m_read = Descriptor(ends[0]);
        // The write end belongs to the thread's function object and is closed with it once the
        // thread is done, which gives the reader its end of file. The content is copied, so the
        // thread doesn't depend on the caller's array.
        m_writer = std::thread([write = Descriptor(ends[1]), content] {
            // A pipe without readers fails the write, and ends no test.
            sigset_t pipeSignal;
            // The signal is blocked in this thread only. A write into a pipe without readers then
            // fails with EPIPE, and the loop below ends.
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            // A reader of a non-blocking pipe finds it empty at first.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // One write may take only part of the rest, so done advances by what was accepted.
            // With empty content the loop doesn't run and the pipe is closed with nothing in it.
            for (qsizetype done = 0; done < content.size();) {
                const ssize_t n = ::write(write.get(), content.constData() + done, size_t(content.size() - done));
                // EAGAIN from a full non-blocking pipe and EINTR from a signal are tried again
                // after a short sleep; other errors end the thread.
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return;
                if (n > 0)
                    done += n;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~OpenInput()
    {
        // A reader that stopped early leaves the writer a pipe without readers.
        m_read = Descriptor();
        // Joining comes after the read end is closed. In the other order a writer blocked on a
        // full pipe would not return, and the join would wait for it. The file and directory kinds
        // start no thread.
        if (m_writer.joinable())
            m_writer.join();
    }
    OpenInput(const OpenInput&) = delete;
    OpenInput& operator=(const OpenInput&) = delete;

    int fd() const { return m_read.get(); }

private:
    Descriptor m_read;
    std::thread m_writer;
};

} // namespace

// Needed for the kind column of the table below, and placed outside the unnamed namespace for the
// same reason as the one for Location.
Q_DECLARE_METATYPE(OpenKind)

void tst_Tools::inputNamedByOwnDescriptor_data()
{
    QTest::addColumn<OpenKind>("kind");
    // Here %1 stands for the descriptor's number, which is known only once the input is open; in
    // the error column it stands for the finished path.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error");

    // The table is filled in the process that runs the test, so this number names the same
    // descriptors as "self" does.
    const QString pid = QString::number(::getpid());
    const QString directory = QStringLiteral("Unable to read file at %1: file to open is a directory");
    QTest::newRow("pipe, /proc/self/fd") << OpenKind::Pipe << QStringLiteral("/proc/self/fd/%1") << QString();
    QTest::newRow("pipe, /dev/fd") << OpenKind::Pipe << QStringLiteral("/dev/fd/%1") << QString();
    QTest::newRow("pipe, /proc/<pid>/fd")
        << OpenKind::Pipe << QStringLiteral("/proc/") + pid + QStringLiteral("/fd/%1") << QString();
    QTest::newRow("pipe, /proc/thread-self/fd")
        << OpenKind::Pipe << QStringLiteral("/proc/thread-self/fd/%1") << QString();
    QTest::newRow("non-blocking pipe, empty at first")
        << OpenKind::NonBlockingPipe << QStringLiteral("/dev/fd/%1") << QString();
    QTest::newRow("regular file whose name is gone")
        << OpenKind::FileWithoutName << QStringLiteral("/dev/fd/%1") << QString();
    QTest::newRow("directory") << OpenKind::Directory << QStringLiteral("/dev/fd/%1") << directory;
}

// A name of one of this process's open descriptors reads that open file for
// an input a user names, and is no path for a bindle's own reads: these are
// the kernel's links, whose text ("pipe:[123]") leads nowhere.
void tst_Tools::inputNamedByOwnDescriptor()
{
    QFETCH(OpenKind, kind);
    QFETCH(QString, name);
    QFETCH(QString, error);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // 200 KiB is more than the 64 KiB that a Linux pipe holds by default, so one read can't
    // deliver it and the reader has to go on until end of file.
    const QByteArray content = pattern(200 * 1024);
    QByteArray got;
    QString path;
    {
        // The inner scope ends this input before the second one is made, which joins its writer
        // and frees its descriptor.
        const OpenInput input(kind, dir.path(), content);
        QVERIFY(input.fd() >= 0);
        path = name.arg(input.fd());
        QCOMPARE(thrown([&] { got = BindleManager::readInputFile(path); }).message, withPath(error, path));
    }
    QCOMPARE(got, error.isEmpty() ? content : QByteArray());
    // The remaining check is about pipes, whose link text is no path; one blocking kind is enough
    // for it.
    if (kind != OpenKind::Pipe)
        return;
    const OpenInput input(kind, dir.path(), QByteArray());
    path = name.arg(input.fd());
    // The ordinary read takes the link's text as a path and finds nothing there. The pipe is open
    // all the while, so the failure can't come from a closed descriptor.
    QCOMPARE(thrown([&] { BindleManager::readFile(path, true); }).message,
        QStringLiteral("Unable to read file at %1: No such file or directory").arg(path));
}

// A host tells a failed read from a failed save by the type, and every
// handler for std::runtime_error still catches both.
void tst_Tools::failuresHaveTheirOwnTypes()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString missing = dir.filePath(QStringLiteral("missing/index.js"));
    const QString target = dir.filePath(QStringLiteral("index.js"));
    QVERIFY(writeFile(target, "old"));

    QVERIFY_THROWS_EXCEPTION(FileReadError, BindleManager::readFile(missing, true));
    // A directory is refused with the same type as a missing file, although the reasons differ.
    QVERIFY_THROWS_EXCEPTION(FileReadError, BindleManager::readFile(dir.path(), true));
    QVERIFY_THROWS_EXCEPTION(FileSaveError, BindleManager::writeSaveFile(missing, "new"));
    // Nothing throws until the closing brace, where the SaveFile's destructor tries to commit the
    // cancelled file.
    QVERIFY_THROWS_EXCEPTION(FileSaveError, {
        SaveFile file = openSaveFile(target);
        file->cancelWriting();
    });
    // Checked while compiling: if a type lost this base, handlers for std::runtime_error would no
    // longer catch it.
    static_assert(std::is_base_of_v<std::runtime_error, FileReadError>);
    static_assert(std::is_base_of_v<std::runtime_error, FileSaveError>);
    QCOMPARE(contentOf(target), QByteArray("old"));
}

// Sets up a QCoreApplication without any GUI and runs the slots of the class. The moc output is
// included after it because the Q_OBJECT class is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_Tools)
#include "tst_tools.moc"
