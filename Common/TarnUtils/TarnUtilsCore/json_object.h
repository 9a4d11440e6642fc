/// @file
/// JSON utilities: checked wrappers around Qt's JSON object and array, typed
/// member access that names the key in its errors, and the JSON exception types.
///
/// Everything here is inline. The exception classes have default visibility so
/// that a host can catch them by type across shared-object boundaries; nothing
/// else of this header is exported from any library.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>
#include <QtCore/QJsonValue>
#include <QtCore/QString>
#include <QtCore/qcompilerdetection.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

/// Checked access to Qt's JSON values, header only. The message (what()) of
/// every exception here is UTF-8 text: keys and Qt's error texts are
/// converted with QString::toStdString().
namespace TarnUtils {

/// Common base of the key and type errors; never thrown as such.
class Q_DECL_EXPORT JsonError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A member that was asked for is missing.
class Q_DECL_EXPORT JsonKeyError : public JsonError
{
public:
    using JsonError::JsonError;
};

/// A value, or a document's root, is not of the type asked for.
class Q_DECL_EXPORT JsonTypeError : public JsonError
{
public:
    using JsonError::JsonError;
};

/// The longest JSON text, in bytes, that QJsonDocument::fromJson takes: Qt 6
/// hands the length to its parser as an int, and a longer text would be cut
/// or refused as an "illegal value".
inline constexpr qsizetype maxJsonTextSize = std::numeric_limits<int>::max();

/// JSON text that Qt cannot parse, or that is too large for Qt's parser.
/// Deliberately not a JsonError: a handler for key and type errors must not
/// swallow broken input.
class Q_DECL_EXPORT JsonParseError : public std::runtime_error
{
public:
    /// The message carries Qt's error text and the offset where parsing stopped.
    explicit JsonParseError(const QJsonParseError& err)
        : std::runtime_error(
            "json parse error: " + err.errorString().toStdString() + " - at offset " + std::to_string(err.offset))
    {
    }

