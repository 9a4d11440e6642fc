// Files that are not what they seem, on the whole road: the library and the
// `bdl2` tool. A read that fails part way (EIO from a preloaded shim), FIFOs,
// sockets and devices where a package file should be, links whose ".." the
// kernel resolves differently from the text, files of other users and
// groups, and a sparse document larger than Qt's JSON parser takes. Each
// row requires an error instead of a hang or an empty index, the special
// file left alone, the new content on the file that was read, its owner,
// group and mode kept.
#include "faultshim.h"
#include "indexfixture.h"
#include "privileges.h"
#include "processes.h"

#include <scripts_js_update.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Bdl2Test;
using ObjectDocument = BindleManager::JsParser<TarnUtils::JsonObject, QJsonObject>;

namespace {

// How a row reaches the file: through the library in this process (or in
// the save helper) or through one command of the tool.
enum class Via { Library, List, Add, Topics };

// Special files that a package file may turn out to be.
enum class Special { Fifo, Socket, LinkToDevZero, LinkToDevNull, LinkToCharDevice, BlockDevice };

} // namespace

Q_DECLARE_METATYPE(Via)
Q_DECLARE_METATYPE(Special)
Q_DECLARE_METATYPE(Identity)

namespace {

const QString scriptId = QStringLiteral("1.1");

// A sample index that holds a record of scriptId, whose topics bdl2 reads
// only for a record of the index.
void saveIndexOfTheScript(const QString& root)
{
    QVector<BindleManager::ExportedScriptInformation> records = sampleRecords(3, 0);
    records.append(distinctRecord(1));
    BindleManager::ScriptsJsParser index(root, false);
    index.setExportedScriptInformations(records);
    index.save();
}

// The tool's arguments for one command on the bindle at root.
QStringList toolArguments(Via via, const QString& root)
{
    QStringList arguments{QStringLiteral("--root"), root};
    switch (via) {
    case Via::List:
        return arguments << QStringLiteral("list");
    case Via::Topics:
        return arguments << QStringLiteral("topics") << scriptId;
    case Via::Add:
    case Via::Library:
        break;
    }
    return arguments << QStringLiteral("add") << QStringLiteral("--exercise-id") << QStringLiteral("99")
                     << QStringLiteral("--exercise-name") << QStringLiteral("Added") << QStringLiteral("--script-id")
                     << QStringLiteral("1") << QStringLiteral("--script-name") << QStringLiteral("Added script")
                     << QStringLiteral("--created-at") << QStringLiteral("now");
}

// Runs program to its end, by default with the library's warnings off.
Finished run(
    const QString& program, const QStringList& arguments, const QProcessEnvironment& environment = quietEnvironment())
{
    return runToEnd(program, arguments, environment, Timeouts::longCommand());
}

// In a child: from now on, this process saves as `identity`, its new files
// open to read for everybody.
bool becomeSaver(const Identity& identity)
{
    ::umask(022);
    return become(identity);
}

// The number of records in the index at path, or -1 where it does not load.
qsizetype recordsAt(const QString& path)
{
    try {
        return ObjectDocument::read(QStringLiteral("scriptsJs"), path, true).size();
    } catch (const std::exception&) {
        return -1;
    }
}

// A record that no index of saveSampleIndex(root, 3, ...) holds.
BindleManager::ExportedScriptInformation addedRecord()
{
    return sampleRecords(4, 1).last();
}

// The kind and device of what path leads to, and whether path itself is a link.
QString describe(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat link;
    struct stat target;
    if (::lstat(name.constData(), &link) != 0)
        return QStringLiteral("<missing>");
    if (::stat(name.constData(), &target) != 0)
        return QStringLiteral("<dangling>");
    return QStringLiteral("%1 mode %2 device %3")
        .arg(S_ISLNK(link.st_mode) ? QStringLiteral("link to") : QStringLiteral("file"))
        .arg(target.st_mode, 0, 8)
        .arg(target.st_rdev);
}

} // namespace

class tst_SickFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void failedReadKeepsIndex_data();
    void failedReadKeepsIndex();
    void specialFileRefused_data();
    void specialFileRefused();
    void saveLandsWhereReadCame_data();
    void saveLandsWhereReadCame();
    void saveKeepsOwnership_data();
    void saveKeepsOwnership();
    void documentLargerThanParser_data();
    void documentLargerThanParser();

