/// @file
/// JS documents: a JavaScript file that assigns one JSON value to a property
/// of globalThis:
///
///     globalThis.<name> = \n<indented JSON>;
///
/// JsParser holds one such document in memory; JsDocumentParseError is what
/// its loads throw for JSON text that does not parse.
#pragma once

#include "bdl2commoncore_export.h"
#include "json_object.h"
#include "tools.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>
#include <QtCore/QLoggingCategory>
#include <QtCore/QString>
#include <QtCore/QtDebug>

#include <optional>
#include <stdexcept>
#include <type_traits>

namespace BindleManager {

/// Thrown where the JSON text of a JS document that a load read from a file
/// does not parse. The message is TarnUtils::JsonParseError's, unchanged:
/// its offset counts UTF-8 bytes from the first opener. filePath(), line()
/// and column() place the error in the file itself, so a handler for
/// TarnUtils::JsonParseError (or std::runtime_error) catches it too.
///
/// The place is the one jsonErrorPlace() names in the extracted text, moved
/// into the file: the first character at which the text stops being valid
/// JSON, or the place just after the last closer where the text ends before
/// its JSON does. Lines count line feeds from 1, so a carriage return before
/// a line feed ends its line as well; columns count characters (Unicode code
/// points) from 1, each invalid UTF-8 sequence as one; a byte order mark at
/// the start of the file is not counted.
class BDL2COMMONCORE_EXPORT JsDocumentParseError : public TarnUtils::JsonParseError
{
public:
    /// Qt's error in the extracted text, and its place in the file.
    JsDocumentParseError(const QJsonParseError& error, const QString& filePath, int line, int column);
    ~JsDocumentParseError() override;

    /// The file, as the caller named it.
    const QString& filePath() const noexcept;
    /// The line of the error, from 1.
    int line() const noexcept;
    /// The column of the error, from 1.
    int column() const noexcept;

private:
    QString m_filePath;
    int m_line;
    int m_column;
};

/// The whole content of the file that a load of a JS document read, carried
/// by the errors that load throws for what it found in that content: a
/// reader that explains such an error judges the very bytes that were
/// judged, never the file as it is by then. Not a std::exception itself;
/// JsDocumentValueError carries it, and so do the ScriptsJsRecordError,
/// TopicKeyError and TopicTypeError that a load of a file throws (reach it
/// from those with dynamic_cast).
class BDL2COMMONCORE_EXPORT JsDocumentContent
{
public:
    virtual ~JsDocumentContent();

