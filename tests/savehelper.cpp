// Saves through the library on behalf of the fault tests, which run it with
// a fault set up around it (LD_PRELOAD, a file-size limit, another user) or
// kill it mid-save.
//
//   savehelper write PATH SIZE              writeSaveFile of SIZE bytes
//   savehelper index ROOT COUNT TAG         saves sampleRecords(COUNT, TAG) at ROOT
//   savehelper loop ROOT COUNT:TAG...       saves the given indexes in turn, forever;
//                                           prints "saving" once the first is saved
//
// Exit 0 on success; otherwise the exception's message on stderr and exit 1.
#include "indexfixture.h"
#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QLoggingCategory>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: savehelper write PATH SIZE | index ROOT COUNT TAG | loop ROOT COUNT:TAG...\n", stderr);
    return 2;
}

void loop(const QString& root, const std::vector<std::pair<int, int>>& versions)
{
    // Built once, so the loop spends its time saving.
    std::vector<QVector<BindleManager::ExportedScriptInformation>> indexes;
    for (const auto& [count, tag] : versions)
        indexes.push_back(Bdl2Test::sampleRecords(count, tag));
    BindleManager::ScriptsJsParser index(root, false);
    for (std::size_t i = 0;; ++i) {
        index.setExportedScriptInformations(indexes[i % indexes.size()]);
        index.save();
        if (i == 0) {
            std::fputs("saving\n", stdout);
            std::fflush(stdout);
        }
    }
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
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