    /// A text of `size` bytes, more than maxJsonTextSize: refused before parsing.
    static JsonParseError tooLarge(qsizetype size)
    {
        QJsonParseError err;
        err.error = QJsonParseError::DocumentTooLarge;
        return JsonParseError("json parse error: " + err.errorString().toStdString() + " - " + std::to_string(size)
            + " bytes, at most " + std::to_string(maxJsonTextSize) + " can be parsed");
    }

private:
    explicit JsonParseError(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

/// Bounds of an integral type as JSON numbers may express it.
template<typename Int>
struct JsonLimits
{
    /// @{
    /// The smallest and the largest value that converts.
    static Int lowest() { return std::numeric_limits<Int>::lowest(); }
    static Int max() { return std::numeric_limits<Int>::max(); }
    /// @}
};

/// Value extractors: decide whether a JSON value counts as a T, and convert it.
/// There are extractors for int and QString, and one for void that stands for
/// null and only tests.
template<typename T>
struct JsonValue;

/// Whether JsonObject::value<T> and valueOr<T> can read a T: int and QString.
template<typename T>
inline constexpr bool isJsonReadable = std::is_same_v<T, int> || std::is_same_v<T, QString>;

/// Whether JsonObject::contains<T> can test for a T: the readable types, and
/// void for null.
template<typename T>
inline constexpr bool isJsonTestable = isJsonReadable<T> || std::is_void_v<T>;

/// A JSON string.
template<>
struct JsonValue<QString>
{
    /// Whether value is a string.
    static bool matchesType(const QJsonValue& value) { return value.isString(); }
    /// The string.
    /// @throws JsonTypeError "JSON value not of type String" for any other value.
    static QString value(const QJsonValue& value)
    {
        if (!value.isString())
            throw JsonTypeError("JSON value not of type String");
        return value.toString();
    }
};

/// JSON null: only tested for, it has no value to convert.
template<>
struct JsonValue<void>
{
    /// Whether value is null.
    static bool matchesType(const QJsonValue& value) { return value.isNull(); }
};

/// Integral extractor: a JSON number that is whole and within JsonLimits<Int>.
template<typename Int>
struct JsonIntValue
{
    /// Whether value is such a number; fractions, NaN and numbers out of range are not.
    static bool matchesType(const QJsonValue& value)
    {
        if (!value.isDouble())
            return false;
        const double val = value.toDouble(0.0);
        if (val < static_cast<double>(JsonLimits<Int>::lowest()))
            return false;
        if (val > static_cast<double>(JsonLimits<Int>::max()))
            return false;
        // NaN fails every comparison above and the equality below.
        const double wholeInt = static_cast<double>(static_cast<Int>(val));
        return val == wholeInt;
    }
    /// The number as an Int.
    /// @throws JsonTypeError "JSON value not of type Int" for any other value.
    static Int value(const QJsonValue& value)
    {
        if (!matchesType(value))
            throw JsonTypeError("JSON value not of type Int");
        return static_cast<Int>(value.toDouble(0.0));
    }
};

/// A JSON number that is a whole int; 5.0 counts as 5.
template<>
struct JsonValue<int> : JsonIntValue<int>
{
};

/// A JSON object together with whether it came from a Qt value or a successful
/// parse (the set flag), and typed access to its members.
class JsonObject
{
public:
    /// The name of one member; converts implicitly from the usual string kinds.
    class Key
    {
    public:
        /// @{
        /// From a QString, or from a standard or zero-terminated string in UTF-8.
        Key(QString s)
            : m_s(std::move(s))
        {
        }
        Key(const std::string& s)
            : m_s(QString::fromStdString(s))
        {
        }
        Key(const char* s)
            : m_s(QString::fromUtf8(s))
        {
        }
        /// @}
        /// The name as Qt's JSON classes take it.
        operator const QString&() const { return m_s; }

    private:
        const QString m_s;
    };

    /// An empty object whose set flag is false.
    JsonObject() = default;
    /// @{
    /// Wraps json; the set flag is true.
    explicit JsonObject(const QJsonObject& json)
        : m_json(json)
        , m_jsonIsSet(true)
    {
    }
    explicit JsonObject(QJsonObject&& json)
        : m_json(std::move(json))
        , m_jsonIsSet(true)
    {
    }

    /// @}

    /// @{
    /// The object that json holds. A negative len means json is zero-terminated.
    /// @throws JsonParseError for invalid JSON or a text longer than maxJsonTextSize.
    /// @throws JsonTypeError "JSON root is not an object" for another root.
    static JsonObject fromJsonSafe(const char* json, int len)
    {
        return parse(json, len < 0 ? qsizetype(std::strlen(json)) : qsizetype(len));
    }
    static JsonObject fromJsonSafe(const QByteArray& json) { return parse(json.data(), json.size()); }
    static JsonObject fromJsonSafe(const std::string& json) { return parse(json.data(), qsizetype(json.size())); }
    /// @}

    /// @{
    /// The wrapped object.
    const QJsonObject& object() const { return m_json; }
    operator const QJsonObject&() const { return m_json; }
    /// @}

    /// Whether the object has no members, whatever the set flag.
    bool isEmpty() const { return m_json.isEmpty(); }
    /// The set flag.
    bool isValid() const { return m_jsonIsSet; }

    /// @{
    /// Equal when both the objects and the set flags are.
    bool operator==(const JsonObject& other) const
    {
        return m_jsonIsSet == other.m_jsonIsSet && m_json == other.m_json;
    }
    bool operator!=(const JsonObject& other) const { return !(*this == other); }
    /// @}

    /// The member exists and is null.
    bool isNull(const Key& key) const { return contains<void>(key); }

    /// The member exists and value<T>(key) would accept it.
    template<typename T>
    bool contains(const Key& key) const
    {
        static_assert(isJsonTestable<T>,
            "JsonObject::contains<T> tests only for T = int, QString or void (null); "
            "other types have no extractor in json_object.h");
        const QString& name = key;
        if (!m_json.contains(name))
            return false;
        return JsonValue<T>::matchesType(m_json.value(name));
    }

    /// The member key as a T (int or QString; anything else does not compile).
    /// @throws JsonKeyError "no element with key: <key>" for a missing member.
    /// @throws JsonTypeError "JSON value not of type <T> - key: <key>" for a
    ///         member of another type.
    template<typename T>
    T value(const Key& key) const
    {
        static_assert(isJsonReadable<T>,
            "JsonObject::value<T> and valueOr<T> read only T = int or QString; "
            "test for null with isNull(key); other types have no extractor in json_object.h");
        const QString& name = key;
        if (!containsAny(name))
            throw JsonKeyError("no element with key: " + name.toStdString());
        try {
            return JsonValue<T>::value(m_json.value(name));
        } catch (const JsonTypeError& typeError) {
            throw JsonTypeError(std::string(typeError.what()) + " - key: " + name.toStdString());
        }
    }

    /// Like value<T>, but a missing member yields defaultValue.
    /// @throws JsonTypeError as value<T> for a member of another type.
    template<typename T>
    T valueOr(const Key& key, const T& defaultValue) const
    {
        try {
            return value<T>(key);
        } catch (const JsonKeyError&) {
            return defaultValue;
        }
    }

private:
    static JsonObject parse(const char* json, qsizetype len)
    {
        if (len > maxJsonTextSize)
            throw JsonParseError::tooLarge(len);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(json, len), &error);
        if (error.error != QJsonParseError::NoError)
            throw JsonParseError(error);
        if (!doc.isObject())
            throw JsonTypeError("JSON root is not an object");
        return JsonObject(doc.object());
    }

    bool containsAny(const QString& key) const { return m_json.contains(key); }

    QJsonObject m_json;
    bool m_jsonIsSet = false;
};

/// A JSON array together with its set flag. Text that is not a JSON array
/// gives an empty, unset array without an exception. Only a text longer than
/// maxJsonTextSize throws JsonParseError: it says nothing about the text, and
/// an empty array in its place would be saved over it.
class JsonArray
{
public:
    /// An empty array whose set flag is false.
    JsonArray() = default;
    /// @{
    /// Wraps json; the set flag is true.
    explicit JsonArray(const QJsonArray& json)
        : m_json(json)
        , m_jsonIsSet(true)
    {
    }
    explicit JsonArray(QJsonArray&& json)
        : m_json(std::move(json))
        , m_jsonIsSet(true)
    {
    }

