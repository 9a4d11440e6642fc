#include "testsupport.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <map>
#include <memory>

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

// A compile of a source that includes json_object.h and evaluates each of
// `expressions` with a const TarnUtils::JsonObject named object in scope.
// It starts at once, so that the probes of a run compile side by side.
class Probe
{
public:
    Probe(const QString& source, const QList<QByteArray>& expressions)
    {
        QByteArray body;
        for (const QByteArray& expression : expressions)
            body += "    static_cast<void>(" + expression + ");\n";
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write("#include <json_object.h>\n\nvoid probe(const TarnUtils::JsonObject& object)\n{\n" + body + "}\n");
        file.close();
        m_compiler.setProcessChannelMode(QProcess::MergedChannels);
        m_compiler.start(QStringLiteral(BDL2_CXX_COMPILER), {QStringLiteral("@" BDL2_PROBE_FLAGS), source});
        m_started = true;
    }

    // Waits for the compiler to end.
    Compilation result()
    {
        if (!m_started || !m_compiler.waitForStarted() || !m_compiler.waitForFinished(Bdl2Test::Timeouts::longest()))
            return {};
        return {true, m_compiler.exitStatus() == QProcess::NormalExit ? m_compiler.exitCode() : -1,
            QString::fromUtf8(m_compiler.readAll())};
    }

private:
    bool m_started = false;
    QProcess m_compiler;
};

struct UnsupportedRead
{
    const char* name;
    QByteArray expression;
    QString message;
};

const QList<UnsupportedRead>& unsupportedReads()
{
    static const QList<UnsupportedRead> reads = {
        {"value<bool>", "object.value<bool>(\"k\")", readMessage},
        {"value<double>", "object.value<double>(\"k\")", readMessage},
        {"value<qint64>", "object.value<qint64>(\"k\")", readMessage},
        {"value<QJsonObject>", "object.value<QJsonObject>(\"k\")", readMessage},
        {"value<void>, null has no value", "object.value<void>(\"k\")", readMessage},
        {"valueOr<bool>", "object.valueOr<bool>(\"k\", false)", readMessage},
        {"valueOr<double>", "object.valueOr<double>(\"k\", 0.5)", readMessage},
        {"contains<bool>", "object.contains<bool>(\"k\")", testMessage},
        {"contains<QJsonArray>", "object.contains<QJsonArray>(\"k\")", testMessage},
    };
    return reads;
}

// Every instance the library documents.
const QList<QByteArray> supportedReads = {"object.value<int>(\"k\")", "object.value<QString>(\"k\")",
    "object.valueOr<int>(\"k\", 1)", "object.valueOr<QString>(\"k\", QString())", "object.contains<int>(\"k\")",
    "object.contains<QString>(\"k\")", "object.contains<void>(\"k\")", "object.isNull(\"k\")"};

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
    // The probes of the unsupported reads by expression, and of the supported ones.
    std::map<QByteArray, std::unique_ptr<Probe>> m_unsupported;
    std::unique_ptr<Probe> m_supported;
};

void tst_JsonObjectTypes::initTestCase()
{
    QVERIFY(m_dir.isValid());
    if (!QFileInfo(QStringLiteral(BDL2_CXX_COMPILER)).isExecutable())
        QSKIP("the compiler this project was configured with is not there: " BDL2_CXX_COMPILER);
    QVERIFY2(QFileInfo::exists(QStringLiteral(BDL2_PROBE_FLAGS)), BDL2_PROBE_FLAGS " is not generated");
    int number = 0;
    for (const UnsupportedRead& read : unsupportedReads()) {
        const QString source = m_dir.filePath(QStringLiteral("probe-%1.cpp").arg(++number));
        m_unsupported[read.expression] = std::make_unique<Probe>(source, QList<QByteArray>{read.expression});
    }
    m_supported = std::make_unique<Probe>(m_dir.filePath(QStringLiteral("supported.cpp")), supportedReads);
}

void tst_JsonObjectTypes::unsupportedTypeNamesTheSupportedOnes_data()
{
    QTest::addColumn<QByteArray>("expression");
    QTest::addColumn<QString>("message");

    for (const UnsupportedRead& read : unsupportedReads())
        QTest::newRow(read.name) << read.expression << read.message;
}

// The first error is the plain message, whatever the compiler adds after it.
void tst_JsonObjectTypes::unsupportedTypeNamesTheSupportedOnes()
{
    QFETCH(QByteArray, expression);
    QFETCH(QString, message);

    const Compilation result = m_unsupported.at(expression)->result();
    QVERIFY2(result.started, "the compiler did not run to its end");
    QVERIFY2(result.exitCode != 0, qPrintable(QStringLiteral("compiled:\n") + result.output));
    const QString error = firstError(result.output);
    QVERIFY2(error.contains(message), qPrintable(QStringLiteral("first error: ") + error));
}

// Every instance the library documents compiles, in one source.
void tst_JsonObjectTypes::supportedTypesCompile()
{
    const Compilation result = m_supported->result();
    QVERIFY2(result.started, "the compiler did not run to its end");
    QVERIFY2(result.exitCode == 0, qPrintable(result.output));
}

QTEST_GUILESS_MAIN(tst_JsonObjectTypes)
#include "tst_jsonobjecttypes.moc"
