#include "testsupport.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

// The typed reads of JsonObject are templates, so a type they do not support
// shows only when a host compiles against them. These tests compile small
// hosts with the project's compiler and the flags its targets use.

namespace {

const QString readMessage = QStringLiteral("JsonObject::value<T> and valueOr<T> read only T = int or QString");
const QString testMessage = QStringLiteral("JsonObject::contains<T> tests only for T = int, QString or void (null)");

struct Compilation
{
    bool started = false;
    int exitCode = -1;
    QString output;
};

// Compiles a source that includes json_object.h and evaluates each of
// `expressions` with a const TarnUtils::JsonObject named object in scope.
Compilation compile(const QString& dir, const QList<QByteArray>& expressions)
{
    QByteArray body;
    for (const QByteArray& expression : expressions)
        body += "    static_cast<void>(" + expression + ");\n";
    const QString source = dir + QStringLiteral("/probe.cpp");
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("#include <json_object.h>\n\nvoid probe(const TarnUtils::JsonObject& object)\n{\n" + body + "}\n");
    file.close();

    QProcess compiler;
    compiler.setProcessChannelMode(QProcess::MergedChannels);
    compiler.start(QStringLiteral(BDL2_CXX_COMPILER), {QStringLiteral("@" BDL2_PROBE_FLAGS), source});
    if (!compiler.waitForStarted() || !compiler.waitForFinished(Bdl2Test::Timeouts::longest()))
        return {};
    return {true, compiler.exitStatus() == QProcess::NormalExit ? compiler.exitCode() : -1,
        QString::fromUtf8(compiler.readAll())};
}

// The first error the compiler reports: the one a reader sees first.
QString firstError(const QString& output)
{
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.contains(QLatin1String("error:")))
            return line;
    }
    return QString();
}

} // namespace

class tst_JsonObjectTypes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void unsupportedTypeNamesTheSupportedOnes_data();
    void unsupportedTypeNamesTheSupportedOnes();
    void supportedTypesCompile();

private:
    QTemporaryDir m_dir;
};

void tst_JsonObjectTypes::initTestCase()
{
    QVERIFY(m_dir.isValid());
    if (!QFileInfo(QStringLiteral(BDL2_CXX_COMPILER)).isExecutable())
        QSKIP("the compiler this project was configured with is not there: " BDL2_CXX_COMPILER);
    QVERIFY2(QFileInfo::exists(QStringLiteral(BDL2_PROBE_FLAGS)), BDL2_PROBE_FLAGS " is not generated");
}

void tst_JsonObjectTypes::unsupportedTypeNamesTheSupportedOnes_data()
{
    QTest::addColumn<QByteArray>("expression");
    QTest::addColumn<QString>("message");

    QTest::newRow("value<bool>") << QByteArray("object.value<bool>(\"k\")") << readMessage;
    QTest::newRow("value<double>") << QByteArray("object.value<double>(\"k\")") << readMessage;
    QTest::newRow("value<qint64>") << QByteArray("object.value<qint64>(\"k\")") << readMessage;
    QTest::newRow("value<QJsonObject>") << QByteArray("object.value<QJsonObject>(\"k\")") << readMessage;
    QTest::newRow("value<void>, null has no value") << QByteArray("object.value<void>(\"k\")") << readMessage;
    QTest::newRow("valueOr<bool>") << QByteArray("object.valueOr<bool>(\"k\", false)") << readMessage;
    QTest::newRow("valueOr<double>") << QByteArray("object.valueOr<double>(\"k\", 0.5)") << readMessage;
    QTest::newRow("contains<bool>") << QByteArray("object.contains<bool>(\"k\")") << testMessage;
    QTest::newRow("contains<QJsonArray>") << QByteArray("object.contains<QJsonArray>(\"k\")") << testMessage;
}

// The first error is the plain message, whatever the compiler adds after it.
void tst_JsonObjectTypes::unsupportedTypeNamesTheSupportedOnes()
{
    QFETCH(QByteArray, expression);
    QFETCH(QString, message);

    const Compilation result = compile(m_dir.path(), {expression});
    QVERIFY2(result.started, "the compiler did not run to its end");
    QVERIFY2(result.exitCode != 0, qPrintable(QStringLiteral("compiled:\n") + result.output));
    const QString error = firstError(result.output);
    QVERIFY2(error.contains(message), qPrintable(QStringLiteral("first error: ") + error));
}

// Every instance the library documents still compiles, in one source.
void tst_JsonObjectTypes::supportedTypesCompile()
{
    const Compilation result = compile(m_dir.path(),
        {"object.value<int>(\"k\")", "object.value<QString>(\"k\")", "object.valueOr<int>(\"k\", 1)",
            "object.valueOr<QString>(\"k\", QString())", "object.contains<int>(\"k\")",
            "object.contains<QString>(\"k\")", "object.contains<void>(\"k\")", "object.isNull(\"k\")"});
    QVERIFY2(result.started, "the compiler did not run to its end");
    QVERIFY2(result.exitCode == 0, qPrintable(result.output));
}

QTEST_GUILESS_MAIN(tst_JsonObjectTypes)
#include "tst_jsonobjecttypes.moc"
