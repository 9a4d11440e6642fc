// The array document from arbitrary bytes: broken JSON loads as an empty,
// unset array and only a document without brackets throws; what loads,
// written in the document format, loads again to the same array.
#include "fuzzcheck.h"

#include "js_parser.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

using ArrayDocument = BindleManager::JsParser<TarnUtils::JsonArray, QJsonArray>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    TarnUtils::JsonArray loaded;
    try {
        loaded = ArrayDocument::parse(bytes);
    } catch (const std::runtime_error& e) {
        Bdl2Fuzz::require(
            std::strcmp(e.what(), "no array in js-file found") == 0, "broken JSON in an array document is no error");
        return 0;
    }
    if (!loaded.isValid()) {
        Bdl2Fuzz::require(loaded.isEmpty(), "an array that did not parse is empty");
        return 0;
    }
    const QByteArray saved = "globalThis.fuzz = \n" + QJsonDocument(loaded()).toJson(QJsonDocument::Indented) + ";";
    const TarnUtils::JsonArray again = ArrayDocument::parse(saved);
    Bdl2Fuzz::require(again == loaded, "a saved array loads again the same");
    return 0;
}
