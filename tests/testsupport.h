// Helpers every unit test may use: files read and written behind the
// library's back, what a call threw, log capture, compact JSON, and the
// bounds on every wait. Processes, other users and faults have headers of
// their own (processes.h, privileges.h, faulttools.h, faultshim.h).
#pragma once

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <QtTest/QTest>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>

namespace Bdl2Test {

// The system's text for errno, for a message.
inline QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A file's bytes, read without the library. A file that cannot be read gives
// a marker with the reason, which no expected content equals.
inline QByteArray contentOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable: ") + file.errorString().toUtf8() + '>';
    return file.readAll();
}

// Puts content on disk without the library, so that a test of its reads does
// not depend on its writes.
inline bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush();
}

// Copies the tree below from to to (created where missing): fixtures start
// from a copy of the example bindle.
inline bool copyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(it.filePath());
        if (it.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(it.filePath(), target))
            return false;
    }
    return true;
}

// Everything in dir, hidden entries included: a leftover temporary save file
// (.bdl2-temp-XXXXXXXXXXXX) shows up here.
inline QStringList entriesOf(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// What a call threw: the type of the exception and its message. type is
// empty when the call threw nothing.
struct Thrown
{
    QString type;
    QString message;

    bool operator==(const Thrown& other) const { return type == other.type && message == other.message; }
    bool operator!=(const Thrown& other) const { return !(*this == other); }
};

inline char* toString(const Thrown& thrown)
{
    return QTest::toString(thrown.type.isEmpty() ? QStringLiteral("<nothing thrown>")
                                                 : thrown.type + QStringLiteral(": ") + thrown.message);
}

// The name of a type without its namespaces: "JsonKeyError", "runtime_error".
inline QString typeName(const std::type_info& type)
{
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    const QString name = QString::fromLatin1(status == 0 ? demangled.get() : type.name());
    return name.mid(name.lastIndexOf(QLatin1String("::")) + (name.contains(QLatin1String("::")) ? 2 : 0));
}

// What call throws: a std::exception, named by the first of Types it is (its
// own type where it is none of them), or a QString, which ScriptsJsParser's
// look-ups throw. The library reports every file failure with a
// std::runtime_error whose message names the file and the reason.
template<typename... Types, typename Call>
Thrown thrown(Call&& call)
{
    try {
        call();
    } catch (const QString& message) {
        return {QStringLiteral("QString"), message};
    } catch (const std::exception& e) {
        QString type;
        ((type.isEmpty() && dynamic_cast<const Types*>(&e) ? void(type = typeName(typeid(Types))) : void()), ...);
        return {type.isEmpty() ? typeName(typeid(e)) : type, QString::fromUtf8(e.what())};
    }
    return {};
}

// How long a test waits for what should come, in one place: on a loaded or
// slow machine BDL2_TEST_TIMEOUT_SCALE (a factor, 1 where unset) stretches
// every bound. A bound is never what a test measures; it only keeps a fault
// from hanging the run.
namespace Timeouts {

inline double scale()
{
    static const double factor = [] {
        bool ok = false;
        const double value = qEnvironmentVariable("BDL2_TEST_TIMEOUT_SCALE").toDouble(&ok);
        return ok && value > 0 ? value : 1.0;
    }();
    return factor;
}

inline int scaled(int msecs)
{
    return int(qMin(msecs * scale(), double(INT_MAX)));
}

// A process starts, says it is ready, or ends once killed.
inline int start()
{
    return scaled(10'000);
}

// A short command, or a helper's few saves, runs to its end.
inline int command()
{
    return scaled(30'000);
}

// A command that saves or checks a large index, or runs a browser.
inline int longCommand()
{
    return scaled(60'000);
}

// The slowest: several writers on a cluster mount all done, a compiler run.
inline int longest()
{
    return scaled(120'000);
}

// How long a waiter is watched to see that it still waits.
inline int stillWaiting()
{
    return scaled(300);
}

} // namespace Timeouts

// JSON values compared as text: a failed comparison then shows the values.
inline QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline QByteArray compact(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// base with the members of the JSON object text `patch` set and the members
// `removed` taken out: a table row names only how its object differs.
inline QJsonObject patched(QJsonObject base, const QByteArray& patch, const QStringList& removed = {})
{
    QJsonParseError error;
    const QJsonObject changes = QJsonDocument::fromJson(patch, &error).object();
    if (error.error != QJsonParseError::NoError)
        qFatal("bad patch in test data: %s", patch.constData());
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        base.insert(it.key(), it.value());
    for (const QString& key : removed)
        base.remove(key);
    return base;
}

// The end of the handler chain while it lives, in place of QtTest's handler,
// which comes back after: collects every message, so that a test can compare
// the library's log lines and keep them out of its own output.
class LogCapture
{
public:
    // One message as it reached the end of the chain.
    struct Message
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    LogCapture()
        : m_previous(qInstallMessageHandler(&LogCapture::collect))
    {
        s_messages.clear();
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QList<Message> messages() const { return s_messages; }

    QStringList texts() const
    {
        QStringList texts;
        for (const Message& message : s_messages)
            texts << message.text;
        return texts;
    }

    // The texts, those of other messages than warnings marked.
    QStringList lines() const
    {
        QStringList lines;
        for (const Message& message : s_messages)
            lines << (message.type == QtWarningMsg ? message.text : QStringLiteral("<not a warning> ") + message.text);
        return lines;
    }

private:
    static void collect(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        s_messages.append({type, QString::fromLatin1(context.category), text});
    }

    static inline QList<Message> s_messages;
    const QtMessageHandler m_previous;
};

// Turns the default category's warnings off while it lives: the library takes
// other paths when nobody listens.
class WarningsOff
{
public:
    WarningsOff() { QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false")); }
    ~WarningsOff() { QLoggingCategory::setFilterRules(QString()); }
    WarningsOff(const WarningsOff&) = delete;
    WarningsOff& operator=(const WarningsOff&) = delete;
};

} // namespace Bdl2Test

Q_DECLARE_METATYPE(Bdl2Test::Thrown)
