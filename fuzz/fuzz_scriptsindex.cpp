// The scripts index from an arbitrary "scripts.js": it loads or throws a
// std::runtime_error; what loads saves, loads again to the same records, and
// saves again to the same bytes.
#include "fuzzcheck.h"

#include "js_parser.h"
#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace {

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One bindle for the whole run: a directory per input would cost more than the input.
    static const QTemporaryDir dir;
    static const bool ready = QDir(dir.path()).mkpath(QStringLiteral("scripts"));
    Bdl2Fuzz::require(dir.isValid() && ready, "a temporary bindle");
    const QString root = dir.path();
    const QString path = BindleManager::scriptsJsLocation(root);
    {
        QFile file(path);
        Bdl2Fuzz::require(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "scripts.js can be written");
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }

    std::optional<BindleManager::ScriptsJsParser> index;
    try {
        index.emplace(root, false);
    } catch (const std::runtime_error&) {
        return 0;
    }
    index->save();
    const QByteArray saved = contentOf(path);

    BindleManager::ScriptsJsParser again(root, true);
    Bdl2Fuzz::require(again.getExportedScriptInformations() == index->getExportedScriptInformations(),
        "a saved index loads again the same");
    again.save();
    Bdl2Fuzz::require(contentOf(path) == saved, "a loaded index saves to the same bytes");
    return 0;
}
