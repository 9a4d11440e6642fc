// A save that cannot be written whole fails, keeps the previous "scripts.js"
// and leaves no temporary file, on the whole road: the library's
// ScriptsJsParser::save() (in the helper process) and `bdl2 add`. Each fault
// is set up in the child process (a file-size limit, another user) or around
// it (a full tmpfs, a read-only bind mount) in a mount namespace of the test's own.
#include "faulttools.h"
#include "indexfixture.h"
#include "privileges.h"
#include <scripts_js_lock.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cerrno>
#include <cstring>
#include <optional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Bdl2Test;

namespace {

// The first and second faults let the temporary file be opened and fail once data has to reach the
// disk; the other two already refuse the open. The data table pairs them with "commit" and "open"
// accordingly.
enum class Fault { FileSizeLimit, FullDisk, ReadOnlyMount, UnprivilegedUser };

} // namespace

class tst_WriteFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void failedSaveKeepsIndex_data();
    void failedSaveKeepsIndex();
    void withoutProcTheCauseIsNamed_data();
    void withoutProcTheCauseIsNamed();
    void outOfDescriptorsTheCauseIsNamed_data();
    void outOfDescriptorsTheCauseIsNamed();

private:
    // Empty when initTestCase() obtained a private mount namespace, otherwise the reason it could
    // not. Rows that mount something skip with this text; the file-size and user rows run
    // regardless.
    QString m_mountRefused;
};

// A refusal is recorded instead of failing the test, because half of the faults need no mount. The
// order matters: unshare() copies the mount table with its propagation settings, so the recursive
// MS_PRIVATE that follows is what stops later mounts from spreading back to the original
// namespace.
void tst_WriteFaults::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
    // Mounts made from here on are seen by this process and its children only
    // and vanish with them, even if the test dies before unmounting.
    if (::unshare(CLONE_NEWNS) != 0)
        m_mountRefused = QStringLiteral("no mount namespace: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        m_mountRefused
            = QStringLiteral("mounts cannot be made private: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
}

void tst_WriteFaults::failedSaveKeepsIndex_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("throughCli");
    QTest::addColumn<int>("records");
    // The stage at which a direct library save is expected to break, "commit" or "open". It
    // selects the expected sentence in the test; the lock failures of bdl2 replace that sentence
    // there.
    QTest::addColumn<QString>("failure");

    const struct
    {
        Fault fault;
        const char* name;
        const char* failure;
    } faults[] = {
        {Fault::FileSizeLimit, "file-size limit", "commit"},
        {Fault::FullDisk, "full tmpfs", "commit"},
        {Fault::ReadOnlyMount, "read-only bind mount", "open"},
        {Fault::UnprivilegedUser, "unprivileged user", "open"},
    };
    // About 750 bytes and 37 KiB: below and above QFileDevice's 16 KiB write buffer.
    for (const int records : {3, 150}) {
        // Four faults, two roads and two sizes give 16 rows. With 3 records all output fits into
        // the write buffer and meets the fault when flushed, while with 150 records part of it is
        // written earlier; both must end in the same message.
        for (const auto& f : faults) {
            for (const bool throughCli : {false, true}) {
                QTest::addRow("%s, %s, %d records", f.name, throughCli ? "bdl2 add" : "ScriptsJsParser::save", records)
                    << f.fault << throughCli << records << QString::fromLatin1(f.failure);
            }
        }
    }
}

