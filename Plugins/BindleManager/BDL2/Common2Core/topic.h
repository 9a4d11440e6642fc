/// @file
/// The topic record of an exported script, read from the array of its topics
/// file "topics.js", and the errors that say which topic is not valid.
#pragma once

#include "bdl2commoncore_export.h"
#include "js_document.h"
#include "json_object.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

#include <string>

namespace BindleManager {

/// Which topic of a topics file's array an error is about: the common base
/// of TopicKeyError and TopicTypeError, so that one handler gets the
/// position for either. Not a std::exception itself; the message is the
/// JSON error's what().
class BDL2COMMONCORE_EXPORT TopicError
{
public:
    virtual ~TopicError();

    /// The topic's position in the array, from 0.
    int index() const noexcept;

protected:
    /// The error about the topic at index.
    explicit TopicError(int index);

private:
    int m_index;
};

/// A member of a topic object is missing ("no element with key: <key>"),
/// also where the element is no object at all.
class BDL2COMMONCORE_EXPORT TopicKeyError : public TarnUtils::JsonKeyError, public TopicError
{
public:
    /// The key error's message and the topic's position.
    TopicKeyError(const std::string& message, int index);
    ~TopicKeyError() override;
};

/// A member of a topic object is of the wrong type ("JSON value not of type
/// Int - key: <key>", or String).
class BDL2COMMONCORE_EXPORT TopicTypeError : public TarnUtils::JsonTypeError, public TopicError
{
public:
    /// The type error's message and the topic's position.
    TopicTypeError(const std::string& message, int index);
    ~TopicTypeError() override;
};

/// One topic of an exported script, read from the array of its topics file.
/// The integers are the topic object's, carried unchanged.
struct BDL2COMMONCORE_EXPORT Topic
{
    /// "id".
    int id = 0;
    /// "channel".
    int channel = 0;
    /// "description".
    QString description;
    /// "type".
    int type = 0;
    /// "start".
    int start = 0;
    /// "duration".
    int duration = 0;
    /// File name of the topic's file in the topics directory; may be empty.
    QString filename;
    /// -1 when the topic has no filter (filterSet false).
    int filter = 0;
    /// Whether "filter" holds an integer rather than null.
    bool filterSet = false;

    /// One topic object.
    /// @throws TarnUtils::JsonKeyError, TarnUtils::JsonTypeError naming the
    ///         first member that is missing or of the wrong type.
    static Topic topicFromJson(const QJsonObject& obj);
    /// Every element of a topics file's array, in order; the first element
    /// that is not a valid topic object ends the call (an element that is no
    /// object reads as one without members: "no element with key: id").
    /// @throws TopicKeyError, TopicTypeError with topicFromJson()'s message and
    ///         the position of that element; handlers for
    ///         TarnUtils::JsonKeyError and TarnUtils::JsonTypeError catch them.
    static QVector<Topic> topicsFromJson(const QJsonArray& arr);

    /// The topic object, the inverse of topicFromJson(): "id", "channel",
    /// "description", "type", "start", "duration", "filename" (also when
    /// empty) and "filter", which is null where filterSet is false. Read
    /// back it gives the same topic, except that a filter without
    /// filterSet reads as -1. The members are written in Qt's order, by
    /// name: channel, description, duration, filename, filter, id, start,
    /// type. Never validates, and throws nothing but std::bad_alloc.
    QJsonObject toJson() const;
};

/// The topics of the exported script scriptId of the bindle at root, read
/// from its topics file topicsJsLocation(root, scriptId): for hosts that must
/// tell a broken topics file from one without topics. Loads as the array
/// document does (with its log lines), except that JSON text that does not
/// parse throws instead of reading as no topics. A missing or empty file reads
/// as no topics unless mustExist is true. A read that fails because the file
/// was replaced under it ("Stale file handle", on a network file system) is
/// tried again for about a second, as readScriptsJs() tries it.
///
/// The array document's read() with topicsFromJson() keeps reading a broken
/// topics file as no topics.
/// @throws std::runtime_error as the array document's constructor: the file
///         missing (with mustExist), unreadable, empty (with mustExist) or
///         without an opener followed by a closer ("no array in js-file found"),
///         and the errors of topicLocation() for a script id that is not a
///         single path component.
/// @throws JsDocumentParseError where the JSON text does not parse, with the
///         place in the file.
/// @throws TopicKeyError, TopicTypeError as Topic::topicsFromJson().
BDL2COMMONCORE_EXPORT QVector<Topic> readTopicsJs(const QString& root, const QString& scriptId, bool mustExist);

/// The topics of content, the whole content of the topics file at path as
/// readJsDocumentFile() read it: what readTopicsJs() gives for a file of that
/// content, with the same log lines and errors, for a reader that needs the
/// file's bytes as well and reads them once.
/// @throws std::runtime_error, JsDocumentParseError, TopicKeyError,
///         TopicTypeError as readTopicsJs(), but for the file's reading.
BDL2COMMONCORE_EXPORT QVector<Topic> topicsOfJsDocument(const QString& path, const QByteArray& content, bool mustExist);

} // namespace BindleManager
