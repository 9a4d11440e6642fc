/*
 * Checks which entries of a bindle on disk are reported as leftovers, and which of those a removal
 * takes away, on real trees in temporary directories. A test builds its tree from short layout
 * strings, has it listed, then takes a lock and passes the list to the removal. The outcome is
 * judged by the returned answers and by the tree that remains. Names are handled as bytes on the
 * way, since two different names can decode to the same text. The listing comes before the lock,
 * so the tree can change in between, which one test provokes.
 */
#include "bindle_leftovers.h"
#include "scripts_js_lock.h"
#include "testsupport.h"
#include "tools.h"

#include <QtCore/QByteArrayList>
#include <QtCore/QFile>
#include <QtCore/QSysInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <algorithm>
#include <functional>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using BindleManager::BindleLeftover;
using BindleManager::LeftoverRemoval;
using BindleManager::ScriptsJsLock;

namespace {

// No process runs under this id: above the kernel's limit.
const QByteArray deadPid = "4194999";

// Makes the entry that layout describes, below root: "f:path" a file,
// "d:path" a directory, "l:path>target" a symbolic link. Paths are bytes, so
// that names that are not UTF-8 are made as they are.
bool make(const QByteArray& root, const QByteArray& layout)
{
    const char type = layout.at(0);
    const QByteArray rest = layout.mid(2);
    // For "l:scripts/1.1>../elsewhere" the arrow is at index 11 of the rest, so the path is
    // scripts/1.1 and the target ../elsewhere. The split applies to files and directories too, so
    // their paths must not contain '>'.
    const qsizetype arrow = rest.indexOf('>');
    const QByteArray path = root + '/' + (arrow < 0 ? rest : rest.left(arrow));
    // mkdir() makes one level, so a layout list must name a directory before what it holds.
    if (type == 'd')
        return ::mkdir(path.constData(), 0777) == 0;
    // The target is stored as written: it is resolved from the link's own directory and need not
    // exist.
    if (type == 'l')
        return ::symlink(rest.mid(arrow + 1).constData(), path.constData()) == 0;
    // O_EXCL makes a layout that names an existing entry fail instead of overwriting it.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A name ending in rmlock gets a holder's record: process id, program and host, one per line.
    // The host is this machine, so the dead id counts as one of its own. Other files get a single
    // byte.
    const QByteArray content = path.endsWith("rmlock")
        ? deadPid + "\nbdl2\n" + QSysInfo::machineHostName().toUtf8() + '\n'
        : QByteArray("{");
    const bool written = fd >= 0 && ::write(fd, content.constData(), size_t(content.size())) == content.size();
    // The close comes first in the condition, so a failed write does not leave the descriptor
    // open.
    return ::close(fd) == 0 && written;
}

struct DirCloser
{
    // unique_ptr calls its deleter for a non-null pointer only, so a failed opendir() never
    // reaches closedir().
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Every entry below dir, as paths relative to it, links not followed.
void collectTree(const QByteArray& dir, const QByteArray& relative, QByteArrayList& entries)
{
    // A directory that cannot be opened adds no entries and reports no error.
    const std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.constData()));
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing.get())) {
        const QByteArray name(entry->d_name);
        // Following these two would recurse without end.
        if (name == "." || name == "..")
            continue;
        const QByteArray path = relative.isEmpty() ? name : relative + '/' + name;
        entries.append(path);
        struct stat status;
        // lstat() judges the link itself, so a link to a directory is recorded but not entered.
        // One row below has a link to "..", which would otherwise lead round in a circle.
        if (::lstat((dir + '/' + name).constData(), &status) == 0 && S_ISDIR(status.st_mode))
            collectTree(dir + '/' + name, path, entries);
    }
}

// Removes everything below dir by the names on disk, which QDir cannot do
// for a name that is not UTF-8.
void removeTree(const QByteArray& dir)
{
    // The names are collected in full first, so nothing is deleted from a directory while it is
    // being read.
    QByteArrayList entries;
    collectTree(dir, QByteArray(), entries);
    // Deepest first: an entry comes after the directory that holds it.
    std::sort(entries.begin(), entries.end(), std::greater<QByteArray>());
    for (const QByteArray& entry : std::as_const(entries)) {
        const QByteArray path = dir + '/' + entry;
        // unlink() takes files and links, and a link's target stays. It fails on a directory,
        // which rmdir() then removes, as the order has emptied it by now.
        if (::unlink(path.constData()) != 0)
            ::rmdir(path.constData());
    }
}

