/*
 * Turns a topics file's JSON array into Topic records and a record back into JSON. readTopicsJs()
 * reads the bytes and hands them to topicsOfJsDocument(), which builds the array document, rejects
 * text that did not parse and converts the elements. A failing element ends the conversion, and
 * its JSON error is thrown again as a type that also carries the element's position.
 */
#include "topic.h"
#include "document_content_p.h"
#include "topics_document_p.h"

#include "tools.h"
#include "tools_p.h"

namespace BindleManager {

TopicError::TopicError(int index)
    : m_index(index)
{
}

TopicError::~TopicError() = default;

int TopicError::index() const noexcept
{
    return m_index;
}

TopicKeyError::TopicKeyError(const std::string& message, int index)
    : TarnUtils::JsonKeyError(message)
    , TopicError(index)
{
}

TopicKeyError::~TopicKeyError() = default;

TopicTypeError::TopicTypeError(const std::string& message, int index)
    : TarnUtils::JsonTypeError(message)
    , TopicError(index)
{
}

TopicTypeError::~TopicTypeError() = default;

Topic Topic::topicFromJson(const QJsonObject& obj)
{
    const TarnUtils::JsonObject o(obj);
    const TarnUtils::JsonObject::Key filterKey(QStringLiteral("filter"));
    Topic t;
    t.id = o.value<int>(QStringLiteral("id"));
    t.channel = o.value<int>(QStringLiteral("channel"));
    t.description = o.value<QString>(QStringLiteral("description"));
    t.type = o.value<int>(QStringLiteral("type"));
    t.start = o.value<int>(QStringLiteral("start"));
    t.duration = o.value<int>(QStringLiteral("duration"));
    // "src" is read, and type-checked, even where "filename" wins.
    const QString src = o.valueOr<QString>(QStringLiteral("src"), QString());
    t.filename = o.valueOr<QString>(QStringLiteral("filename"), src);
    // Null gives -1 and filterSet false, while 5 gives 5 and filterSet true. Any other type makes
    // value<int>() throw before filterSet is assigned.
    t.filter = o.isNull(filterKey) ? -1 : o.value<int>(filterKey);
    t.filterSet = o.contains<int>(filterKey);
    return t;
}

// "src" is not written: a topic whose name came from "src" goes out with it under "filename",
// which topicFromJson() prefers when reading.
QJsonObject Topic::toJson() const
{
    return QJsonObject{
        {QLatin1String("id"), id},
        {QLatin1String("channel"), channel},
        {QLatin1String("description"), description},
        {QLatin1String("type"), type},
        {QLatin1String("start"), start},
        {QLatin1String("duration"), duration},
        {QLatin1String("filename"), filename},
        {QLatin1String("filter"), filterSet ? QJsonValue(filter) : QJsonValue(QJsonValue::Null)},
    };
}

QVector<Topic> Topic::topicsFromJson(const QJsonArray& arr)
{
    QVector<Topic> ret;
    ret.reserve(arr.size());
    // A JSON text holds fewer than 2^31 values, so the position fits an int.
    for (int index = 0; index < int(arr.size()); ++index) {
        try {
            // toObject() gives an empty object for an element of another type, so in [{...}, 7]
            // with a valid first element the 7 fails on "id" with index 1.
            ret.append(topicFromJson(arr.at(index).toObject()));
        } catch (const TarnUtils::JsonKeyError& e) {
            // The new error still derives from the caught JSON type, so handlers for either base
            // match it.
            throw TopicKeyError(e.what(), index);
        } catch (const TarnUtils::JsonTypeError& e) {
            throw TopicTypeError(e.what(), index);
        }
    }
    return ret;
}

QVector<Topic> readTopicsJs(const QString& root, const QString& scriptId, bool mustExist)
{
    const QString path = topicsJsLocation(root, scriptId);
    // Other hosts save topics files too: a stale handle is tried again, as
    // readScriptsJs() tries it.
    constexpr int staleAttempts = 10;
    return topicsOfJsDocument(
        path, readFileRetryingStale(path, mustExist, staleAttempts, maxJsDocumentSize()), mustExist);
}

QVector<Topic> topicsOfJsDocument(const QString& path, const QByteArray& content, bool mustExist)
{
    const TopicsDocument document(path, content, mustExist);
    // Must come before the conversion: an array left unset by a parse failure would otherwise pass
    // for a file without topics.
    document.requireParsed(content);
    return judgingContent(path, content, [&] { return Topic::topicsFromJson(document.get()); });
}

} // namespace BindleManager
