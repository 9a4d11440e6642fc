#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

// Every C++ snippet of README.md and of the guides in docs/ is code a host
// copies: each one is compiled with the project's compiler against the public
// headers as they are installed (the package's folder and the bare names,
// nothing private) and linked into a shared object against the library and
// Qt Core, with no symbol left undefined, so that a hidden function or a
// missing include shows.
//
// A snippet is a ```cpp block and compiles as one translation unit as it
// stands. A snippet that holds statements instead follows the line
// "<!-- snippet: statements -->" (a Markdown comment, not shown): its
// #include lines stay in front and the rest becomes the body of a function.

namespace {

const QByteArray statementsMarker = "<!-- snippet: statements -->";

struct Snippet
{
    int line = 0;
    QByteArray source;
};

// The translation unit of a statements snippet.
QByteArray wrapStatements(const QByteArray& code)
{
    QByteArray includes;
    QByteArray body;
    const QList<QByteArray> lines = code.split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("#include"))
            includes += line + '\n';
        else if (!line.isEmpty())
            body += "    " + line + '\n';
    }
    return includes + "\nvoid readmeSnippet()\n{\n" + body + "}\n";
}

// The C++ snippets of a Markdown text, with the line of their opening fence.
QList<Snippet> cppSnippets(const QByteArray& markdown)
{
    QList<Snippet> snippets;
    const QList<QByteArray> lines = markdown.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].trimmed() != "```cpp")
            continue;
        const qsizetype open = i;
        QByteArray code;
        while (++i < lines.size() && lines[i].trimmed() != "```")
            code += lines[i] + '\n';
        qsizetype before = open - 1;
        while (before >= 0 && lines[before].trimmed().isEmpty())
            --before;
        const bool statements = before >= 0 && lines[before].trimmed() == statementsMarker;
        snippets.append({int(open + 1), statements ? wrapStatements(code) : code});
    }
    return snippets;
}

// README.md and the guides of docs/, relative to the source directory.
QStringList markdownPages()
{
    QStringList pages{QStringLiteral("README.md")};
    const QDir docs(QStringLiteral(BDL2_SOURCE_DIR "/docs"));
    for (const QString& name : docs.entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name))
        pages.append(QStringLiteral("docs/") + name);
    return pages;
}

} // namespace

class tst_Readme : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void snippetCompiles_data();
    void snippetCompiles();

private:
    QTemporaryDir m_dir;
};

void tst_Readme::initTestCase()
{
    QVERIFY(m_dir.isValid());
    if (!QFileInfo(QStringLiteral(BDL2_CXX_COMPILER)).isExecutable())
        QSKIP("the compiler this project was configured with is not there: " BDL2_CXX_COMPILER);
    QVERIFY2(QFileInfo::exists(QStringLiteral(BDL2_SNIPPET_FLAGS)), BDL2_SNIPPET_FLAGS " is not generated");
}

void tst_Readme::snippetCompiles_data()
{
    QTest::addColumn<QByteArray>("source");
    // An empty source fails: pages without C++ snippets mean the fences are
    // no longer found.
    bool found = false;
    for (const QString& page : markdownPages()) {
        QFile file(QStringLiteral(BDL2_SOURCE_DIR "/") + page);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(page + QStringLiteral(": ") + file.errorString()));
        for (const Snippet& snippet : cppSnippets(file.readAll())) {
            QTest::addRow("%s:%d", qPrintable(page), snippet.line) << snippet.source;
            found = true;
        }
    }
    if (!found)
        QTest::newRow("no snippet") << QByteArray();
}

void tst_Readme::snippetCompiles()
{
    QFETCH(QByteArray, source);
    QVERIFY2(!source.isEmpty(), "no ```cpp block found in README.md or docs/*.md");

    const QString file = m_dir.filePath(QStringLiteral("snippet.cpp"));
    QFile out(file);
    QVERIFY2(out.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(out.errorString()));
    out.write(source);
    out.close();

    // The source first: the linker takes a library only for what an object
    // before it needs.
    QProcess compiler;
    compiler.setProcessChannelMode(QProcess::MergedChannels);
    compiler.start(QStringLiteral(BDL2_CXX_COMPILER),
        {file, QStringLiteral("@" BDL2_SNIPPET_FLAGS), QStringLiteral("-o"),
            m_dir.filePath(QStringLiteral("snippet.so"))});
    QVERIFY2(compiler.waitForStarted(), qPrintable(compiler.errorString()));
    QVERIFY2(compiler.waitForFinished(120000), "the compiler did not finish within 120 s");
    const QByteArray output = compiler.readAll();
    QVERIFY2(compiler.exitStatus() == QProcess::NormalExit && compiler.exitCode() == 0,
        (output + "\n--- as compiled:\n" + source).constData());
}

QTEST_GUILESS_MAIN(tst_Readme)
#include "tst_readme.moc"
