// Saves through the library on behalf of the fault tests, which run it with
// a fault set up around it (LD_PRELOAD, a file-size limit, another user) or
// kill it mid-save.
//
//   savehelper write PATH SIZE              writeSaveFile of SIZE bytes
//   savehelper open PATH SIZE scope|get     writes SIZE bytes through a SaveFile, prints
//                                           the names in PATH's directory while it is
//                                           open, and commits at the end of its scope or
//                                           through get()->commit()
//   savehelper index ROOT COUNT TAG         saves sampleRecords(COUNT, TAG) at ROOT
//   savehelper loop ROOT COUNT:TAG...       saves the given indexes in turn, forever;
//                                           prints "saving US" once it has saved each
//                                           once, US the microseconds that took
//   savehelper update ROOT FIRST COUNT      adds records of exercises FIRST to FIRST+COUNT-1,
//                                           one updateScriptsJs call each
//   savehelper read ROOT                    loads the index with readScriptsJs and
//                                           prints how many records it holds
//   savehelper load ROOT                    the same with ScriptsJsParser
//   savehelper hold ROOT                    adds a record of exercise 9999 through
//                                           updateScriptsJs and, inside the change,
//                                           prints "holding" and waits to be killed
//
// Exit 0 on success; otherwise the exception's message on stderr and exit 1.
#include "indexfixture.h"
#include "scripts_js_update.h"
#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: savehelper write PATH SIZE | open PATH SIZE scope|get | index ROOT COUNT TAG | loop ROOT "
               "COUNT:TAG... | update ROOT FIRST COUNT | read ROOT | load ROOT | hold ROOT\n",
        stderr);
    return 2;
}

void openAndCommit(const QString& path, int size, bool throughGet)
{
    BindleManager::SaveFile file = BindleManager::openSaveFile(path);
    file->write(QByteArray(size, 'w'));
    const QStringList names = QDir(QFileInfo(path).absolutePath())
                                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        std::printf("%s\n", qPrintable(name));
    std::fflush(stdout);
    if (throughGet && !file.get()->commit())
        throw std::runtime_error("QSaveFile::commit failed: " + file.get()->errorString().toStdString());
}

void loop(const QString& root, const std::vector<std::pair<int, int>>& versions)
{
    // Built once, so the loop spends its time saving.
    std::vector<QVector<BindleManager::ExportedScriptInformation>> indexes;
    for (const auto& [count, tag] : versions)
        indexes.push_back(Bdl2Test::sampleRecords(count, tag));
    BindleManager::ScriptsJsParser index(root, false);
    // Timed here, in the process that is killed, under the load it runs in.
    QElapsedTimer round;
    round.start();
    for (std::size_t i = 0;; ++i) {
        index.setExportedScriptInformations(indexes[i % indexes.size()]);
        index.save();
        if (i + 1 == indexes.size()) {
            std::printf("saving %lld\n", static_cast<long long>(round.nsecsElapsed() / 1000));
            std::fflush(stdout);
        }
    }
}

void update(const QString& root, int first, int count)
{
    for (int exercise = first; exercise < first + count; ++exercise) {
        BindleManager::updateScriptsJs(root, false, [exercise](BindleManager::ScriptsJsParser& index) {
            index.addExportedScriptInformation(Bdl2Test::distinctRecord(exercise));
        });
    }
}

[[noreturn]] void hold(const QString& root)
{
    BindleManager::updateScriptsJs(root, false, [](BindleManager::ScriptsJsParser& index) {
        index.addExportedScriptInformation(Bdl2Test::distinctRecord(9999));
        std::fputs("holding\n", stdout);
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    std::abort();
}

} // namespace

int main(int argc, char** argv)
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
    if (argc < 3)
        return usage();
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString path = QString::fromLocal8Bit(argv[2]);
    try {
        if (mode == QLatin1String("write") && argc == 4) {
            BindleManager::writeSaveFile(path, QByteArray(QByteArray(argv[3]).toInt(), 'w'));
        } else if (mode == QLatin1String("open") && argc == 5
            && (qstrcmp(argv[4], "scope") == 0 || qstrcmp(argv[4], "get") == 0)) {
            openAndCommit(path, QByteArray(argv[3]).toInt(), qstrcmp(argv[4], "get") == 0);
        } else if (mode == QLatin1String("index") && argc == 5) {
            Bdl2Test::saveSampleIndex(path, QByteArray(argv[3]).toInt(), QByteArray(argv[4]).toInt());
        } else if (mode == QLatin1String("loop") && argc > 3) {
            std::vector<std::pair<int, int>> versions;
            for (int i = 3; i < argc; ++i) {
                const QStringList parts = QString::fromLocal8Bit(argv[i]).split(QLatin1Char(':'));
                if (parts.size() != 2)
                    return usage();
                versions.emplace_back(parts[0].toInt(), parts[1].toInt());
            }
            loop(path, versions);
        } else if (mode == QLatin1String("update") && argc == 5) {
            update(path, QByteArray(argv[3]).toInt(), QByteArray(argv[4]).toInt());
        } else if ((mode == QLatin1String("read") || mode == QLatin1String("load")) && argc == 3) {
            const BindleManager::ScriptsJsParser index = mode == QLatin1String("read")
                ? BindleManager::readScriptsJs(path, true)
                : BindleManager::ScriptsJsParser(path, true);
            std::printf("%lld\n", static_cast<long long>(index.getExportedScriptInformations().size()));
        } else if (mode == QLatin1String("hold") && argc == 3) {
            hold(path);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
