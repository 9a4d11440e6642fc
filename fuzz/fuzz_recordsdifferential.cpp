// The records-only read of an arbitrary "scripts.js" against the library's
// load: both give the same records, member by member, or both fail with the
// same exception, message and place.
#include "fuzzcheck.h"

#include "js_parser.h"
#include "scripts_js_records.h"
#include "scripts_js_update.h"
#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>

namespace {

using namespace BindleManager;

// What a read ended in: its records, or the exception's type, message and
// the place it names.
struct Outcome
{
    QList<ScriptsJsRecord> records;
    std::string error;
};

std::string describe(const std::exception& e)
{
    std::string text = std::string(typeid(e).name()) + ": " + e.what();
    if (const auto* record = dynamic_cast<const ScriptsJsRecordError*>(&e))
        text += " member " + record->member().toStdString();
    if (const auto* parse = dynamic_cast<const JsDocumentParseError*>(&e))
        text += " at " + std::to_string(parse->line()) + ":" + std::to_string(parse->column());
    return text;
}

template<typename Read>
Outcome outcomeOf(Read read)
{
    Outcome outcome;
    try {
        outcome.records = read();
    } catch (const std::exception& e) {
        outcome.error = describe(e);
    }
    return outcome;
}

// The records as the library's load lists them.
QList<ScriptsJsRecord> loadedRecords(const QString& root)
{
    const ScriptsJsParser index = readScriptsJs(root, false);
    QList<ScriptsJsRecord> records;
    const QJsonObject json = index.get();
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        records.append({it.key(),
            ExportedScriptInformation::fromJson(
                it.value(), true, ExportedScriptInformation::UploadState::BdlUnknownUploadState),
            true});
    }
    return records;
}

bool sameRecords(const QList<ScriptsJsRecord>& a, const QList<ScriptsJsRecord>& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i).member != b.at(i).member || a.at(i).record != b.at(i).record)
            return false;
        // Both in one zone: the same instant is not enough.
        if (a.at(i).record.createdAt.timeSpec() != b.at(i).record.createdAt.timeSpec())
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const QTemporaryDir dir;
    static const bool ready = QDir(dir.path()).mkpath(QStringLiteral("scripts"));
    Bdl2Fuzz::require(dir.isValid() && ready, "a temporary bindle");
    const QString root = dir.path();
    {
        QFile file(scriptsJsLocation(root));
        Bdl2Fuzz::require(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "scripts.js can be written");
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    const Outcome read = outcomeOf([&] { return readScriptsJsRecords(root, false); });
    const Outcome loaded = outcomeOf([&] { return loadedRecords(root); });
    Bdl2Fuzz::require(read.error == loaded.error, "the same error as the load");
    Bdl2Fuzz::require(sameRecords(read.records, loaded.records), "the same records as the load");
    return 0;
}
