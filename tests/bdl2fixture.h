// The fixture of the end-to-end tests of the bdl2 tool: the built binary runs
// on copies of the example bindle, each broken in one way, and its output,
// exit status and the files it leaves are checked.
#pragma once

#include <js_parser.h>
#include <tools.h>

#include "intentfixture.h"
#include "privileges.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <functional>
#include <pwd.h>
#include <utility>

#include <sys/stat.h>

// Changes a fresh copy of the example bindle before bdl2 runs on it.
using Mutation = std::function<void(const QString& root)>;
Q_DECLARE_METATYPE(Mutation)

namespace Bdl2Test::Tool {

using namespace BindleManager;

inline const QString exampleDir = QStringLiteral(BDL2_SOURCE_DIR "/examples/bindle");
inline const QString rootMark = QStringLiteral("<root>");

inline const QByteArray emptyIndex = "globalThis.scriptsJs = \n{\n}\n;";

inline const QString exampleList = QStringLiteral(
    "SCRIPT-ID  EXERCISE  EXERCISE-NAME  SCRIPT  SCRIPT-NAME          CUSTOM-NAME  CREATED-AT\n"
    "1.1        1         Fractions      1       Adding fractions     -            2026-03-02T09:15:00Z\n"
    "1.2        1         Fractions      2       Comparing fractions  -            2026-03-04T14:40:00Z\n"
    "2.1-recap  2         Decimals       1       Rounding             recap        2026-03-10T08:00:00Z\n");

inline const QString exampleTopics
    = QStringLiteral("ID  CHANNEL  TYPE  START  DURATION  FILTER  FILE                 DESCRIPTION\n"
                     "1   1        1     0      45        -       intro.html           Same denominators\n"
                     "2   1        2     45     90        2       worked-example.html  Finding a common denominator\n"
                     "3   2        3     135    30        -       -                    Quick quiz\n");

inline QString path(const QString& root, const QString& relative)
{
    return relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
}

inline Mutation unchanged()
{
    return [](const QString&) {};
}

inline Mutation removing(const QString& relative)
{
    return [relative](const QString& root) {
        const QString target = path(root, relative);
        const bool removed = QFileInfo(target).isDir() ? QDir(target).removeRecursively() : QFile::remove(target);
        QVERIFY2(removed, qPrintable(target));
    };
}

inline Mutation writing(const QString& relative, const QByteArray& content)
{
    return [relative, content](const QString& root) {
        QFile file(path(root, relative));
        QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.fileName()));
        QCOMPARE(file.write(content), content.size());
    };
}

// Replaces the one occurrence of `from` in a file by `to`.
inline Mutation editing(const QString& relative, const QByteArray& from, const QByteArray& to)
{
    return [relative, from, to](const QString& root) {
        QByteArray content = contentOf(path(root, relative));
        QCOMPARE(content.count(from), 1);
        writing(relative, content.replace(from, to))(root);
    };
}

// A link in place of script 1.1's directory, to a directory without topics,
// as any member of a group directory may put there.
inline Mutation linkingScriptDirectory()
{
    return [](const QString& root) {
        QVERIFY(QDir().mkpath(root + QStringLiteral("/elsewhere")));
        QVERIFY(QDir(scriptLocation(root, QStringLiteral("1.1"))).removeRecursively());
        QVERIFY(QFile::link(root + QStringLiteral("/elsewhere"), scriptLocation(root, QStringLiteral("1.1"))));
    };
}

// A FIFO in place of a file.
inline Mutation makingFifo(const QString& relative)
{
    return [relative](const QString& root) {
        const QString target = path(root, relative);
        QVERIFY(!QFileInfo::exists(target) || QFile::remove(target));
        QVERIFY2(::mkfifo(QFile::encodeName(target).constData(), 0644) == 0, qPrintable(target));
    };
}

inline Mutation makingDirectory(const QString& relative)
{
    return [relative](const QString& root) { QVERIFY(QDir().mkpath(path(root, relative))); };
}

// Moves an entry to target and leaves a symbolic link to it in its place.
inline Mutation linkingFrom(const QString& relative, const QString& target)
{
    return [relative, target](const QString& root) {
        QVERIFY(QFile::rename(path(root, relative), path(root, target)));
        QVERIFY(QFile::link(path(root, target), path(root, relative)));
    };
}

