// The page of a bindle loads its JS documents in a browser. These tests hand
// the documents the library writes to a real JavaScript engine (Node.js), and
// the documents JavaScript tooling writes to the library.
#include "js_parser.h"
#include "processes.h"
#include "tools.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using Bdl2Test::compact;
using BindleManager::ExportedScriptInformation;
using BindleManager::ScriptsJsParser;
using BindleManager::Topic;
using JsParserArray = BindleManager::JsParser<TarnUtils::JsonArray, QJsonArray>;
using JsParserObject = BindleManager::JsParser<TarnUtils::JsonObject, QJsonObject>;

Q_DECLARE_METATYPE(ExportedScriptInformation)

namespace {

// Text that JSON writers treat differently: non-ASCII in all planes, the
// characters JSON must escape, and U+2028, which JSON allows raw but older
// JavaScript did not.
const QString awkwardText = QStringLiteral("Übung – 日本語 😀 \"quoted\" back\\slash tab\t line\nbreak \u2028 \u0001");

ExportedScriptInformation record(
    int exerciseId, int scriptId, const QString& customName, const QString& name, qint64 secs)
{
    ExportedScriptInformation esi;
    esi.createdAt = QDateTime::fromSecsSinceEpoch(secs);
    esi.exercise = {exerciseId, QStringLiteral("Exercise ") + name};
    esi.script = {scriptId, name, customName};
    return esi;
}

QVector<ExportedScriptInformation> sampleRecords()
{
    return {record(3, 7, QString(), awkwardText, 1614834367),
        record(3, 7, QStringLiteral("intro"), QStringLiteral("Intro"), -86401),
        record(12, 5, QStringLiteral("ü"), QStringLiteral("Far"), 253402300799),
        record(2147483647, 1, QString(), QStringLiteral("Big ids"), 0)};
}

QJsonArray sampleTopics()
{
    QJsonArray topics;
    for (int i = 0; i < 3; ++i) {
        topics.append(QJsonObject{{QStringLiteral("id"), i + 1}, {QStringLiteral("channel"), 2},
            {QStringLiteral("description"), awkwardText}, {QStringLiteral("type"), 3},
            {QStringLiteral("start"), -2147483647 - 1}, {QStringLiteral("duration"), 2147483647},
            {QStringLiteral("filename"), QStringLiteral("Übung %1.mp4").arg(i)},
            {QStringLiteral("filter"), i == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(i)}});
    }
    // Members of no topic: other numbers, nesting, booleans.
    topics.append(QJsonObject{{QStringLiteral("ratio"), 0.1}, {QStringLiteral("huge"), 1e300},
        {QStringLiteral("exact"), 123456789.125},
        {QStringLiteral("nested"), QJsonArray{true, false, QJsonValue::Null, QJsonObject()}}});
    return topics;
}

} // namespace

class tst_JsClients : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void nodeEvaluatesSavedScriptsIndex_data();
    void nodeEvaluatesSavedScriptsIndex();
    void nodeEvaluatesSavedArrayDocument();
    void nodeNoticesDifference();

    void libraryLoadsToolingDocuments_data();
    void libraryLoadsToolingDocuments();

private:
    // Runs a helper script of tests/node with `input` on its standard input;
    // fails the test where Node does not finish in time. Returns the exit code.
    int runNode(const QString& script, const QStringList& arguments, const QByteArray& input, QByteArray* errors);

    QString m_node;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
};

void tst_JsClients::initTestCase()
{
    m_node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (m_node.isEmpty())
        QSKIP("Node.js ('node') is not on PATH; scripts/setup.sh installs Debian's nodejs package");
}

void tst_JsClients::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = m_dir->path();
    QVERIFY(QDir().mkpath(BindleManager::scriptsLocation(m_root)));
}

int tst_JsClients::runNode(
    const QString& script, const QStringList& arguments, const QByteArray& input, QByteArray* errors)
{
    QProcess node;
    node.setProgram(m_node);
    node.setArguments(QStringList{QString::fromUtf8(BDL2_SOURCE_DIR "/tests/node/") + script} + arguments);
    node.start();
    if (!node.waitForStarted(Bdl2Test::Timeouts::start())) {
        *errors = node.errorString().toUtf8();
        return -1;
    }
    node.write(input);
    node.closeWriteChannel();
    const Bdl2Test::Finished finished = Bdl2Test::finish(node, Bdl2Test::Timeouts::longCommand());
    *errors = finished.failure.isEmpty() ? finished.errorOutput : finished.failure.toUtf8();
    return finished.exitCode;
}

void tst_JsClients::nodeEvaluatesSavedScriptsIndex_data()
{
    QTest::addColumn<QVector<ExportedScriptInformation>>("records");

    QTest::newRow("empty index") << QVector<ExportedScriptInformation>();
    QTest::newRow("awkward records") << sampleRecords();
}

