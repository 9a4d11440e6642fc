// A host that knows nothing of the library: it loads a plug-in that uses it
// (by dlopen(), QLibrary or QPluginLoader), has it change a bindle, unloads
// it and looks whether the plug-in is still mapped.
//
//   pluginhost <plug-in> dlopen|QLibrary|QPluginLoader <root>
//
// prints what the plug-in reported and "unmapped" or "still mapped".
#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>
#include <QtCore/QMetaObject>
#include <QtCore/QPluginLoader>
#include <QtCore/QString>

#include <cstdio>
#include <dlfcn.h>

namespace {

using UseBindle = void (*)(const char* root, char* out, int size);

QString viaFunction(UseBindle useBindle, const QString& root)
{
    char report[256] = {};
    useBindle(root.toUtf8().constData(), report, int(sizeof report));
    return QString::fromUtf8(report);
}

QString viaDlopen(const QString& path, const QString& root)
{
    void* plugin = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!plugin)
        return QStringLiteral("cannot load: ") + QString::fromLocal8Bit(::dlerror());
    QString report = QStringLiteral("no useBindle");
    if (const auto useBindle = reinterpret_cast<UseBindle>(::dlsym(plugin, "useBindle")))
        report = viaFunction(useBindle, root);
    if (::dlclose(plugin) != 0)
        report += QStringLiteral("; dlclose failed");
    return report;
}

QString viaQLibrary(const QString& path, const QString& root)
{
    QLibrary plugin(path);
    if (!plugin.load())
        return QStringLiteral("cannot load: ") + plugin.errorString();
    QString report = QStringLiteral("no useBindle");
    if (const auto useBindle = reinterpret_cast<UseBindle>(plugin.resolve("useBindle")))
        report = viaFunction(useBindle, root);
    if (!plugin.unload())
        report += QStringLiteral("; unload failed: ") + plugin.errorString();
    return report;
}

// QPluginLoader keeps what it loaded unless told otherwise: a host that
// unloads its plug-ins clears PreventUnloadHint before load().
QString viaQPluginLoader(const QString& path, const QString& root)
{
    QPluginLoader loader(path);
    loader.setLoadHints(loader.loadHints() & ~QLibrary::PreventUnloadHint);
    QObject* plugin = loader.instance();
    if (!plugin)
        return QStringLiteral("cannot load: ") + loader.errorString();
    QString report = QStringLiteral("no useBindle");
    QMetaObject::invokeMethod(plugin, "useBindle", Q_RETURN_ARG(QString, report), Q_ARG(QString, root));
    if (!loader.unload())
        report += QStringLiteral("; unload failed: ") + loader.errorString();
    return report;
}

bool mapped(const QString& path)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return true;
    return maps.readAll().contains(QFile::encodeName(QFileInfo(path).canonicalFilePath()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: pluginhost PLUG-IN dlopen|QLibrary|QPluginLoader ROOT\n");
        return 2;
    }
    const QString path = QFile::decodeName(argv[1]);
    const QByteArray loader = argv[2];
    const QString root = QFile::decodeName(argv[3]);
    QString report;
    if (loader == "dlopen")
        report = viaDlopen(path, root);
    else if (loader == "QLibrary")
        report = viaQLibrary(path, root);
    else
        report = viaQPluginLoader(path, root);
    std::printf("%s; %s\n", report.toUtf8().constData(), mapped(path) ? "still mapped" : "unmapped");
    return 0;
}