private:
    QString m_cli;
};

void tst_SickFiles::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
    m_cli = QStringLiteral(BDL2_CLI);
    if (!m_cli.isEmpty() && !QFileInfo(m_cli).isExecutable())
        m_cli.clear();
}

void tst_SickFiles::failedReadKeepsIndex_data()
{
    QTest::addColumn<Via>("via");
    QTest::addColumn<int>("goodBytes");
    for (const int goodBytes : {0, 4096}) {
        const char* when = goodBytes == 0 ? "at once" : "after 4 KiB";
        QTest::addRow("fails %s, ScriptsJsParser load and save", when) << Via::Library << goodBytes;
        QTest::addRow("fails %s, bdl2 list", when) << Via::List << goodBytes;
        QTest::addRow("fails %s, bdl2 add", when) << Via::Add << goodBytes;
    }
}

// The disk fails reading "scripts.js". Taken for the end of the file, a
// failure at once loaded an empty index, and `bdl2 add` saved one record
// over 150 and exited 0; a failure part way handed on a cut index.
void tst_SickFiles::failedReadKeepsIndex()
{
    QFETCH(Via, via);
    QFETCH(int, goodBytes);
    if (via != Via::Library && m_cli.isEmpty())
        QSKIP("the bdl2 tool is not built");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    const QString scriptsDir = BindleManager::scriptsLocation(root);
    const QString target = BindleManager::scriptsJsLocation(root);
    QVERIFY(QDir().mkpath(scriptsDir));
    saveSampleIndex(root, 150, 0);
    const QByteArray previous = contentOf(target);
    QVERIFY(previous.size() > 8 * 1024);

    const QProcessEnvironment environment
        = faultShimEnvironment({{QStringLiteral("BDL2_SHIM_FAIL"), QStringLiteral("read")},
                                   {QStringLiteral("BDL2_SHIM_PATH"), QFileInfo(target).canonicalFilePath()},
                                   {QStringLiteral("BDL2_SHIM_READ_GOOD"), QString::number(goodBytes)}},
            quietEnvironment());
    const Finished result = via == Via::Library ? run(QStringLiteral(SAVEHELPER),
                                {QStringLiteral("index"), root, QStringLiteral("1"), QStringLiteral("1")}, environment)
                                                : run(m_cli, toolArguments(via, root), environment);
    QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
    QCOMPARE(result.exitCode, 1);
    const QString message = QStringLiteral("Unable to read file at %1: Input/output error").arg(target);
    // bdl2 starts the library's sentences in lower case, as its own.
    QCOMPARE(result.errors(), via == Via::Library ? message : QStringLiteral("bdl2: u") + message.mid(1));
    QCOMPARE(contentOf(target), previous);
    QCOMPARE(entriesOf(scriptsDir), QStringList{QStringLiteral("scripts.js")});
}

void tst_SickFiles::specialFileRefused_data()
{
    QTest::addColumn<Special>("special");
    QTest::addColumn<Via>("via");
    QTest::addColumn<QString>("kind");

    const struct
    {
        Special special;
        const char* name;
        const char* kind;
    } specials[] = {
        {Special::Fifo, "FIFO", "FIFO"},
        {Special::Socket, "socket", "socket"},
        {Special::LinkToDevZero, "link to /dev/zero", "character device"},
        {Special::LinkToDevNull, "link to /dev/null", "character device"},
        {Special::LinkToCharDevice, "link to a device node", "character device"},
        {Special::BlockDevice, "block device node", "block device"},
    };
    const struct
    {
        Via via;
        const char* name;
    } vias[]
        = {{Via::Library, "library"}, {Via::List, "bdl2 list"}, {Via::Add, "bdl2 add"}, {Via::Topics, "bdl2 topics"}};
    for (const auto& s : specials) {
        for (const auto& v : vias)
            QTest::addRow("%s, %s", s.name, v.name) << s.special << v.via << QString::fromLatin1(s.kind);
    }
}

