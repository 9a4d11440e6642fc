// The object document from arbitrary bytes: it loads or throws a
// std::runtime_error (JsonParseError and JsonTypeError included), and what
// loads, written in the document format, loads again to the same object.
#include "fuzzcheck.h"

#include "js_parser.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

using ObjectDocument = BindleManager::JsParser<TarnUtils::JsonObject, QJsonObject>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    TarnUtils::JsonObject loaded;
    try {
        loaded = ObjectDocument::parse(bytes);
    } catch (const std::runtime_error&) {
        return 0;
    }
    Bdl2Fuzz::require(loaded.isValid(), "a parsed object is set");
    const QByteArray saved
        = "globalThis.fuzz = \n" + QJsonDocument(loaded.object()).toJson(QJsonDocument::Indented) + ";";
    const TarnUtils::JsonObject again = ObjectDocument::parse(saved);
    Bdl2Fuzz::require(again == loaded, "a saved object loads again the same");
    return 0;
}