void tst_WriteFaults::failedSaveKeepsIndex()
{
    QFETCH(Fault, fault);
    QFETCH(bool, throughCli);
    QFETCH(int, records);
    QFETCH(QString, failure);

    const QString cli = QStringLiteral(BDL2_CLI);
    if (throughCli && (cli.isEmpty() || !QFileInfo(cli).isExecutable()))
        QSKIP("the bdl2 tool is not built");
    if ((fault == Fault::FullDisk || fault == Fault::ReadOnlyMount) && !m_mountRefused.isEmpty())
        QSKIP(qPrintable(m_mountRefused));
    if (fault == Fault::UnprivilegedUser && ::geteuid() != 0)
        QSKIP("changing to an unprivileged user needs root");

    // Declared before the mount and so destroyed after it: anything the Mount destructor undoes is
    // undone before the directory tree is deleted.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Other users must reach the bindle, only not write into it.
    QVERIFY(QFile::setPermissions(dir.path(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
            | QFileDevice::ExeOther | QFileDevice::ReadGroup | QFileDevice::ExeGroup));
    const QString root = dir.filePath(QStringLiteral("bindle"));
    QVERIFY(QDir().mkpath(root));

    Mount mount;
    if (fault == Fault::FullDisk) {
        // The tmpfs has to be in place before the index is saved, since mounting over root hides
        // whatever was there. 64 KiB holds the larger index of about 37 KiB once, but not a second
        // copy beside it.
        const QString refused = mount.tmpfs(root, "size=64k,mode=0755");
        if (!refused.isEmpty())
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs: %1").arg(refused)));
    }
    const QString scriptsDir = BindleManager::scriptsLocation(root);
    const QString target = BindleManager::scriptsJsLocation(root);
    QVERIFY(QDir().mkpath(scriptsDir));
    Bdl2Test::saveSampleIndex(root, records, 0);
    // Taken before the fault is set up, as the reference for the final comparison and the base for
    // the file-size limit.
    const QByteArray previous = contentOf(target);
    // Guards the choice of record counts: 3 records must stay within 16384 bytes and 150 must
    // exceed them, or the two sizes would no longer exercise both buffer cases.
    QCOMPARE(previous.size() > 16 * 1024, records > 100);

    if (fault == Fault::FullDisk) {
        // The filler lies in root and not in the scripts directory, because the listing at the end
        // accepts "scripts.js" alone. Unbuffered writes make a full disk show at once.
        QFile filler(root + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        // Ends at the first write that does not take the whole block, be it a short count or -1.
        while (filler.write(block) == block.size()) { }
    } else if (fault == Fault::UnprivilegedUser) {
        // The target itself stays writable for the child: only its directory refuses.
        QVERIFY(::chown(QFile::encodeName(target).constData(), unprivilegedId, unprivilegedId) == 0);
    } else if (fault == Fault::ReadOnlyMount) {
        // Comes after the index was saved, as nothing can be created in the directory through this
        // mount afterwards.
        const QString refused = mount.readOnlyBind(scriptsDir);
        if (!refused.isEmpty())
            QSKIP(qPrintable(QStringLiteral("cannot make a read-only bind mount: %1").arg(refused)));
    }

    const QString program = throughCli ? cli : QStringLiteral(SAVEHELPER);
    // Both roads ask for content that differs from the saved index, so a write that got through
    // would show up in the comparison with the previous bytes.
    const QStringList arguments = throughCli
        ? QStringList{QStringLiteral("--root"), root, QStringLiteral("add"), QStringLiteral("--exercise-id"),
            QStringLiteral("99"), QStringLiteral("--exercise-name"), QStringLiteral("Added"),
            QStringLiteral("--script-id"), QStringLiteral("1"), QStringLiteral("--script-name"),
            QStringLiteral("Added script"), QStringLiteral("--created-at"), QStringLiteral("now")}
        : QStringList{QStringLiteral("index"), root, QString::number(records + 1), QStringLiteral("1")};
    // Declared before the child so that it is destroyed after it: what it prepared for the program
    // outlives the process using it.
    std::optional<UnprivilegedPrograms> unprivileged;
    QProcess child;
    if (fault == Fault::UnprivilegedUser) {
        unprivileged.emplace(QStringList{program});
        if (!unprivileged->failure().isEmpty())
            QSKIP(qPrintable(unprivileged->failure()));
        unprivileged->start(child, program, arguments);
    } else {
        // Half the old size cannot hold an index of similar length. About 750 bytes give a limit
        // near 375; 37 KiB give about 18.5 KiB, which is above one 16 KiB buffer, so the larger
        // save can fail after some data was already written.
        const rlim_t sizeLimit = rlim_t(previous.size() / 2);
        // Runs in the child between fork and exec, and the limit survives the exec. Values are
        // captured by copy, and _exit() leaves without running the exit handlers inherited from
        // the test. Status 125 marks a failed setup, apart from the status 1 expected of the
        // program.
        child.setChildProcessModifier([fault, sizeLimit] {
            if (fault == Fault::FileSizeLimit && !limitFileSize(sizeLimit, sizeLimit))
                ::_exit(125);
        });
        child.start(program, arguments);
    }
    const QString unfinished = waitForExit(child, Timeouts::longCommand());
    QVERIFY2(unfinished.isEmpty(), qPrintable(unfinished));
    // Trimmed so that the trailing newline does not defeat the endsWith() check on the cause.
    const QString errorOutput = QString::fromLocal8Bit(child.readAllStandardError()).trimmed();
    QVERIFY2(child.exitCode() != 125, "the fault could not be set up in the child");
    QCOMPARE(child.exitCode(), 1);

    const QString expected = failure == QLatin1String("commit")
        ? QStringLiteral("Commit on temporary save file '%1' failed: ").arg(target)
        : QStringLiteral("Failed to create temporary save file '%1': ").arg(target);
    // Qt refuses a target it could not write in place before it tries the directory.
    const QString reason = fault == Fault::FileSizeLimit ? QStringLiteral("File too large")
        : fault == Fault::FullDisk                       ? QStringLiteral("No space left on device")
        : fault == Fault::ReadOnlyMount ? QStringLiteral("Existing file %1 is not writable").arg(target)
                                        : QStringLiteral("Permission denied");
    // bdl2 starts the library's sentences in lower case, as its own.
    QString message = throughCli ? QStringLiteral("bdl2: ") + expected.at(0).toLower() + expected.mid(1) : expected;
    QString because = reason;
    // bdl2 writes under the writer lock: where no file can be made beside the
    // index, taking the lock fails before the save is tried.
    if (throughCli && fault != Fault::FileSizeLimit) {
        // Replaces the save message for three of the four faults. The file-size limit is the
        // exception: creating the lock file still works under it, so bdl2 gets as far as the save
        // and reports the commit.
        message
            = QStringLiteral("bdl2: unable to create lock file '%1': ").arg(BindleManager::scriptsJsLockLocation(root));
        // Creating the lock meets the mount directly and yields the system's own text, whereas the
        // save stops earlier at Qt's check of the existing target.
        because = fault == Fault::ReadOnlyMount ? QStringLiteral("Read-only file system") : reason;
    }
    // Start and end are checked separately: the start names the failed step and its path, the end
    // names the cause.
    QVERIFY2(errorOutput.startsWith(message), qPrintable(errorOutput));
    QVERIFY2(errorOutput.endsWith(because), qPrintable(errorOutput));

    QCOMPARE(contentOf(target), previous);
    // Hidden and system entries are listed too, so a leftover under a dot name is found. A lock
    // file left beside the index would fail this as well.
    QCOMPARE(QDir(scriptsDir).entryList(QDir::Files | QDir::Hidden | QDir::System),
        QStringList{QStringLiteral("scripts.js")});
}

namespace {

// A bindle with one record, 7.1, and its topics file with one topic.
QString makeBindle(const QTemporaryDir& dir)
{
    // Returns an empty string when a command fails or the topics file cannot be opened, which
    // callers must check. A failed mkpath() needs no check of its own, as the open below then
    // fails.
    const QString root = dir.filePath(QStringLiteral("bindle"));
    const QString cli = QStringLiteral(BDL2_CLI);
    const auto run = [&](const QStringList& arguments) {
        return runToEnd(cli, QStringList{QStringLiteral("--root"), root} + arguments).succeeded();
    };
    if (!run({QStringLiteral("init")})
        || !run({QStringLiteral("add"), QStringLiteral("--exercise-id"), QStringLiteral("7"),
            QStringLiteral("--exercise-name"), QStringLiteral("E"), QStringLiteral("--script-id"), QStringLiteral("1"),
            QStringLiteral("--script-name"), QStringLiteral("S")}))
        return QString();
    const QString topicsJs = BindleManager::topicsJsLocation(root, QStringLiteral("7.1"));
    QDir().mkpath(QFileInfo(topicsJs).absolutePath());
    QFile topics(topicsJs);
    if (!topics.open(QIODevice::WriteOnly))
        return QString();
    topics.write("globalThis.topicsJs = \n[{\"id\": 1, \"channel\": 1, \"type\": 1, \"start\": 0, \"duration\": "
                 "1, \"filter\": null, \"filename\": \"a.txt\", \"description\": \"d\"}]\n;");
    return root;
}

// Turns a data row's name into arguments for bdl2. A name without a case of its own is passed on
// as the single argument, so "list" becomes {"list"}.
QStringList commandArguments(const QString& command)
{
    // makeBindle() already added 7.1, hence --replace. The exercise name goes from E to F, so
    // there is a real change to write.
    if (command == QLatin1String("add"))
        return {QStringLiteral("add"), QStringLiteral("--replace"), QStringLiteral("--exercise-id"),
            QStringLiteral("7"), QStringLiteral("--exercise-name"), QStringLiteral("F"), QStringLiteral("--script-id"),
            QStringLiteral("1"), QStringLiteral("--script-name"), QStringLiteral("S")};
    if (command == QLatin1String("topics set"))
        return {QStringLiteral("topics"), QStringLiteral("7.1"), QStringLiteral("set"), QStringLiteral("1"),
            QStringLiteral("--description"), QStringLiteral("e")};
    if (command == QLatin1String("topics"))
        return {QStringLiteral("topics"), QStringLiteral("7.1")};
    return {command};
}

} // namespace

void tst_WriteFaults::withoutProcTheCauseIsNamed_data()
{
    QTest::addColumn<QString>("command");
    // Two commands that read and two that write, since both kinds must name the missing /proc.
    for (const char* command : {"list", "add", "topics", "topics set"})
        QTest::newRow(command) << QString::fromLatin1(command);
}

// The library reaches open files through /proc/self/fd: without /proc every
// such path is missing, which must not read as a missing index.
void tst_WriteFaults::withoutProcTheCauseIsNamed()
{
    QFETCH(QString, command);
#ifdef __SANITIZE_ADDRESS__
    QSKIP("the sanitizers' runtime reads /proc itself, and reports its own faults without it");
#endif
    if (!QFileInfo(QStringLiteral(BDL2_CLI)).isExecutable())
        QSKIP("the bdl2 tool is not built");
    if (::geteuid() != 0)
        QSKIP("unmounting /proc in a mount namespace of its own needs root");
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("no unshare (util-linux) to make a mount namespace without /proc");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = makeBindle(dir);
    QVERIFY(!root.isEmpty());
    const QByteArray before = contentOf(BindleManager::scriptsJsLocation(root));

    // The private propagation keeps the unmount away from the test's own /proc, and -l detaches it
    // even while in use. The second check catches another /proc mounted beneath. The extra "sh"
    // fills $0, so "$@" starts at the tool, and exec makes the tool's exit status the one seen
    // here.
    const Finished finished = runToEnd(unshare,
        QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
            QStringLiteral("/bin/sh"), QStringLiteral("-c"),
            QStringLiteral("umount -l /proc || exit 125; test -e /proc/self/fd && exit 125; exec \"$@\""),
            QStringLiteral("sh"), QStringLiteral(BDL2_CLI), QStringLiteral("--root"), root}
            + commandArguments(command));
    QVERIFY2(finished.failure.isEmpty(), qPrintable(finished.failure));
    if (finished.exitCode == 125)
        QSKIP(qPrintable(QStringLiteral("/proc could not be unmounted: %1").arg(finished.errors())));
    QVERIFY2(finished.errors().contains(QLatin1String("/proc is not mounted; it is needed to ")),
        qPrintable(finished.errors()));
    QCOMPARE(finished.exitCode, 1);
    QCOMPARE(contentOf(BindleManager::scriptsJsLocation(root)), before);
}

void tst_WriteFaults::outOfDescriptorsTheCauseIsNamed_data()
{
    QTest::addColumn<QString>("command");
    for (const char* command : {"add", "topics set"})
        QTest::newRow(command) << QString::fromLatin1(command);
}

// Under every limit on open files, from one too small to start the tool to
// one that lets it finish, a failure says so: never that the file changed
// under the writer or is missing.
void tst_WriteFaults::outOfDescriptorsTheCauseIsNamed()
{
    QFETCH(QString, command);
#ifdef __SANITIZE_ADDRESS__
    QSKIP("the sanitizers' runtime opens files of its own for its checks, and fails them without descriptors");
#endif
    if (!QFileInfo(QStringLiteral(BDL2_CLI)).isExecutable())
        QSKIP("the bdl2 tool is not built");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = makeBindle(dir);
    QVERIFY(!root.isEmpty());
    // Without this, a range of limits too low for any run to finish would pass on failures alone.
    bool finishedOnce = false;
    for (rlim_t limit = 4; limit <= 40; ++limit) {
        QProcess child;
        child.setChildProcessModifier([limit] {
            // Soft and hard limit are set alike, so an ordinary process cannot raise its limit
            // again.
            const rlimit files{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
                ::_exit(125);
        });
        child.start(QStringLiteral(BDL2_CLI),
            QStringList{QStringLiteral("--wait"), QStringLiteral("1"), QStringLiteral("--root"), root}
                + commandArguments(command));
        const QString unfinished = waitForExit(child, Timeouts::command());
        QVERIFY2(unfinished.isEmpty(), qPrintable(unfinished));
        QVERIFY(child.exitCode() != 125);
        const QString errors = QString::fromLocal8Bit(child.readAllStandardError()).trimmed();
        // Carries the limit into the failure text, as the 37 runs share one data row.
        const QString report = QStringLiteral("limit %1: %2").arg(limit).arg(errors);
        // A success does not end the loop: higher limits are still tried, now on the changed
        // bindle. The add command can be repeated there because it replaces the record.
        if (child.exitCode() == 0) {
            finishedOnce = true;
            continue;
        }
        // Below the few descriptors the dynamic loader needs, the tool never starts.
        if (errors.contains(QLatin1String("error while loading shared libraries")))
            continue;
        // The true cause must be present and the two misleading ones absent; a message that names
        // both would still send the user the wrong way.
        QVERIFY2(errors.contains(QLatin1String("Too many open files")), qPrintable(report));
        QVERIFY2(!errors.contains(QLatin1String("changed during")), qPrintable(report));
        QVERIFY2(!errors.contains(QLatin1String("doesn't exist")), qPrintable(report));
    }
    QVERIFY(finishedOnce);
}

QTEST_GUILESS_MAIN(tst_WriteFaults)
#include "tst_writefaults.moc"