// A FIFO, /dev/zero or a device where the index should be is refused at
// once, by name of its kind, and stays what it is: no command waits for a
// FIFO's writer, no read grows until memory runs out, and no save puts a
// regular file in place of a device or the link to it.
void tst_SickFiles::specialFileRefused()
{
    QFETCH(Special, special);
    QFETCH(Via, via);
    QFETCH(QString, kind);
    if (via != Via::Library && m_cli.isEmpty())
        QSKIP("the bdl2 tool is not built");
    const bool deviceNode = special == Special::LinkToCharDevice || special == Special::BlockDevice;
    if (deviceNode && ::geteuid() != 0)
        QSKIP("making a device node needs root");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    QVERIFY(QDir().mkpath(BindleManager::topicsLocation(root, scriptId)));
    const QString target
        = via == Via::Topics ? BindleManager::topicsJsLocation(root, scriptId) : BindleManager::scriptsJsLocation(root);
    if (via == Via::Topics)
        saveIndexOfTheScript(root);
    const QByteArray name = QFile::encodeName(target);
    int socketFd = -1;
    const auto closeSocket = qScopeGuard([&] {
        if (socketFd >= 0)
            ::close(socketFd);
    });
    switch (special) {
    case Special::Fifo:
        QVERIFY(::mkfifo(name.constData(), 0644) == 0);
        break;
    case Special::Socket: {
        socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(name.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        QVERIFY(::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
        break;
    }
    case Special::LinkToDevZero:
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), target));
        break;
    case Special::LinkToDevNull:
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), target));
        break;
    case Special::LinkToCharDevice: {
        const QString node = dir.filePath(QStringLiteral("null-device"));
        if (::mknod(QFile::encodeName(node).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            QSKIP(qPrintable(QStringLiteral("cannot make a device node: %1").arg(systemError())));
        QVERIFY(QFile::link(node, target));
        break;
    }
    case Special::BlockDevice:
        if (::mknod(name.constData(), S_IFBLK | 0600, makedev(7, 0)) != 0)
            QSKIP(qPrintable(QStringLiteral("cannot make a device node: %1").arg(systemError())));
        break;
    }
    const QString before = describe(target);
    const QStringList entries = entriesOf(QFileInfo(target).path());
    const QString readError = QStringLiteral("Unable to read file at %1: not a regular file (%2)").arg(target, kind);

    if (via == Via::Library) {
        QCOMPARE(thrown([&] { BindleManager::readFile(target, false); }).message, readError);
        QCOMPARE(thrown([&] { BindleManager::ScriptsJsParser index(root, false); }).message, readError);
        // Saving over the system's own devices is not tried: a fault would replace them.
        if (special != Special::LinkToDevZero && special != Special::LinkToDevNull) {
            QCOMPARE(thrown([&] { BindleManager::writeSaveFile(target, "globalThis.scriptsJs = \n{\n}\n;"); }).message,
                QStringLiteral("Failed to create temporary save file '%1': not a regular file (%2)").arg(target, kind));
        }
    } else {
        const Finished result = run(m_cli, toolArguments(via, root));
        QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.errors(), QStringLiteral("bdl2: ") + readError.at(0).toLower() + readError.mid(1));
    }
    QCOMPARE(describe(target), before);
    QCOMPARE(entriesOf(QFileInfo(target).path()), entries);
}

void tst_SickFiles::saveLandsWhereReadCame_data()
{
    QTest::addColumn<Via>("via");
    QTest::addColumn<bool>("exists");
    QTest::newRow("existing target, ScriptsJsParser") << Via::Library << true;
    QTest::newRow("existing target, bdl2 add") << Via::Add << true;
    // A dangling link reads as an error, so only a save without a load creates its target.
    QTest::newRow("dangling link, writeSaveFile") << Via::Library << false;
    QTest::newRow("dangling link, bdl2 add") << Via::Add << false;
}