// The name of user uid as the system tells it; its number where it has none.
inline QString userName(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

// The user that owns linkOfAnotherUser()'s links: neither the test's nor root.
inline constexpr uid_t anotherUser = 65534;

// Replaces relative, where it is there, with a symbolic link whose text is
// target and whose owner is anotherUser: a link the library does not follow.
// Only root can give a link away; rows that use it are for root alone.
inline Mutation linkOfAnotherUser(const QString& relative, const QString& target)
{
    return [relative, target](const QString& root) {
        const QString place = path(root, relative);
        if (QFileInfo(place).isDir())
            QVERIFY(QDir(place).removeRecursively());
        else
            QFile::remove(place);
        const QByteArray link = QFile::encodeName(place);
        QCOMPARE(::symlink(QFile::encodeName(target).constData(), link.constData()), 0);
        QCOMPARE(::lchown(link.constData(), anotherUser, anotherUser), 0);
    };
}

inline Mutation both(const Mutation& first, const Mutation& second)
{
    return [first, second](const QString& root) {
        first(root);
        second(root);
    };
}

// What a writer that is gone half way through a change leaves: the record of
// the change, by process deadPid, and the files as far as it moved them.
inline Mutation interruptedChange(const QList<PlantedRename>& renames, const QStringList& removals, bool moved)
{
    return [renames, removals, moved](const QString& root) {
        for (const PlantedRename& rename : renames) {
            for (const auto& [from, to] : rename.moves) {
                if (moved)
                    QVERIFY(QFile::rename(path(root, QStringLiteral("scripts/") + QFile::decodeName(from)),
                        path(root, QStringLiteral("scripts/") + QFile::decodeName(to))));
            }
        }
        writing(QStringLiteral("scripts/.bdl2-intent-Ab3xQ9Zz0Lm1"), intentRecord(deadPid, renames, removals))(root);
    };
}

inline QStringList substituted(QStringList words, const QString& root)
{
    for (QString& word : words)
        word.replace(rootMark, root);
    return words;
}

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// How a run differs from the usual one: who runs bdl2, what it reads on
// stdin, variables set ("NAME=VALUE") or removed ("NAME"), and files that
// stand in for stdout or stderr.
struct RunOptions
{
    const UnprivilegedPrograms* unprivileged = nullptr;
    QByteArray input;
    QStringList environment;
    QString stdoutFile;
    QString stderrFile;
};

// A copy of the example bindle in a temporary directory, and bdl2 run on it
// with a fixed time zone and a home directory of its own.
class Fixture
{
public:
    Fixture()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(copyTree(exampleDir, root()));
        QVERIFY(QDir().mkpath(home()));
    }

    QString root() const { return m_dir.filePath(QStringLiteral("bindle")); }
    QString home() const { return m_dir.filePath(QStringLiteral("home")); }
    QString index() const { return scriptsJsLocation(root()); }
    QString dir() const { return m_dir.path(); }

    // With options.unprivileged, its copy of bdl2 runs as the unprivileged
    // user. Where bdl2 does not run to its end, the reason is the error output.
    Run run(const QStringList& arguments, const RunOptions& options = {}) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        environment.insert(QStringLiteral("HOME"), home());
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        for (const QString& variable : options.environment) {
            if (variable.contains(QLatin1Char('=')))
                environment.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
            else
                environment.remove(variable);
        }
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_dir.path());
        if (!options.stdoutFile.isEmpty())
            process.setStandardOutputFile(options.stdoutFile);
        if (!options.stderrFile.isEmpty())
            process.setStandardErrorFile(options.stderrFile);
        const QString program = QStringLiteral(BDL2_EXECUTABLE);
        if (options.unprivileged)
            options.unprivileged->start(process, program, substituted(arguments, root()));
        else
            process.start(program, substituted(arguments, root()));
        process.write(options.input);
        process.closeWriteChannel();
        const Finished finished = finish(process, Timeouts::command());
        if (!finished.failure.isEmpty())
            return {-1, QString(), finished.failure};
        return {finished.exitCode, QString::fromUtf8(finished.output), QString::fromUtf8(finished.errorOutput)};
    }

private:
    QTemporaryDir m_dir;
};

// Expected stderr: exact, or a prefix when it ends in "*" (for texts that
// end in Qt's own wording).
inline void compareError(const QString& actual, QString expected, const QString& root)
{
    expected.replace(rootMark, root);
    if (expected.endsWith(QLatin1Char('*'))) {
        expected.chop(1);
        QVERIFY2(
            actual.startsWith(expected) && actual.endsWith(QLatin1Char('\n')) && actual.count(QLatin1Char('\n')) == 1,
            qPrintable(actual));
    } else {
        QCOMPARE(actual, expected);
    }
}

inline QStringList indexIds(const QString& root)
{
    return ScriptsJsParser(root, true).getExportedScriptInformations().keys();
}

// The JSON form of a record of exercise 1 and script `script`, created at
// second 5, with the members of `extra` added.
inline QByteArray recordText(int script, const QByteArray& extra = {})
{
    return R"({"createdAt": {"iso": "1970-01-01T00:00:05Z", "secsSinceEpoch": 5}, "exerciseId": 1, )"
           R"("exerciseName": "E", "scriptId": )"
        + QByteArray::number(script) + R"(, "scriptName": "S")" + extra + '}';
}

// An index file of members given as name and JSON text, one a line.
inline QByteArray indexText(const QList<std::pair<QByteArray, QByteArray>>& members)
{
    QByteArrayList lines;
    for (const auto& [name, value] : members)
        lines.append("    \"" + name + "\": " + value);
    return "globalThis.scriptsJs = \n{\n" + lines.join(",\n") + "\n};";
}

inline const QStringList exampleIds = {QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("2.1-recap")};

// A listing in its JSON form, and the rows of its table form without the header.
struct JsonForm
{
    Run run;
    QJsonArray array;
    QStringList rows;
};

