// Places in the text of a JSON or JS document, for messages that point into
// a file: "PATH:LINE:COLUMN: reason". Lines count from 1, columns count
// characters (Unicode code points) from 1, so that they match an editor's.
#pragma once

#include <js_document.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonParseError>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <stdexcept>
#include <utility>

// A failure that one place of a file explains. line and column are 0 where
// the file, or the line, is all that is known.
class LocatedError : public std::runtime_error
{
public:
    LocatedError(const QString& path, int line, int column, const QString& reason);

    QString path() const { return m_path; }
    int line() const { return m_line; }
    int column() const { return m_column; }
    QString reason() const { return m_reason; }

    // "PATH", "PATH:LINE" or "PATH:LINE:COLUMN".
    static QString place(const QString& path, int line, int column);

private:
    QString m_path;
    int m_line;
    int m_column;
    QString m_reason;
};

// The JSON text of a file as the library parses it, and the way back from
// an offset in that text to a line and column of the file.
class JsonText
{
public:
    // A JS document: the text from the first opener ("{" or "[") to the last
    // closer, the span the library extracts; a file without one is empty JSON.
    static JsonText ofJsDocument(const QByteArray& file, bool isObject);
    // A plain JSON file: all of it after a byte order mark, which Qt's parser
    // skips too.
    static JsonText ofJsonFile(const QByteArray& file);

    // The bytes the library hands to Qt's JSON parser.
    const QByteArray& json() const { return m_json; }

    // Qt's verdict on json(); error.error is NoError when it parses.
    QJsonParseError parseError() const;

    // Line and column in the file of an offset into json().
    std::pair<int, int> placeOf(qsizetype jsonOffset) const;
    // Qt's parse error as the file's PATH:LINE:COLUMN, at the place the
    // library names for JS documents, and Qt's reason; a file without any
    // JSON text is said to be empty.
    LocatedError located(const QString& path, const QJsonParseError& error) const;

    // The top-level members of the object (or the elements of the array) in
    // text order, each with the line on which its name (or value) starts and
    // where its value lies in json(); duplicate names each appear. Only for
    // JSON that parses.
    struct Entry
    {
        QString name;
        int line;
        qsizetype valueStart;
        qsizetype valueSize;
    };
    QList<Entry> entries() const;
    // The value of an entry, parsed alone.
    QJsonValue valueOf(const Entry& entry) const;

private:
    JsonText(const QByteArray& file, qsizetype start, const QByteArray& json);

    QByteArray m_file;
    // Where json() starts in the file.
    qsizetype m_start = 0;
    QByteArray m_json;
};

// The first byte sequence of a file that is not UTF-8, as the library finds
// it (BindleManager::firstInvalidUtf8).
using InvalidUtf8 = BindleManager::InvalidUtf8Place;
using BindleManager::firstInvalidUtf8;
