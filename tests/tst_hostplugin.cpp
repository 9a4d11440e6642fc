// The bindle manager is a plug-in of a host that knows nothing of the
// library. A plug-in made of the README's code, built by g++ and by clang++
// as a host builds one, is loaded, used and unloaded by such a host, and is
// gone from its memory afterwards.
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

namespace {

// The plug-ins the build made, by compiler; a path is empty where the
// compiler was missing.
struct Plugin
{
    const char* compiler;
    const char* plain; // for dlopen() and QLibrary
    const char* qt;    // for QPluginLoader
};
const Plugin plugins[] = {{"g++", README_PLUGIN_GCC, README_QTPLUGIN_GCC},
    {"clang++", README_PLUGIN_CLANG, README_QTPLUGIN_CLANG}};

// What a tool prints on standard output, or an empty list where it is missing.
QList<QByteArray> outputOf(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted() || !process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput().split('\n');
}

} // namespace

class tst_HostPlugin : public QObject
{
    Q_OBJECT

private slots:
    void pluginUnloads_data();
    void pluginUnloads();
    void pluginHoldsNoUniqueSymbols_data();
    void pluginHoldsNoUniqueSymbols();
    void libraryExportsOnlyItsOwnNames();
};

void tst_HostPlugin::pluginUnloads_data()
{
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("loader");
    for (const Plugin& plugin : plugins) {
        for (const char* loader : {"dlopen", "QLibrary"})
            QTest::addRow("%s, %s", plugin.compiler, loader) << QString::fromUtf8(plugin.plain) << QString::fromUtf8(loader);
        QTest::addRow("%s, QPluginLoader", plugin.compiler) << QString::fromUtf8(plugin.qt) << QStringLiteral("QPluginLoader");
    }
}

// The plug-in adds a script through the locked update (default timeout) and
// removes it twice: the second removal throws a QString out of the library,
// which the README's catch (const QString&) in the plug-in catches. Then the
// host unloads it, and the plug-in is no longer mapped.
void tst_HostPlugin::pluginUnloads()
{
    QFETCH(QString, plugin);
    QFETCH(QString, loader);
    if (plugin.isEmpty())
        QSKIP("this compiler was not found when the project was configured");
    const QTemporaryDir root;
    QVERIFY(root.isValid());

    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("default.warning=false"));
    host.setProcessEnvironment(environment);
    host.start(QStringLiteral(PLUGIN_HOST), {plugin, loader, root.path()});
    QVERIFY(host.waitForFinished(60000));
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(host.readAllStandardOutput()).trimmed(),
        QStringLiteral("added, removed, then not there; unmapped"));
}

void tst_HostPlugin::pluginHoldsNoUniqueSymbols_data()
{
    QTest::addColumn<QString>("plugin");
    for (const Plugin& plugin : plugins)
        QTest::newRow(plugin.compiler) << QString::fromUtf8(plugin.plain);
}

// g++ makes a static constexpr member that the plug-in odr-uses (such as a
// constant named in a default argument) an STB_GNU_UNIQUE symbol, which the
// dynamic linker never unloads.
void tst_HostPlugin::pluginHoldsNoUniqueSymbols()
{
    QFETCH(QString, plugin);
    if (plugin.isEmpty())
        QSKIP("this compiler was not found when the project was configured");
    const QList<QByteArray> lines = outputOf(QStringLiteral("readelf"),
        {QStringLiteral("--wide"), QStringLiteral("--demangle"), QStringLiteral("--syms"), plugin});
    if (lines.isEmpty())
        QSKIP("readelf (binutils) is missing");
    QStringList unique;
    for (const QByteArray& line : lines) {
        if (line.contains(" UNIQUE "))
            unique << QString::fromUtf8(line.simplified());
    }
    QVERIFY2(unique.isEmpty(), qPrintable(unique.join(QLatin1Char('\n'))));
}

// A symbol of another's (the type information of QString, say) that the
// library exported would be bound to a plug-in's own copy of it, and the
// library, which is never unloaded, would keep that plug-in loaded.
void tst_HostPlugin::libraryExportsOnlyItsOwnNames()
{
    const QList<QByteArray> lines = outputOf(
        QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), QStringLiteral("-C"),
                                  QStringLiteral(BDL2_LIBRARY)});
    if (lines.isEmpty())
        QSKIP("nm (binutils) is missing");
    const QRegularExpression own(QStringLiteral(
        "^[0-9a-f]+ [A-Za-z] ((typeinfo|typeinfo name|vtable) for )?(BindleManager|TarnUtils)::"));
    QStringList foreign;
    for (const QByteArray& line : lines) {
        const QString symbol = QString::fromUtf8(line);
        if (!symbol.isEmpty() && !own.match(symbol).hasMatch())
            foreign << symbol;
    }
    QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_HostPlugin)
#include "tst_hostplugin.moc"