// The command words as bdl2 lists them for the completion and the manual page.
inline QStringList commandNames()
{
    QProcess bdl2;
    bdl2.start(QStringLiteral(BDL2_EXECUTABLE), {QStringLiteral("--commands")});
    if (!bdl2.waitForFinished(30000) || bdl2.exitCode() != 0)
        return {QStringLiteral("<bdl2 --commands failed>")};
    return QString::fromUtf8(bdl2.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Entries of the scripts directory that must be there, and that must be
// gone (no link left in their place either).
inline void verifyEntries(const QString& root, const QStringList& present, const QStringList& absent)
{
    for (const QString& entry : present)
        QVERIFY2(QFileInfo::exists(scriptsLocation(root) + QLatin1Char('/') + entry), qPrintable(entry));
    for (const QString& entry : absent) {
        const QFileInfo info(scriptsLocation(root) + QLatin1Char('/') + entry);
        QVERIFY2(!info.exists() && !info.isSymLink(), qPrintable(entry));
    }
}

// This test's program as a lock file names its holder: its executable's name.
inline QString ownProgram()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

// Checks that the example is there, and keeps the library's warnings out of
// the test's output.
inline void verifyExample()
{
    QVERIFY2(QFileInfo(exampleDir).isDir(), qPrintable(exampleDir));
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
}

// The columns most tables share: what is broken, what runs, what comes out.
inline void addRunColumns()
{
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expectedOut");
    QTest::addColumn<QString>("expectedErr");
}

// Runs one row of the shared columns. A failing run must leave the index
// byte for byte as it was.
inline void runRow(const RunOptions& options = {})
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedOut);
    QFETCH(QString, expectedErr);

    const Fixture fixture;
    mutation(fixture.root());
    const QByteArray indexBefore = contentOf(fixture.index());
    const bool indexExisted = QFileInfo::exists(fixture.index());

    const Run run = fixture.run(arguments, options);
    QCOMPARE(run.exitCode, exitCode);
    if (!expectedOut.isNull())
        QCOMPARE(run.out, QString(expectedOut).replace(rootMark, fixture.root()));
    compareError(run.err, expectedErr, fixture.root());
    if (exitCode != 0) {
        QCOMPARE(QFileInfo::exists(fixture.index()), indexExisted);
        QCOMPARE(contentOf(fixture.index()), indexBefore);
    }
}

// Runs the row's command again with --json, on the fixture changed the row's way.
inline JsonForm runJsonForm(const Fixture& fixture)
{
    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedOut);

    mutation(fixture.root());
    JsonForm form;
    form.run = fixture.run(QStringList{QStringLiteral("--json")} + arguments);
    form.array = QJsonDocument::fromJson(form.run.out.toUtf8()).array();
    form.rows = expectedOut.split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1);
    return form;
}

// Runs a row of the shared columns, then the row's command again to see the
// records of the index and the entries of the scripts directory it leaves:
// those in "present" there (an archive moved with its content), those in
// "absent" gone.
inline void runEntriesRow()
{
    runRow();

    QFETCH(Mutation, mutation);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expectedIds);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    const Fixture fixture;
    mutation(fixture.root());
    const QByteArray archive = contentOf(scriptArchiveLocation(fixture.root(), QStringLiteral("1.1")));
    fixture.run(arguments);
    QCOMPARE(indexIds(fixture.root()), expectedIds);
    verifyEntries(fixture.root(), present, absent);
    if (present.contains(QStringLiteral("1.1-intro.tar.bz2")))
        QCOMPARE(contentOf(scriptArchiveLocation(fixture.root(), QStringLiteral("1.1-intro"))), archive);
}

// Every entry below root, with the content of each file and the target of
// each link, so that a run that must write nothing can be checked for it.
inline QMap<QString, QByteArray> treeOf(const QString& root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(
        root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = QDir(root).relativeFilePath(entry);
        if (info.isSymLink())
            tree.insert(relative, "-> " + QFile::encodeName(info.symLinkTarget()));
        else if (info.isDir())
            tree.insert(relative, "<dir>");
        else
            tree.insert(relative, contentOf(entry));
    }
    return tree;
}

// An index of the example's records and one more of exercise 5, script 1,
// with the given custom name.
inline Mutation withCustomName(const QByteArray& customName)
{
    return [customName](const QString& root) {
        const QByteArray record = R"({"createdAt": {"iso": "1970-01-01T00:00:05Z", "secsSinceEpoch": 5}, )"
                                  R"("exerciseId": 5, "exerciseName": "E", "scriptId": 1, "scriptName": "S", )"
                                  R"("scriptCustomName": ")"
            + customName + "\"}";
        QByteArray index = contentOf(scriptsJsLocation(root));
        index.insert(index.indexOf('{') + 1, "\n    \"5.1\": " + record + ",");
        QVERIFY(writeFile(scriptsJsLocation(root), index));
    };
}

inline const QStringList exampleIdsAnd(const QString& id)
{
    QStringList ids = exampleIds;
    ids.append(id);
    ids.sort();
    return ids;
}

} // namespace Bdl2Test::Tool
