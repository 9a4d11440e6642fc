// A host of libBdl2CommonCore.so taking the library's two ways into a bindle
// of its own making: it adds an exported script to the scripts index through
// the locked update (under the bindle's writer lock, so that other writers of
// the same bindle lose nothing), then reads the topics of that script. It
// keeps its own warnings and drops the library's log lines, and checks that
// the library it runs with fits the headers it was built with.
//
// Built from the installed package only, with CMake (see CMakeLists.txt) or
// with pkg-config:
//
//   g++ main.cpp -o bdl2-host $(pkg-config --cflags --libs Bdl2CommonCore)

#include <Bdl2CommonCore/bdl2commoncore_version.h>
#include <Bdl2CommonCore/js_parser.h>
#include <Bdl2CommonCore/log_filter.h>
#include <Bdl2CommonCore/scripts_js_update.h>
#include <Bdl2CommonCore/tools.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLatin1String>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVersionNumber>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace {

using ArrayDocument = BindleManager::JsParser<TarnUtils::JsonArray, QJsonArray>;

const QString topicsGlobalName = QStringLiteral("topicsJs");

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
}

// A library of the same major version and at least the headers' version
// has everything the host was built against.
void checkLibraryVersion()
{
    const QVersionNumber built(
        BDL2COMMONCORE_VERSION_MAJOR, BDL2COMMONCORE_VERSION_MINOR, BDL2COMMONCORE_VERSION_PATCH);
    const QVersionNumber running = QVersionNumber::fromString(QLatin1String(BindleManager::libraryVersion()));
    if (running.majorVersion() != built.majorVersion() || running < built)
        throw std::runtime_error("built against Bdl2CommonCore " + built.toString().toStdString()
            + ", but running with " + running.toString().toStdString());
    say(QStringLiteral("built against Bdl2CommonCore %1, running with %2").arg(built.toString(), running.toString()));
}

// The library leaves creating directories to its host.
void makeDirectory(const QString& path)
{
    if (!QDir().mkpath(path))
        throw std::runtime_error("cannot create directory " + path.toStdString());
}

QString addExportedScript(const QString& root)
{
    BindleManager::ExportedScriptInformation esi;
    esi.exercise = {12, QStringLiteral("Fractions")};
    esi.script = {5, QStringLiteral("Adding fractions"), QStringLiteral("intro")};
    esi.setLocal(QDateTime::currentDateTimeUtc());

    makeDirectory(BindleManager::scriptsLocation(root));
    BindleManager::updateScriptsJs(
        root, false, [&esi](BindleManager::ScriptsJsParser& index) { index.addExportedScriptInformation(esi); });
    say(QStringLiteral("added exported script %1 and saved %2").arg(esi.id(), BindleManager::scriptsJsLocation(root)));

    const BindleManager::ScriptsJsParser reloaded = BindleManager::readScriptsJs(root, true);
    const BindleManager::ExportedScriptInformation& stored = reloaded.getExportedScriptInformation(esi.id());
    say(QStringLiteral("the saved index holds %1 exported script(s); %2 is \"%3\" of exercise \"%4\"")
            .arg(reloaded.getExportedScriptInformations().size())
            .arg(stored.id(), stored.script.name, stored.exercise.name));
    return esi.id();
}

void writeTopics(const QString& root, const QString& scriptId)
{
    const QJsonArray topics{
        QJsonObject{{QStringLiteral("id"), 1}, {QStringLiteral("channel"), 0},
            {QStringLiteral("description"), QStringLiteral("What a fraction is")}, {QStringLiteral("type"), 1},
            {QStringLiteral("start"), 0}, {QStringLiteral("duration"), 90},
            {QStringLiteral("filename"), QStringLiteral("intro.mp4")}, {QStringLiteral("filter"), QJsonValue()}},
        QJsonObject{{QStringLiteral("id"), 2}, {QStringLiteral("channel"), 1},
            {QStringLiteral("description"), QStringLiteral("Common denominators")}, {QStringLiteral("type"), 2},
            {QStringLiteral("start"), 90}, {QStringLiteral("duration"), 120},
            {QStringLiteral("src"), QStringLiteral("denominators.mp4")}, {QStringLiteral("filter"), 3}},
    };
    makeDirectory(BindleManager::topicsLocation(root, scriptId));
    ArrayDocument::write(topicsGlobalName, topics, BindleManager::topicsJsLocation(root, scriptId), false);
}

void readTopics(const QString& root, const QString& scriptId)
{
    const QString path = BindleManager::topicsJsLocation(root, scriptId);
    const QVector<BindleManager::Topic> topics
        = BindleManager::Topic::topicsFromJson(ArrayDocument::read(topicsGlobalName, path, true));
    say(QStringLiteral("read %1 topic(s) of %2 from %3").arg(topics.size()).arg(scriptId, path));
    for (const BindleManager::Topic& topic : topics) {
        const QString filter = topic.filterSet ? QString::number(topic.filter) : QStringLiteral("none");
        say(QStringLiteral("  topic %1: \"%2\" at %3 s for %4 s, file %5, filter %6")
                .arg(topic.id)
                .arg(topic.description)
                .arg(topic.start)
                .arg(topic.duration)
                .arg(BindleManager::topicLocation(root, scriptId, topic.filename), filter));
    }
}

} // namespace

int main()
{
    // The library traces every load at warning level; this host drops those
    // lines and keeps its own warnings.
    BindleManager::LogFilter::install();

    try {
        checkLibraryVersion();
        const QTemporaryDir dir;
        if (!dir.isValid())
            throw std::runtime_error("cannot create a temporary directory: " + dir.errorString().toStdString());
        const QString root = dir.filePath(QStringLiteral("bindle"));

        const QString scriptId = addExportedScript(root);
        writeTopics(root, scriptId);
        readTopics(root, scriptId);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bdl2-host: %s\n", e.what());
    } catch (const QString& message) {
        std::fprintf(stderr, "bdl2-host: %s\n", message.toUtf8().constData());
    }
    return 1;
}
