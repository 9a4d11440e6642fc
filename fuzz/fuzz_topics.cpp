// The topics of an arbitrary topics file: they read or throw a JSON
// exception; every topic read describes its object, and a topic object made
// from a topic's fields reads back to the same topic.
#include "fuzzcheck.h"

#include "js_parser.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

using ArrayDocument = BindleManager::JsParser<TarnUtils::JsonArray, QJsonArray>;
using BindleManager::Topic;

namespace {

// Compares field by field, so a field added to Topic needs adding here and in toJson(), or the
// round trip won't check it. With filterSet compared too, a given filter of -1 differs from an
// unset one, which also reads -1.
bool sameTopic(const Topic& a, const Topic& b)
{
    return a.id == b.id && a.channel == b.channel && a.description == b.description && a.type == b.type
        && a.start == b.start && a.duration == b.duration && a.filename == b.filename && a.filter == b.filter
        && a.filterSet == b.filterSet;
}

QJsonObject toJson(const Topic& t)
{
    QJsonObject o;
    o.insert(QLatin1String("channel"), t.channel);
    o.insert(QLatin1String("description"), t.description);
    o.insert(QLatin1String("duration"), t.duration);
    o.insert(QLatin1String("filename"), t.filename);
    // An unset filter goes out as null, not as its -1, which would read back as a given filter.
    o.insert(QLatin1String("filter"), t.filterSet ? QJsonValue(t.filter) : QJsonValue(QJsonValue::Null));
    o.insert(QLatin1String("id"), t.id);
    o.insert(QLatin1String("start"), t.start);
    o.insert(QLatin1String("type"), t.type);
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QJsonArray array;
    try {
        array = ArrayDocument::parse(bytes)();
    } catch (const std::runtime_error&) {
        return 0;
    }
    QVector<Topic> topics;
    try {
        // Only JsonError counts as a refusal of the elements; another exception type escapes and
        // ends the run as a failure.
        topics = Topic::topicsFromJson(array);
    } catch (const TarnUtils::JsonError&) {
        return 0;
    }
    Bdl2Fuzz::require(topics.size() == array.size(), "one topic per element");
    for (qsizetype i = 0; i < topics.size(); ++i) {
        const Topic& topic = topics.at(i);
        // For a missing key value() gives Undefined, for which isNull() is false, so only an
        // explicit null counts as unset below.
        const QJsonValue filter = array.at(i).toObject().value(QLatin1String("filter"));
        Bdl2Fuzz::require(topic.filterSet == !filter.isNull(), "filterSet says whether the filter is given");
        Bdl2Fuzz::require(topic.filterSet || topic.filter == -1, "an unset filter reads -1");
        // Runs outside the try blocks: a topic already read must convert back without throwing.
        Bdl2Fuzz::require(sameTopic(Topic::topicFromJson(toJson(topic)), topic), "a topic's fields read back the same");
    }
    return 0;
}