// readdir() gives no fixed order, so the paths are sorted to make two snapshots comparable with
// ==.
QByteArrayList treeOf(const QByteArray& root)
{
    QByteArrayList entries;
    collectTree(root, QByteArray(), entries);
    std::sort(entries.begin(), entries.end());
    return entries;
}

QByteArray kindName(BindleLeftover::Kind kind)
{
    using Kind = BindleLeftover::Kind;
    switch (kind) {
    case Kind::SaveFile:
        return "SaveFile";
    case Kind::SaveDirectory:
        return "SaveDirectory";
    case Kind::PossibleSaveFile:
        return "PossibleSaveFile";
    case Kind::LockSetAside:
        return "LockSetAside";
    case Kind::BreakerFile:
        return "BreakerFile";
    case Kind::LockGuardNotAFile:
        return "LockGuardNotAFile";
    case Kind::FuseHidden:
        return "FuseHidden";
    case Kind::SaveNameOnLink:
        return "SaveNameOnLink";
    case Kind::SaveNameOnOther:
        return "SaveNameOnOther";
    }
    // A kind without a case above shows as "?", which matches none of the expected lists.
    return "?";
}

// The leftover's entry, relative to the root.
QByteArray relativePath(const BindleLeftover& leftover)
{
    // An empty scriptDirectory means the entry lies in scripts itself. With "1.1" and the name
    // topics.js.Ab3xQ9 the result is scripts/1.1/topics/topics.js.Ab3xQ9.
    return leftover.scriptDirectory.isEmpty() ? "scripts/" + leftover.name
                                              : "scripts/" + leftover.scriptDirectory + "/topics/" + leftover.name;
}

// Keeps the order of the listing, so a comparison with the expected list checks the order as well.
QByteArrayList described(const QList<BindleLeftover>& leftovers)
{
    QByteArrayList result;
    for (const BindleLeftover& leftover : leftovers)
        result.append(kindName(leftover.kind) + ' ' + relativePath(leftover));
    return result;
}

// A bindle root with a scripts directory and the index.
class Bindle
{
public:
    Bindle()
        : m_root(QFile::encodeName(m_dir.path()))
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(make(m_root, "d:scripts"));
        QVERIFY(make(m_root, "f:scripts/scripts.js"));
    }

    // Runs before m_dir's own destructor, which then finds the directory already emptied of names
    // it could not handle.
    ~Bindle() { removeTree(m_root); }
    Bindle(const Bindle&) = delete;
    Bindle& operator=(const Bindle&) = delete;

    QString root() const { return m_dir.path(); }
    const QByteArray& rootBytes() const { return m_root; }

private:
    // Must stay declared before m_root, whose initialiser reads its path.
    QTemporaryDir m_dir;
    QByteArray m_root;
};

} // namespace

// The tests share no state: each builds its own Bindle, so they can run alone or in any order.
class tst_BindleLeftovers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listsAndRemoves_data();
    void listsAndRemoves();
    void removesTheNameJudged_data();
    void removesTheNameJudged();
    void removesOnlyBesideTheLock();
    void keepsAnEntryReplacedSinceListed();
};

