// The scripts index's direct writer against Qt's JSON. From an arbitrary
// "scripts.js" that loads: save() writes the head, Qt's toJson() of the
// records' object and the terminator, holds that object afterwards, and the
// base's save() writes the same bytes from it. From the same bytes taken as
// records, awkward strings and numbers included: the writer's text equals
// toJson() of their object.
#include "fuzzcheck.h"

#include "js_parser.h"
#include "scripts_index_writer.h"
#include "tools.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimeZone>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

namespace {

using BindleManager::ExportedScriptInformation;
using BindleManager::ScriptsJsParser;
using ObjectDocument = BindleManager::JsParser<TarnUtils::JsonObject, QJsonObject>;
using Records = QMap<QString, ExportedScriptInformation>;

// A file that cannot be opened reads as empty, which fails the comparisons in compareSave(), since
// the saved text there starts with a head.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncating matters because successive inputs share one path: the tail of a longer earlier text
// would otherwise remain. The file closes on return, so the content is on disk before the index is
// loaded.
void writeContent(const QString& path, const QByteArray& content)
{
    QFile file(path);
    Bdl2Fuzz::require(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "scripts.js can be written");
    Bdl2Fuzz::require(file.write(content) == content.size(), "scripts.js is written whole");
}

// The reference text for both comparisons, made by Qt alone. QJsonObject keeps its keys sorted
// itself, so the order of insertion has no effect.
QByteArray qtJson(const Records& records)
{
    QJsonObject json;
    for (auto it = records.cbegin(); it != records.cend(); ++it)
        json.insert(it.key(), it.value().toJson());
    return QJsonDocument(json).toJson(QJsonDocument::Indented);
}

void compareSave(const QString& root, const QByteArray& content)
{
    const QString path = BindleManager::scriptsJsLocation(root);
    writeContent(path, content);
    std::optional<ScriptsJsParser> index;
    try {
        index.emplace(root, false);
    } catch (const std::exception&) {
        return;
    }

    index->save();
    const QByteArray saved = contentOf(path);
    const QByteArray body = qtJson(index->getExportedScriptInformations());
    Bdl2Fuzz::require(saved == "globalThis.scriptsJs = \n" + body + ";",
        "the saved text is the head, Qt's text of the records' object and the terminator");
    // Compared as JSON text: Qt's operator== also tells apart equal strings
    // that its parser stored in another form (one it stripped of a U+FEFF),
    // which every other reader of the object sees as the same.
    Bdl2Fuzz::require(QJsonDocument(index->get()).toJson(QJsonDocument::Compact)
            == QJsonDocument::fromJson(body).toJson(QJsonDocument::Compact),
        "the held object is the records' object");
    static_cast<ObjectDocument&>(*index).save();
    Bdl2Fuzz::require(contentOf(path) == saved, "the base writes the same bytes from the held object");
}

QString fuzzedText(FuzzedDataProvider& input)
{
    // Mostly ASCII and near it, with surrogates and controls among them.
    QString text;
    const int length = input.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < length; ++i) {
        // Half of the choices keep only the low byte, so 0x4E2D becomes 0x2D, a hyphen; the rest
        // keep the whole unit, which may be a surrogate without its partner.
        const char16_t unit = input.ConsumeIntegral<char16_t>();
        text.append(QChar(input.ConsumeBool() ? char16_t(unit & 0xff) : unit));
    }
    return text;
}

QDateTime fuzzedTime(FuzzedDataProvider& input)
{
    // From before year 1 to after 9999, in UTC, local time or at an offset.
    const qint64 secs = input.ConsumeIntegralInRange<qint64>(-70000000000LL, 300000000000LL);
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return QDateTime();
    case 1:
        return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
    case 2:
        // Offsets run to 14 hours either side of UTC, by the second, so they need not be whole
        // minutes.
        return QDateTime::fromSecsSinceEpoch(secs, QTimeZone(input.ConsumeIntegralInRange<int>(-50400, 50400)));
    default:
        // Local time, and the only case with a fraction of a second, before or after the whole
        // one.
        return QDateTime::fromMSecsSinceEpoch(secs * 1000 + input.ConsumeIntegralInRange<int>(-999, 999));
    }
}

void compareWriter(FuzzedDataProvider& input)
{
    Records records;
    const int count = input.ConsumeIntegralInRange<int>(0, 6);
    // Stops once the input is used up, since further values would no longer vary. With no bytes
    // left at the start the map is empty, and the text of an empty object is compared.
    for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        ExportedScriptInformation esi;
        esi.exercise.id = input.ConsumeIntegral<int>();
        esi.script.id = input.ConsumeIntegral<int>();
        esi.exercise.name = fuzzedText(input);
        esi.script.name = fuzzedText(input);
        esi.script.customName = fuzzedText(input);
        esi.createdAt = fuzzedTime(input);
        // Keyed by the derived id, so a later record with the same id replaces the earlier one and
        // the map may hold fewer than count.
        records.insert(esi.id(), esi);
    }
    Bdl2Fuzz::require(BindleManager::ScriptsIndexWriter::json(records) == qtJson(records),
        "the writer's text of any records is Qt's text of their object");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One directory serves the whole process, which spares creating one per input; compareSave()
    // rewrites the index each time, so nothing carries over from the input before.
    static const QTemporaryDir dir;
    static const bool ready = QDir(dir.path()).mkpath(QStringLiteral("scripts"));
    Bdl2Fuzz::require(dir.isValid() && ready, "a temporary bindle");

    compareSave(dir.path(), QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    // The same bytes are used again from the start, so the writer is compared even when they did
    // not load as an index.
    FuzzedDataProvider input(data, size);
    compareWriter(input);
    return 0;
}