void tst_JsClients::nodeEvaluatesSavedScriptsIndex()
{
    QFETCH(QVector<ExportedScriptInformation>, records);

    ScriptsJsParser index(m_root, false);
    index.setExportedScriptInformations(records);
    index.save();

    QJsonObject expected;
    for (const ExportedScriptInformation& esi : records)
        expected.insert(esi.id(), esi.toJson());
    QCOMPARE(index.get(), expected);

    QByteArray errors;
    const int exitCode = runNode(QStringLiteral("eval_js_document.js"),
        {BindleManager::scriptsJsLocation(m_root), QStringLiteral("scriptsJs")}, compact(index.get()), &errors);
    QVERIFY2(exitCode == 0, errors.constData());
}

void tst_JsClients::nodeEvaluatesSavedArrayDocument()
{
    const QString path = m_root + QStringLiteral("/topics.js");
    const QJsonArray topics = sampleTopics();
    JsParserArray::write(QStringLiteral("topicsJs"), topics, path, false);

    QByteArray errors;
    const int exitCode
        = runNode(QStringLiteral("eval_js_document.js"), {path, QStringLiteral("topicsJs")}, compact(topics), &errors);
    QVERIFY2(exitCode == 0, errors.constData());
}

void tst_JsClients::nodeNoticesDifference()
{
    // The comparison in Node is worth something only if it can fail.
    ScriptsJsParser index(m_root, false);
    index.setExportedScriptInformations(sampleRecords());
    index.save();
    QJsonObject other = index.get();
    QJsonObject first = other.value(QStringLiteral("3.7")).toObject();
    first.insert(QStringLiteral("scriptId"), QStringLiteral("7"));
    other.insert(QStringLiteral("3.7"), first);

    QByteArray errors;
    const int exitCode = runNode(QStringLiteral("eval_js_document.js"),
        {BindleManager::scriptsJsLocation(m_root), QStringLiteral("scriptsJs")}, compact(other), &errors);
    QVERIFY2(exitCode != 0, "Node took the number 7 and the string \"7\" for equal");
    QVERIFY2(errors.contains("AssertionError"), errors.constData());
}

void tst_JsClients::libraryLoadsToolingDocuments_data()
{
    QTest::addColumn<QString>("indent");
    QTest::addColumn<QString>("comment");

    for (const char* indent : {"0", "2", "4", "tab"}) {
        QTest::addRow("indent %s", indent) << QString::fromLatin1(indent) << QString();
        QTest::addRow("indent %s, trailing comment", indent)
            << QString::fromLatin1(indent) << QStringLiteral("generated by the page tooling; do not edit (ÄÖÜ)");
    }
}

void tst_JsClients::libraryLoadsToolingDocuments()
{
    QFETCH(QString, indent);
    QFETCH(QString, comment);

    QJsonObject scripts;
    for (const ExportedScriptInformation& esi : sampleRecords())
        scripts.insert(esi.id(), esi.toJson());
    const QJsonArray topics = sampleTopics();

    const QString scriptsJs = BindleManager::scriptsJsLocation(m_root);
    const QString topicsJs = m_root + QStringLiteral("/topics.js");
    QStringList arguments{QString(), QString(), indent};
    if (!comment.isEmpty())
        arguments << comment;

    QByteArray errors;
    arguments[0] = scriptsJs;
    arguments[1] = QStringLiteral("scriptsJs");
    QVERIFY2(
        runNode(QStringLiteral("write_js_document.js"), arguments, compact(scripts), &errors) == 0, errors.constData());
    arguments[0] = topicsJs;
    arguments[1] = QStringLiteral("topicsJs");
    QVERIFY2(
        runNode(QStringLiteral("write_js_document.js"), arguments, compact(topics), &errors) == 0, errors.constData());

    QCOMPARE(JsParserObject::read(QStringLiteral("scriptsJs"), scriptsJs, true), scripts);
    const ScriptsJsParser index(m_root, true);
    QCOMPARE(index.getExportedScriptInformations().keys(), scripts.keys());
    for (const ExportedScriptInformation& esi : sampleRecords())
        QCOMPARE(index.getExportedScriptInformation(esi.id()), esi);

    const QJsonArray loadedTopics = JsParserArray::read(QStringLiteral("topicsJs"), topicsJs, true);
    QCOMPARE(loadedTopics, topics);
    const QVector<Topic> read = Topic::topicsFromJson(QJsonArray{loadedTopics.at(0), loadedTopics.at(1)});
    QCOMPARE(read.at(0).description, awkwardText);
    QCOMPARE(read.at(1).filename, QStringLiteral("Übung 1.mp4"));
}

QTEST_GUILESS_MAIN(tst_JsClients)
#include "tst_jsclients.moc"