void tst_BindleLeftovers::listsAndRemoves_data()
{
    // "made" is created in the order given. "listed" holds kind and path in listing order.
    // "removed" names the paths that vanish from the tree, including what lay inside a removed
    // directory.
    QTest::addColumn<QByteArrayList>("made");
    QTest::addColumn<QByteArrayList>("listed");
    QTest::addColumn<QByteArrayList>("removed");

    // Both names end in twelve letters and digits after their prefix. The rows below vary the
    // length, the characters and the type of the entry around this form.
    const QByteArray temp = ".bdl2-temp-Ab3xQ9Zz0Lm1";
    const QByteArray save = ".bdl2-save-Ab3xYz7Qp0Lm";
    // The three names with a six-character suffix could come from a save or from a person, so they
    // are listed but stay. "bak" and "lock.bak" have other lengths and are not listed.
    QTest::newRow("a person's backups") << QByteArrayList{"f:scripts/scripts.js.backup", "f:scripts/scripts.js.friday",
        "f:scripts/scripts.js.202601", "f:scripts/scripts.js.bak", "f:scripts/scripts.js.lock.bak"}
                                        << QByteArrayList{"PossibleSaveFile scripts/scripts.js.202601",
                                               "PossibleSaveFile scripts/scripts.js.backup",
                                               "PossibleSaveFile scripts/scripts.js.friday"}
                                        << QByteArrayList();
    QTest::newRow("a save's temporary file")
        << QByteArrayList{"f:scripts/" + temp} << QByteArrayList{"SaveFile scripts/" + temp}
        << QByteArrayList{"scripts/" + temp};
    // These have eleven characters, thirteen, an underscore among twelve, and no leading dot.
    QTest::newRow("names near a temporary file's") << QByteArrayList{"f:scripts/.bdl2-temp-Ab3xQ9Zz0Lm",
        "f:scripts/.bdl2-temp-Ab3xQ9Zz0Lm12", "f:scripts/.bdl2-temp-Ab3xQ9Zz0Lm_", "f:scripts/bdl2-temp-Ab3xQ9Zz0Lm1"}
                                                   << QByteArrayList() << QByteArrayList();
    QTest::newRow("a temporary file's name on a directory")
        << QByteArrayList{"d:scripts/" + temp} << QByteArrayList{"SaveNameOnOther scripts/" + temp} << QByteArrayList();
    QTest::newRow("a temporary file's name on a link")
        << QByteArrayList{"l:scripts/" + temp + ">scripts.js"} << QByteArrayList{"SaveNameOnLink scripts/" + temp}
        << QByteArrayList();
    QTest::newRow("a save's private directory") << QByteArrayList{"d:scripts/" + save, "f:scripts/" + save + '/' + temp}
                                                << QByteArrayList{"SaveDirectory scripts/" + save}
                                                << QByteArrayList{"scripts/" + save, "scripts/" + save + '/' + temp};
    // One inner directory changes the verdict on the whole: nothing goes, not even the temporary
    // file beside it.
    QTest::newRow("a private directory holding a directory")
        << QByteArrayList{"d:scripts/" + save, "f:scripts/" + save + '/' + temp, "d:scripts/" + save + "/inner"}
        << QByteArrayList{"SaveNameOnOther scripts/" + save} << QByteArrayList();
    QTest::newRow("a private directory's name on a file")
        << QByteArrayList{"f:scripts/" + save} << QByteArrayList{"SaveNameOnOther scripts/" + save} << QByteArrayList();
    // The target holds a file that would be a leftover in its own right, so following the link
    // would show up as a missing file.
    QTest::newRow("a private directory's name on a link")
        << QByteArrayList{"d:elsewhere", "f:elsewhere/" + temp, "l:scripts/" + save + ">../elsewhere"}
        << QByteArrayList{"SaveNameOnLink scripts/" + save} << QByteArrayList();
    QTest::newRow("save names on links in a topics directory")
        << QByteArrayList{"d:scripts/1.1", "d:scripts/1.1/topics", "f:scripts/1.1/topics/topics.js",
               "l:scripts/1.1/topics/" + temp + ">topics.js", "l:scripts/1.1/topics/" + save + ">.."}
        << QByteArrayList{"SaveNameOnLink scripts/1.1/topics/" + save, "SaveNameOnLink scripts/1.1/topics/" + temp}
        << QByteArrayList();
    // An empty private directory counts as a leftover too. The six-character suffix is again
    // merely possible, so that file stays while its neighbours go.
    QTest::newRow("leftovers in a topics directory")
        << QByteArrayList{"d:scripts/1.1", "d:scripts/1.1/topics", "f:scripts/1.1/topics/topics.js",
               "f:scripts/1.1/topics/" + temp, "f:scripts/1.1/topics/topics.js.Ab3xQ9", "d:scripts/1.1/topics/" + save,
               "d:scripts/2.1", "d:scripts/2.1/topics", "f:scripts/2.1/topics/" + temp}
        << QByteArrayList{"SaveDirectory scripts/1.1/topics/" + save, "SaveFile scripts/1.1/topics/" + temp,
               "PossibleSaveFile scripts/1.1/topics/topics.js.Ab3xQ9", "SaveFile scripts/2.1/topics/" + temp}
        << QByteArrayList{"scripts/1.1/topics/" + save, "scripts/1.1/topics/" + temp, "scripts/2.1/topics/" + temp};
    // The lock's files and the index's form belong to the scripts directory.
    QTest::newRow("names of the scripts directory in a topics directory")
        << QByteArrayList{"d:scripts/1.1", "d:scripts/1.1/topics", "f:scripts/1.1/topics/scripts.js.Ab3xQ9",
               "f:scripts/1.1/topics/scripts.js.lock.rmlock", "f:scripts/1.1/topics/scripts.js.lock.break-1-5eed"}
        << QByteArrayList() << QByteArrayList();
    // The link resolves from scripts/1.1 to elsewhere/topics in the root. The temporary file there
    // must be neither listed nor removed.
    QTest::newRow("a link in place of a topics directory") << QByteArrayList{"d:elsewhere", "d:elsewhere/topics",
        "f:elsewhere/topics/" + temp, "d:scripts/1.1", "l:scripts/1.1/topics>../../elsewhere/topics"}
                                                           << QByteArrayList() << QByteArrayList();
    QTest::newRow("a link in place of a script directory") << QByteArrayList{"d:elsewhere", "d:elsewhere/topics",
        "f:elsewhere/topics/" + temp, "l:scripts/1.1>../elsewhere"}
                                                           << QByteArrayList() << QByteArrayList();
    // Four are listed and two removed: the hidden file and the directory in the guard's place are
    // reported but stay.
    QTest::newRow("leftovers of the lock")
        << QByteArrayList{"f:scripts/scripts.js.lock.break-" + deadPid + "-5eed", "f:scripts/scripts.js.lock.rmlock",
               "f:scripts/.fuse_hidden0000002a00000001", "d:scripts/scripts.js.lock.guard"}
        << QByteArrayList{"FuseHidden scripts/.fuse_hidden0000002a00000001",
               "LockSetAside scripts/scripts.js.lock.break-" + deadPid + "-5eed",
               "LockGuardNotAFile scripts/scripts.js.lock.guard", "BreakerFile scripts/scripts.js.lock.rmlock"}
        << QByteArrayList{"scripts/scripts.js.lock.break-" + deadPid + "-5eed", "scripts/scripts.js.lock.rmlock"};
}