// "scripts.js" links to "sub/../real.js", and "sub" links to a directory
// elsewhere. The kernel takes ".." from where "sub" leads; the text alone
// would name a "real.js" beside "scripts.js". The save must land on the file
// the read came from, never on that unrelated one.
void tst_SickFiles::saveLandsWhereReadCame()
{
    QFETCH(Via, via);
    QFETCH(bool, exists);
    if (via != Via::Library && m_cli.isEmpty())
        QSKIP("the bdl2 tool is not built");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.filePath(QStringLiteral("bindle"));
    const QString scriptsDir = BindleManager::scriptsLocation(root);
    const QString target = BindleManager::scriptsJsLocation(root);
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(scriptsDir));
    QVERIFY(QDir().mkpath(elsewhere + QStringLiteral("/deep")));
    QVERIFY(QFile::link(elsewhere + QStringLiteral("/deep"), scriptsDir + QStringLiteral("/sub")));

    const QString real = elsewhere + QStringLiteral("/real.js");
    const QString decoy = scriptsDir + QStringLiteral("/real.js");
    const QByteArray decoyContent("globalThis.scriptsJs = \n{\n}\n;");
    QVERIFY(writeFile(decoy, decoyContent));
    const QString source = dir.filePath(QStringLiteral("source"));
    QVERIFY(QDir().mkpath(BindleManager::scriptsLocation(source)));
    saveSampleIndex(source, exists ? 3 : 1, 0);
    const QByteArray sourceContent = contentOf(BindleManager::scriptsJsLocation(source));
    if (exists)
        QVERIFY(writeFile(real, sourceContent));
    const QByteArray linkText = "sub/../real.js";
    QVERIFY(::symlink(linkText.constData(), QFile::encodeName(target).constData()) == 0);
    QCOMPARE(QFileInfo(target).canonicalFilePath(), exists ? QFileInfo(real).canonicalFilePath() : QString());

    // Found again only where the save went where a read of the link goes.
    qsizetype expected = exists ? 4 : 1;
    if (via == Via::Library && exists) {
        BindleManager::ScriptsJsParser index(root, false);
        QCOMPARE(index.getExportedScriptInformations().size(), 3);
        index.addExportedScriptInformation(addedRecord());
        index.save();
    } else if (via == Via::Library) {
        BindleManager::writeSaveFile(target, sourceContent);
    } else {
        const Finished result = run(m_cli, toolArguments(via, root));
        QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
        QCOMPARE(result.errors(),
            exists ? QString()
                   : QStringLiteral("bdl2: unable to read file at %1: No such file or directory").arg(target));
        QCOMPARE(result.exitCode, exists ? 0 : 1);
        if (!exists)
            expected = -1;
    }
    QCOMPARE(recordsAt(real), expected);
    QCOMPARE(recordsAt(target), expected);
    QCOMPARE(contentOf(decoy), decoyContent);
    char link[64];
    const ssize_t linkLength = ::readlink(QFile::encodeName(target).constData(), link, sizeof link);
    QCOMPARE(QByteArray(link, int(qMax(linkLength, ssize_t(0)))), linkText);
    QCOMPARE(entriesOf(scriptsDir),
        (QStringList{QStringLiteral("real.js"), QStringLiteral("scripts.js"), QStringLiteral("sub")}));
    QCOMPARE(entriesOf(elsewhere),
        expected < 0 ? QStringList{QStringLiteral("deep")}
                     : (QStringList{QStringLiteral("deep"), QStringLiteral("real.js")}));
}

void tst_SickFiles::saveKeepsOwnership_data()
{
    QTest::addColumn<Via>("via");
    QTest::addColumn<Identity>("saver");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<Identity>("owner");
    QTest::addColumn<int>("mode");
    QTest::addColumn<Identity>("expectedOwner");
    QTest::addColumn<int>("expectedMode");

    // Ids that need no entry in the user database: the kernel takes any.
    const gid_t shared = 60100;
    const Identity root{0, 0, {}};
    const Identity alice{60001, 60001, {shared}};
    const Identity peer{60002, 60002, {shared}};
    const Identity outsider{60003, 60003, {}};
    const struct
    {
        const char* name;
        Identity saver;
        bool exists;
        Identity owner;
        int mode;
        Identity expectedOwner;
        int expectedMode;
    } cases[] = {
        {"root saves a user's file", root, true, {alice.uid, shared, {}}, 0640, {alice.uid, shared, {}}, 0640},
        {"group member saves in a shared directory", peer, true, {alice.uid, shared, {}}, 0660, {peer.uid, shared, {}},
            0660},
        // chown() clears the set-group-ID bit: it is put back after.
        {"root keeps the set-group-ID bit", root, true, {alice.uid, shared, {}}, 02750, {alice.uid, shared, {}}, 02750},
        // The system lets nobody but root give a file to another group.
        {"saver outside the file's group", outsider, true, {outsider.uid, shared, {}}, 0664,
            {outsider.uid, outsider.gid, {}}, 0664},
        {"new file belongs to the saver", peer, false, {}, 0, {peer.uid, peer.gid, {}}, 0644},
    };
    for (const auto& c : cases) {
        for (const Via via : {Via::Library, Via::Add}) {
            QTest::addRow("%s, %s", c.name, via == Via::Library ? "ScriptsJsParser" : "bdl2 add")
                << via << c.saver << c.exists << c.owner << c.mode << c.expectedOwner << c.expectedMode;
        }
    }
}