    /// The file, as the caller named it.
    const QString& filePath() const noexcept;
    /// The file's content as the load read it.
    const QByteArray& content() const noexcept;

protected:
    /// The content read from filePath.
    JsDocumentContent(const QString& filePath, const QByteArray& content);

private:
    QString m_filePath;
    QByteArray m_content;
};

/// Thrown by a load of a JS document from a file that holds no JSON value:
/// an empty file where it must exist ("js-file is missing content"), or one
/// without an opener followed by a closer ("no object in js-file found",
/// "no array in js-file found"). content() is what was read. A handler for
/// std::runtime_error catches it too.
class BDL2COMMONCORE_EXPORT JsDocumentValueError : public std::runtime_error, public JsDocumentContent
{
public:
    /// The error with its message and the content read from filePath.
    JsDocumentValueError(const std::string& message, const QString& filePath, const QByteArray& content);
    ~JsDocumentValueError() override;
};

/// The place of an error in a JSON text, as jsonErrorPlace() finds it.
struct JsonErrorPlace
{
    /// Offset in bytes into the text of the character named.
    qsizetype offset;
    /// Its line, from 1: lines count line feeds.
    int line;
    /// Its column, from 1: columns count characters (Unicode code points).
    int column;
};

/// Where json, a JSON text that Qt's parser refused with error, stops being
/// valid JSON: the first character that cannot continue a valid JSON text
/// (the quotation mark that opens `"b"` in `{"a": 1 "b": 2}`, the line feed after `tru` at a line's end, a byte
/// that starts no UTF-8 sequence in a string, the first character of a
/// number out of range), or, where the text ends before its JSON does (a
/// string left open), the place just after its last character, on that
/// character's line. Valid is what Qt's parser takes: an object or an array
/// at the root, and beyond JSON any character after a backslash, control
/// characters in strings, and numbers such as `1.` and `.5`. Qt's own
/// offset is no such place:
/// it lies on the character, or just past it, or further, as its error
/// kind has it. For valid JSON that Qt refuses all the same (nesting deeper
/// than its limit), the character just before Qt's offset. A byte order mark
/// opening json is no character, as for Qt's parser.
///
/// JsDocumentParseError places the errors of JS documents by it; a host
/// that parses JSON of its own text with QJsonDocument::fromJson names the
/// same place for it.
/// @throws std::bad_alloc only.
BDL2COMMONCORE_EXPORT JsonErrorPlace jsonErrorPlace(const QByteArray& json, const QJsonParseError& error);

/// A line and a column of a file, as the library's errors place them.
struct TextPlace
{
    /// The line, from 1: lines count line feeds.
    int line;
    /// The column, from 1: columns count characters (Unicode code points).
    int column;
};

/// The place just after text, the bytes of a file before a place in it, as
/// JsDocumentParseError, JsDocumentEncodingError and jsonErrorPlace() count
/// it: a byte order mark opening the file is no character, and a span that
/// is not valid UTF-8 counts as QString::fromUtf8() decodes it.
/// @throws std::bad_alloc only.
BDL2COMMONCORE_EXPORT TextPlace placeAfter(QByteArray text);

/// Thrown by the locked updates (updateScriptsJs(), updateScriptsJsAndFiles(),
/// updateTopicsJs()) where the file they loaded is not valid UTF-8: saving
/// it would replace the byte with U+FFFD, so the locked update refuses before the
/// change runs, and the file stays as it is. The message, in UTF-8, is
/// "<path>:<line>:<column>: byte 0x<hh> is not valid UTF-8, and saving the
/// document would replace it with U+FFFD".
///
/// Lines count line feeds from 1; columns count characters (code points,
/// not bytes) from 1, a byte order mark at the start of the file being none.
class BDL2COMMONCORE_EXPORT JsDocumentEncodingError : public std::runtime_error
{
public:
    /// The first byte of filePath that starts no UTF-8 sequence, and its place.
    JsDocumentEncodingError(const QString& filePath, int line, int column, unsigned char byte);
    ~JsDocumentEncodingError() override;