// What is listed, what a removal under the lock removes of it and that the
// rest stays; listing creates nothing.
void tst_BindleLeftovers::listsAndRemoves()
{
    QFETCH(QByteArrayList, made);
    QFETCH(QByteArrayList, listed);
    QFETCH(QByteArrayList, removed);

    const Bindle bindle;
    for (const QByteArray& layout : std::as_const(made))
        QVERIFY2(make(bindle.rootBytes(), layout), layout.constData());
    // Taken after the layout is made, this snapshot serves twice: for the listing, which must
    // change nothing, and as the base for what should remain.
    const QByteArrayList before = treeOf(bindle.rootBytes());
    const QList<BindleLeftover> leftovers = BindleManager::bindleLeftovers(bindle.root());
    QCOMPARE(treeOf(bindle.rootBytes()), before);
    QCOMPARE(described(leftovers), listed);

    QList<LeftoverRemoval> removals;
    {
        // The scope releases the lock before the tree is read again, since a lock file still
        // present would fail the last comparison.
        const ScriptsJsLock lock(bindle.root());
        removals = BindleManager::removeBindleLeftovers(lock, leftovers);
    }
    // Answers are matched to leftovers by index, so the sizes must agree before the loop uses
    // at().
    QCOMPARE(removals.size(), leftovers.size());
    for (qsizetype i = 0; i < removals.size(); ++i) {
        const bool expected = removed.contains(relativePath(leftovers.at(i)));
        QVERIFY2(removals.at(i).removed == expected, relativePath(leftovers.at(i)).constData());
        // A reason is given exactly when the entry was kept.
        QCOMPARE(removals.at(i).reason.isEmpty(), expected);
    }
    // Both lists come from sorted snapshots, and taking names out keeps the order, so they can be
    // compared directly.
    QByteArrayList remaining = before;
    for (const QByteArray& gone : std::as_const(removed))
        remaining.removeAll(gone);
    QByteArrayList after = treeOf(bindle.rootBytes());
    // The lock's guard is made once, by a writer that waits, and stays.
    if (!before.contains("scripts/scripts.js.lock.guard"))
        after.removeAll("scripts/scripts.js.lock.guard");
    QCOMPARE(after, remaining);
}