// A save keeps the index's owner, group and mode, whoever saves: a new file
// of the saver's (peer:peer 0660, root:root 0600) would lock its owner out.
void tst_SickFiles::saveKeepsOwnership()
{
    QFETCH(Via, via);
    QFETCH(Identity, saver);
    QFETCH(bool, exists);
    QFETCH(Identity, owner);
    QFETCH(int, mode);
    QFETCH(Identity, expectedOwner);
    QFETCH(int, expectedMode);
    if (::geteuid() != 0)
        QSKIP("files of several users and groups need root");
    if (via != Via::Library && m_cli.isEmpty())
        QSKIP("the bdl2 tool is not built");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const QString root = dir.path();
    const QString scriptsDir = BindleManager::scriptsLocation(root);
    const QString target = BindleManager::scriptsJsLocation(root);
    QVERIFY(QDir().mkpath(scriptsDir));
    // Open to every saver, and without the set-group-ID bit that would hand
    // new files the directory's group anyway.
    QVERIFY(::chmod(QFile::encodeName(scriptsDir).constData(), 0777) == 0);
    const QByteArray name = QFile::encodeName(target);
    if (exists) {
        saveSampleIndex(root, 3, 0);
        if (::chown(name.constData(), owner.uid, owner.gid) != 0)
            QSKIP(qPrintable(QStringLiteral("cannot give a file to another user: %1").arg(systemError())));
        QVERIFY(::chmod(name.constData(), mode_t(mode)) == 0);
    }

    if (via == Via::Library) {
        const QString report = inChild([&] {
            if (!becomeSaver(saver))
                return std::string(couldNotChangeUser);
            BindleManager::ScriptsJsParser index(root, false);
            index.addExportedScriptInformation(addedRecord());
            index.save();
            return std::string("<saved>");
        });
        if (report == QLatin1String(couldNotChangeUser))
            QSKIP("cannot change to another user here");
        QCOMPARE(report, QStringLiteral("<saved>"));
    } else {
        // The saver may not pass through the folders above the build tree.
        const UnprivilegedPrograms programs({m_cli});
        if (!programs.failure().isEmpty())
            QSKIP(qPrintable(programs.failure()));
        QProcess process;
        process.setProcessEnvironment(quietEnvironment());
        programs.start(process, m_cli, toolArguments(via, root), [saver] { return becomeSaver(saver); });
        const QString failure = waitForExit(process, Timeouts::longCommand());
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        if (process.exitCode() == cannotChangeUserExit)
            QSKIP("cannot change to another user here");
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()).trimmed(), QString());
        QCOMPARE(process.exitCode(), 0);
    }

    struct stat status;
    QVERIFY(::stat(name.constData(), &status) == 0);
    QCOMPARE(status.st_uid, expectedOwner.uid);
    QCOMPARE(status.st_gid, expectedOwner.gid);
    QCOMPARE(int(status.st_mode & 07777), expectedMode);
    QCOMPARE(recordsAt(target), exists ? 4 : 1);
    QCOMPARE(entriesOf(scriptsDir), QStringList{QStringLiteral("scripts.js")});
}

void tst_SickFiles::documentLargerThanParser_data()
{
    QTest::addColumn<Via>("via");
    QTest::addColumn<bool>("topics");
    QTest::newRow("library, index") << Via::Library << false;
    QTest::newRow("library, topics") << Via::Library << true;
    QTest::newRow("bdl2 list") << Via::List << false;
    QTest::newRow("bdl2 add") << Via::Add << false;
    QTest::newRow("bdl2 topics") << Via::Topics << true;
}