    /// The file, as the caller named it.
    const QString& filePath() const noexcept;
    /// The line of the byte, from 1.
    int line() const noexcept;
    /// The column of the byte, from 1.
    int column() const noexcept;
    /// The byte.
    unsigned char byte() const noexcept;

private:
    QString m_filePath;
    int m_line;
    int m_column;
    unsigned char m_byte;
};

/// Where a text stops being valid UTF-8: the first byte that starts no valid
/// sequence (no overlong forms, no surrogates, nothing above U+10FFFF), its
/// offset, and its line and column as JsDocumentEncodingError counts them.
struct BDL2COMMONCORE_EXPORT InvalidUtf8Place
{
    /// The byte's offset, from 0.
    qsizetype offset = 0;
    /// Its line, from 1.
    int line = 1;
    /// Its column, from 1, in characters.
    int column = 1;
    /// The byte.
    unsigned char byte = 0;
};

/// The place of the first byte of text that starts no valid UTF-8 sequence;
/// nothing where all of text is valid UTF-8. Never throws but std::bad_alloc.
BDL2COMMONCORE_EXPORT std::optional<InvalidUtf8Place> firstInvalidUtf8(const QByteArray& text);

/// The size in bytes of the largest file that loads as a JS document: the
/// longest JSON text Qt's parser takes (TarnUtils::maxJsonTextSize). Every
/// load of a JsParser, ScriptsJsParser or topics file refuses a larger file
/// by its size, before reading it.
BDL2COMMONCORE_EXPORT qint64 maxJsDocumentSize();

/// The whole file, read as a JS document is read when it loads: readFile(),
/// except that a file larger than maxJsDocumentSize() is refused by the size
/// of what was opened, before anything is read. For readers of a document's
/// own text beside its load.
/// @throws FileReadError as readFile(), and "Unable to read file at <path>:
///         <size> bytes is more than a JS document can hold (at most <limit>
///         bytes)" for a file too large.
BDL2COMMONCORE_EXPORT QByteArray readJsDocumentFile(const QString& filename, bool mustExist);

/// One JS document in memory: read, extracted and parsed by the constructor,
/// written back atomically by save(). Loading takes the text from the first
/// opener ("{" or "[") to the last closer; the assignment around it is never
/// examined. Destroying a JsParser never writes.
///
/// Provided for two document kinds, compiled into the library:
/// JsParser<TarnUtils::JsonObject, QJsonObject> (broken JSON throws) and
/// JsParser<TarnUtils::JsonArray, QJsonArray> (broken JSON loads as an empty
/// array; readTopicsJs() in topic.h is the read of a topics file that tells a
/// broken one from an empty one).
///
/// Two objects on one file do not see each other: each save() replaces the
/// whole file and the later one wins. An object is used by one thread at a
/// time; distinct objects may be used by distinct threads. The const members
/// make it non-assignable: to load again, construct anew (into a
/// std::optional where a variable must outlive the load).
template<typename TarnJsonType, typename QJsonType>
class JsParser
{
public:
    /// A missing or empty file is an error when mustExist is true and loads as
    /// an empty value otherwise. Every loading failure propagates.
    /// @throws FileReadError when the file is missing (with mustExist),
    ///         cannot be read, or is larger than maxJsDocumentSize().
    /// @throws JsDocumentValueError when the file is empty (with mustExist:
    ///         "js-file is missing content") or holds no opener followed by a
    ///         closer.
    /// @throws JsDocumentParseError, TarnUtils::JsonTypeError for the object
    ///         document only: broken JSON, or a root that is not an object.
    ///         The array document loads such a file as an empty array.
    /// @throws TarnUtils::JsonParseError (not located in the file) for JSON
    ///         text too large for Qt's parser.
    explicit JsParser(const QString& globalThisName, const QString& filePath, bool mustExist);

    /// Rewrites the whole file if set() was ever called; otherwise does nothing.
    /// @throws FileSaveError when the temporary file cannot be created or
    ///         the commit fails; the file then keeps its previous content.
    void save();

    /// The JSON of the file, loaded as the constructor loads it.
    /// @throws std::runtime_error, JsDocumentParseError,
    ///         TarnUtils::JsonTypeError as the constructor.
    static QJsonType read(const QString& globalThisName, const QString& filePath, bool mustExist);
    /// read(), except that a read that fails because the file was replaced
    /// under it ("Stale file handle", on a network file system) is tried
    /// again for about a second, as readScriptsJs() tries it: for readers of
    /// a document that other hosts save.
    /// @throws std::runtime_error, JsDocumentParseError,
    ///         TarnUtils::JsonTypeError as read(); the last stale read's
    ///         FileReadError where every attempt failed.
    static QJsonType readRetryingStale(const QString& globalThisName, const QString& filePath, bool mustExist);
    /// readRetryingStale(), which also gives the file's whole content as it
    /// was read and loaded, in content: for a reader that explains what it
    /// finds in the value by the file's own text, without reading it again.
    /// content is set only where the read succeeds.
    /// @throws what the other readRetryingStale() throws.
    static QJsonType readRetryingStale(
        const QString& globalThisName, const QString& filePath, bool mustExist, QByteArray& content);
    /// Loads the existing file first, so it fails without writing where loading fails.
    /// @throws std::runtime_error, JsDocumentParseError,
    ///         TarnUtils::JsonTypeError as the constructor, and FileSaveError
    ///         as save().
    static void write(const QString& globalThisName, const QJsonType& json, const QString& filePath, bool mustExist);
    /// The JSON of a file's content, converted by the wrapper's fromJsonSafe.
    /// @throws std::runtime_error when no opener is followed by a closer.
    /// @throws TarnUtils::JsonParseError, TarnUtils::JsonTypeError for the
    ///         object document, as the wrapper's fromJsonSafe (no file, so the
    ///         offset is all that places the error).
    static TarnJsonType parse(const QByteArray& data);