    /// @}

    /// @{
    /// The array that json holds, or an empty array whose set flag is false
    /// when json is not a JSON array. A negative len means json is zero-terminated.
    /// @throws JsonParseError only when json is longer than maxJsonTextSize.
    static JsonArray fromJson(const char* json, int len)
    {
        return parse(json, len < 0 ? qsizetype(std::strlen(json)) : qsizetype(len));
    }
    static JsonArray fromJson(const QByteArray& json) { return parse(json.data(), json.size()); }
    static JsonArray fromJson(const std::string& json) { return parse(json.data(), qsizetype(json.size())); }
    /// @}

    /// @{
    /// The same as fromJson: for arrays, broken input is not an error.
    /// @throws JsonParseError only when json is longer than maxJsonTextSize.
    static JsonArray fromJsonSafe(const char* json, int len) { return fromJson(json, len); }
    static JsonArray fromJsonSafe(const QByteArray& json) { return fromJson(json); }
    static JsonArray fromJsonSafe(const std::string& json) { return fromJson(json); }
    /// @}

    /// The number of elements. A JSON text holds at most 2^31 - 1 bytes
    /// (maxJsonTextSize), so the count fits.
    int size() const { return int(m_json.size()); }
    /// The wrapped array.
    const QJsonArray& operator()() const { return m_json; }

    /// Whether the array has no elements, whatever the set flag.
    bool isEmpty() const { return m_json.isEmpty(); }
    /// The set flag.
    bool isValid() const { return m_jsonIsSet; }
    /// The element at index exists and is null.
    bool isNull(int index) const { return index >= 0 && index < size() && m_json.at(index).isNull(); }

    /// @{
    /// Equal when both the arrays and the set flags are.
    bool operator==(const JsonArray& other) const { return m_jsonIsSet == other.m_jsonIsSet && m_json == other.m_json; }
    bool operator!=(const JsonArray& other) const { return !(*this == other); }
    /// @}

private:
    static JsonArray parse(const char* json, qsizetype len)
    {
        if (len > maxJsonTextSize)
            throw JsonParseError::tooLarge(len);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(json, len), &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray())
            return JsonArray();
        return JsonArray(doc.array());
    }

    QJsonArray m_json;
    bool m_jsonIsSet = false;
};

} // namespace TarnUtils