// A valid-looking document one byte larger than Qt's parser could take,
// mostly a hole: it is refused by its size before it is read, so no load
// holds its 2 GiB in memory (or ends in std::bad_alloc for a larger one), and
// the file stays as it was.
void tst_SickFiles::documentLargerThanParser()
{
    QFETCH(Via, via);
    QFETCH(bool, topics);
    if (via != Via::Library && m_cli.isEmpty())
        QSKIP("the bdl2 tool is not built");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    QVERIFY(QDir().mkpath(BindleManager::topicsLocation(root, scriptId)));
    saveIndexOfTheScript(root);
    const QString target
        = topics ? BindleManager::topicsJsLocation(root, scriptId) : BindleManager::scriptsJsLocation(root);

    const QByteArray head = topics ? "globalThis.topicsJs = \n[\"" : "globalThis.scriptsJs = \n{\"a\":\"";
    const QByteArray tail = topics ? "\"]\n;" : "\"}\n;";
    const qint64 size = BindleManager::maxJsDocumentSize() + 1;
    QCOMPARE(size, qint64(2) << 30);
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(head), head.size());
        QVERIFY(file.seek(size - tail.size()));
        QCOMPARE(file.write(tail), tail.size());
    }
    struct stat status;
    QVERIFY(::stat(QFile::encodeName(target).constData(), &status) == 0);
    QCOMPARE(qint64(status.st_size), size);
    if (qint64(status.st_blocks) * 512 > (qint64(64) << 20))
        QSKIP("the file system does not keep holes in files");
    const QString error
        = QStringLiteral("Unable to read file at %1: 2147483648 bytes is more than a JS document can hold (at most "
                         "2147483647 bytes)")
              .arg(target);

    if (via == Via::Library) {
        using ArrayDocument = BindleManager::JsParser<TarnUtils::JsonArray, QJsonArray>;
        for (const bool mustExist : {false, true}) {
            if (topics) {
                QCOMPARE(thrown<BindleManager::FileReadError>(
                             [&] { ArrayDocument::read(QStringLiteral("topicsJs"), target, mustExist); }),
                    (Thrown{QStringLiteral("FileReadError"), error}));
                QCOMPARE(thrown<BindleManager::FileReadError>(
                             [&] { BindleManager::readTopicsJs(root, scriptId, mustExist); }),
                    (Thrown{QStringLiteral("FileReadError"), error}));
            } else {
                QCOMPARE(thrown<BindleManager::FileReadError>(
                             [&] { BindleManager::ScriptsJsParser index(root, mustExist); }),
                    (Thrown{QStringLiteral("FileReadError"), error}));
                QCOMPARE(thrown<BindleManager::FileReadError>([&] { BindleManager::readScriptsJs(root, mustExist); }),
                    (Thrown{QStringLiteral("FileReadError"), error}));
                QCOMPARE(thrown<BindleManager::FileReadError>([&] {
                    BindleManager::updateScriptsJs(root, mustExist, [](BindleManager::ScriptsJsParser&) {});
                }),
                    (Thrown{QStringLiteral("FileReadError"), error}));
            }
            QCOMPARE(
                thrown<BindleManager::FileReadError>([&] { BindleManager::readJsDocumentFile(target, mustExist); }),
                (Thrown{QStringLiteral("FileReadError"), error}));
        }
    } else {
        const Finished result = run(m_cli, toolArguments(via, root));
        QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.errors(), QStringLiteral("bdl2: ") + error.at(0).toLower() + error.mid(1));
    }

    struct stat after;
    QVERIFY(::stat(QFile::encodeName(target).constData(), &after) == 0);
    QCOMPARE(after.st_ino, status.st_ino);
    QCOMPARE(qint64(after.st_size), size);
    if (!topics)
        QCOMPARE(entriesOf(BindleManager::scriptsLocation(root)),
            (QStringList{QStringLiteral("1.1"), QStringLiteral("scripts.js")}));
}

QTEST_GUILESS_MAIN(tst_SickFiles)
#include "tst_sickfiles.moc"