    /// The held value as a document.
    QJsonDocument document() const;
    /// The held value. The reference is valid as long as the object lives,
    /// and after a set() shows the new value. Never throws.
    const QJsonType& get() const;
    /// Replaces the held value; the next save() writes it. Never throws: the
    /// value is implicitly shared, not copied.
    /// @warning On a ScriptsJsParser this changes what get() returns, not the
    ///          records, and ScriptsJsParser::save() overwrites it from them.
    void set(const QJsonType& json);

protected:
    /// Whether this is the object document.
    static constexpr bool isObjectDocument() { return std::is_same_v<QJsonType, QJsonObject>; }

    /// The JSON of the file; an empty file is an error when mustExist is true
    /// and an empty value otherwise.
    TarnJsonType load(bool mustExist) const;
    /// The JSON text found in data; throws when no opener is followed by a closer.
    static QString _parse(const QByteArray& data, bool isObject);
    /// The file's whole content, read by readJsDocumentFile().
    QByteArray _load(bool mustExist) const;

    /// @cond internal
    // The library's own: hidden, so no host can link to them.

    // _parse as UTF-8 bytes. Where data is valid UTF-8 the result shares
    // data's storage and is valid only as long as data is.
    Q_DECL_HIDDEN static QByteArray extract(const QByteArray& data, bool isObject);
    // The bytes from the first opener to the last closer, where they start
    // in data in start; throws when no opener is followed by a closer.
    Q_DECL_HIDDEN static QByteArray span(const QByteArray& data, bool isObject, qsizetype& start);
    // Whether warning lines are wanted at all; checked before building any.
    Q_DECL_HIDDEN static bool loggingEnabled();

    // Loads the document from content already read from filePath, with the
    // rules and log lines of the other constructor: for readers that check
    // what they read before they trust it.
    Q_DECL_HIDDEN JsParser(
        const QString& globalThisName, const QString& filePath, const QByteArray& content, bool mustExist);
    // The JSON of a file's content; empty content as load() treats it.
    Q_DECL_HIDDEN TarnJsonType fromContent(const QByteArray& data, bool mustExist) const;
    // The parse error of the text extracted from data, the content of this
    // document's file, placed in the file; nothing where the text parses or
    // is too large for Qt's parser. Defined in the library, which
    // instantiates both documents.
    Q_DECL_HIDDEN std::optional<JsDocumentParseError> placedParseError(const QByteArray& data) const;
    // Writes the content log line; returns data.
    Q_DECL_HIDDEN const QByteArray& logContent(const QByteArray& data) const;
    // The construction log line.
    Q_DECL_HIDDEN void logConstructed() const;
    // Writes the whole document, as save() does, into an open save file.
    Q_DECL_HIDDEN void writeDocument(SaveFile& saveFile) const;
    // The assignment head of the written file: "globalThis.<name> = \n".
    Q_DECL_HIDDEN QByteArray head() const;
    /// @endcond