void tst_BindleLeftovers::removesTheNameJudged_data()
{
    QTest::addColumn<QByteArray>("judged");
    QTest::addColumn<QByteArray>("twin");

    const QByteArray prefix = "scripts.js.lock.break-" + deadPid + "-5eed";
    // The byte 0xff is never valid in UTF-8 and decodes to U+FFFD, whose own encoding is ef bf bd.
    // The second row swaps the roles, so either name is the one removed once, whichever is listed
    // first.
    QTest::newRow("invalid UTF-8") << QByteArray(prefix + "\xff") << QByteArray(prefix + "\xef\xbf\xbd");
    QTest::newRow("its U+FFFD twin") << QByteArray(prefix + "\xef\xbf\xbd") << QByteArray(prefix + "\xff");
}

// Two names that show as one text: the removal acts on the bytes listed.
void tst_BindleLeftovers::removesTheNameJudged()
{
    QFETCH(QByteArray, judged);
    QFETCH(QByteArray, twin);

    const Bindle bindle;
    QVERIFY(make(bindle.rootBytes(), "f:scripts/" + judged));
    QVERIFY(make(bindle.rootBytes(), "f:scripts/" + twin));
    const QList<BindleLeftover> leftovers = BindleManager::bindleLeftovers(bindle.root());
    QCOMPARE(leftovers.size(), 2);
    // The decoded paths are equal, so the entry has to be picked by its bytes in name.
    QCOMPARE(leftovers.at(0).path, leftovers.at(1).path);
    const auto it = std::find_if(
        leftovers.cbegin(), leftovers.cend(), [&](const BindleLeftover& leftover) { return leftover.name == judged; });
    QVERIFY(it != leftovers.cend());
    // The file's content is a single "{", so the id can only have been read from the name, despite
    // its odd ending.
    QCOMPARE(it->pid, deadPid.toLongLong());

    const ScriptsJsLock lock(bindle.root());
    // Only the judged entry is passed on. Its twin was listed as well and must survive.
    const QList<LeftoverRemoval> removals = BindleManager::removeBindleLeftovers(lock, {*it});
    QVERIFY2(removals.value(0).removed, qPrintable(removals.value(0).reason));
    const QByteArrayList tree = treeOf(bindle.rootBytes());
    QVERIFY(!tree.contains("scripts/" + judged));
    QVERIFY(tree.contains("scripts/" + twin));
}

// A lock of another bindle removes nothing of this one.
void tst_BindleLeftovers::removesOnlyBesideTheLock()
{
    const Bindle bindle;
    const Bindle other;
    QVERIFY(make(bindle.rootBytes(), "f:scripts/.bdl2-temp-Ab3xQ9Zz0Lm1"));
    const QList<BindleLeftover> leftovers = BindleManager::bindleLeftovers(bindle.root());
    QCOMPARE(leftovers.size(), 1);
    // The lock is real and held, but on the other bindle's scripts directory.
    const ScriptsJsLock lock(other.root());
    const QList<LeftoverRemoval> removals = BindleManager::removeBindleLeftovers(lock, leftovers);
    QCOMPARE(removals.value(0).removed, false);
    QCOMPARE(removals.value(0).reason, QStringLiteral("the scripts directory is no longer the one whose lock is held"));
    QVERIFY(treeOf(bindle.rootBytes()).contains("scripts/.bdl2-temp-Ab3xQ9Zz0Lm1"));
}

// A file put under a leftover's name after the listing is not the one judged.
void tst_BindleLeftovers::keepsAnEntryReplacedSinceListed()
{
    const Bindle bindle;
    const QByteArray name = "scripts/.bdl2-temp-Ab3xQ9Zz0Lm1";
    QVERIFY(make(bindle.rootBytes(), "f:" + name));
    QVERIFY(make(bindle.rootBytes(), "f:scripts/person.txt"));
    const QList<BindleLeftover> leftovers = BindleManager::bindleLeftovers(bindle.root());
    QCOMPARE(leftovers.size(), 1);
    // rename() puts the other file in place of the listed one. Both are regular files holding the
    // same byte, so name, type and size cannot tell them apart.
    QVERIFY(::rename(
                (bindle.rootBytes() + "/scripts/person.txt").constData(), (bindle.rootBytes() + '/' + name).constData())
        == 0);
    const ScriptsJsLock lock(bindle.root());
    const QList<LeftoverRemoval> removals = BindleManager::removeBindleLeftovers(lock, leftovers);
    QCOMPARE(removals.value(0).removed, false);
    // The wording is compared exactly, so a change to the message must be made here too.
    QCOMPARE(removals.value(0).reason, QStringLiteral("replaced since it was listed"));
    QVERIFY(treeOf(bindle.rootBytes()).contains(name));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_BindleLeftovers)
#include "tst_bindleleftovers.moc"