    /// The property of globalThis that the document assigns.
    const QString m_globalThisName;
    /// The document's file, as the caller named it.
    const QString m_filePath;
    /// The held value.
    TarnJsonType m_json;
    /// set() was called since loading: save() has something to write.
    bool m_dataChanged;
};

// Definitions of the class template. The library compiles the two
// instantiations declared extern below; hosts use those. The reference
// documents the declarations only.
/// @cond internal

template<typename TarnJsonType, typename QJsonType>
JsParser<TarnJsonType, QJsonType>::JsParser(const QString& globalThisName, const QString& filePath, bool mustExist)
    : m_globalThisName(globalThisName)
    , m_filePath(filePath)
    , m_json(load(mustExist))
    , m_dataChanged(false)
{
    logConstructed();
}

template<typename TarnJsonType, typename QJsonType>
JsParser<TarnJsonType, QJsonType>::JsParser(
    const QString& globalThisName, const QString& filePath, const QByteArray& content, bool mustExist)
    : m_globalThisName(globalThisName)
    , m_filePath(filePath)
    , m_json(fromContent(logContent(content), mustExist))
    , m_dataChanged(false)
{
    logConstructed();
}

template<typename TarnJsonType, typename QJsonType>
void JsParser<TarnJsonType, QJsonType>::save()
{
    if (!m_dataChanged)
        return;
    SaveFile saveFile = openSaveFile(m_filePath);
    writeDocument(saveFile);
}

template<typename TarnJsonType, typename QJsonType>
void JsParser<TarnJsonType, QJsonType>::writeDocument(SaveFile& saveFile) const
{
    saveFile->write(head());
    saveFile->write(document().toJson(QJsonDocument::Indented));
    saveFile->write(";", 1);
}

template<typename TarnJsonType, typename QJsonType>
QByteArray JsParser<TarnJsonType, QJsonType>::head() const
{
    return QStringLiteral("globalThis.%1 = \n").arg(m_globalThisName).toUtf8();
}

template<typename TarnJsonType, typename QJsonType>
QJsonType JsParser<TarnJsonType, QJsonType>::read(
    const QString& globalThisName, const QString& filePath, bool mustExist)
{
    return JsParser(globalThisName, filePath, mustExist).get();
}

template<typename TarnJsonType, typename QJsonType>
void JsParser<TarnJsonType, QJsonType>::write(
    const QString& globalThisName, const QJsonType& json, const QString& filePath, bool mustExist)
{
    JsParser parser(globalThisName, filePath, mustExist);
    parser.set(json);
    parser.save();
}

template<typename TarnJsonType, typename QJsonType>
TarnJsonType JsParser<TarnJsonType, QJsonType>::parse(const QByteArray& data)
{
    return TarnJsonType::fromJsonSafe(extract(data, isObjectDocument()));
}

template<typename TarnJsonType, typename QJsonType>
QJsonDocument JsParser<TarnJsonType, QJsonType>::document() const
{
    if constexpr (isObjectDocument())
        return QJsonDocument(m_json.object());
    else
        return QJsonDocument(m_json());
}

template<typename TarnJsonType, typename QJsonType>
const QJsonType& JsParser<TarnJsonType, QJsonType>::get() const
{
    if constexpr (isObjectDocument())
        return m_json.object();
    else
        return m_json();
}

template<typename TarnJsonType, typename QJsonType>
void JsParser<TarnJsonType, QJsonType>::set(const QJsonType& json)
{
    m_json = TarnJsonType(json);
    m_dataChanged = true;
}

template<typename TarnJsonType, typename QJsonType>
TarnJsonType JsParser<TarnJsonType, QJsonType>::load(bool mustExist) const
{
    return fromContent(_load(mustExist), mustExist);
}

template<typename TarnJsonType, typename QJsonType>
QString JsParser<TarnJsonType, QJsonType>::_parse(const QByteArray& data, bool isObject)
{
    return QString::fromUtf8(extract(data, isObject));
}

template<typename TarnJsonType, typename QJsonType>
QByteArray JsParser<TarnJsonType, QJsonType>::span(const QByteArray& data, bool isObject, qsizetype& start)
{
    const char opener = isObject ? '{' : '[';
    const char closer = isObject ? '}' : ']';
    start = data.indexOf(opener);
    const qsizetype last = start < 0 ? -1 : data.lastIndexOf(closer);
    if (start < 0 || last < start)
        throw std::runtime_error(isObject ? "no object in js-file found" : "no array in js-file found");
    return QByteArray::fromRawData(data.constData() + start, last - start + 1);
}

template<typename TarnJsonType, typename QJsonType>
bool JsParser<TarnJsonType, QJsonType>::loggingEnabled()
{
    // Building a line costs as much as the load itself for a large index; Qt
    // formats every item before its filter drops the line.
    return QLoggingCategory::defaultCategory()->isWarningEnabled();
}

/// @endcond

extern template class BDL2COMMONCORE_EXPORT JsParser<TarnUtils::JsonObject, QJsonObject>;
extern template class BDL2COMMONCORE_EXPORT JsParser<TarnUtils::JsonArray, QJsonArray>;

} // namespace BindleManager
