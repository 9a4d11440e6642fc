#include "topic_commands.h"

#include "deferred_signals.h"
#include "documents.h"
#include "failures.h"
#include "index_access.h"
#include "lock_wait.h"
#include "options.h"
#include "printed_forms.h"
#include "reading_commands.h"
#include "reporting.h"
#include "script_id_arguments.h"
#include "text.h"

#include <tools.h>
#include <topics_js_update.h>

#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>

#include <limits>
#include <optional>

using namespace BindleManager;

namespace {

using ArrayDocument = JsParser<TarnUtils::JsonArray, QJsonArray>;

// Given to both the read and the write of the topics document, so that the two use one name.
const QString globalName = QStringLiteral("topicsJs");

// The members of a topic object that options set, in the order the listing
// shows them; description and filename are text, filter an integer or none.
const QStringList integerFields = {QStringLiteral("id"), QStringLiteral("channel"), QStringLiteral("type"),
    QStringLiteral("start"), QStringLiteral("duration")};
// These names, like the integer ones above, serve both as option names and as JSON keys, so they
// have to match the options that topicsOptions declares.
const QStringList textFields = {QStringLiteral("filename"), QStringLiteral("description")};
const QString filterField = QStringLiteral("filter");
// filename and filter are left out: add accepts a topic without them, stores a null filter and
// leaves filename out of the object.
const QStringList addRequires = {QStringLiteral("id"), QStringLiteral("channel"), QStringLiteral("type"),
    QStringLiteral("start"), QStringLiteral("duration"), QStringLiteral("description")};

int integerValue(const QString& what, const QString& text)
{
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok)
        throw UsageError(QStringLiteral("%1: '%2' is not a number").arg(what, text));
    // The text is read as 64 bits first, so 3000000000 is reported as out of range together with
    // the limits, while a number beyond 64 bits fails above as not a number.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw UsageError(QStringLiteral("%1: %2 is out of range (%3 to %4)")
                             .arg(what, text, QString::number(std::numeric_limits<int>::min()),
                                 QString::number(std::numeric_limits<int>::max())));
    }
    return int(value);
}

// The members that the options given set, as JSON.
QJsonObject optionMembers(const QCommandLineParser& parser)
{
    // Only options on the command line are taken up; a field that was not given stays absent,
    // which lets set leave it unchanged and add report it as missing.
    const QStringList given = parser.optionNames();
    QJsonObject members;
    for (const QString& field : integerFields) {
        if (given.contains(field))
            members.insert(field, integerValue(QStringLiteral("--") + field, parser.value(field)));
    }
    for (const QString& field : textFields) {
        if (given.contains(field))
            members.insert(field, parser.value(field));
    }
    if (given.contains(filterField)) {
        const QString text = parser.value(filterField);
        // A null QJsonValue is a value to store, unlike the undefined one that value() gives for
        // an absent key, so "none" still puts filter among the members.
        members.insert(filterField,
            text == QLatin1String("none") ? QJsonValue() : QJsonValue(integerValue(QStringLiteral("--filter"), text)));
    }
    return members;
}

qsizetype indexOfTopic(const QJsonArray& topics, int id)
{
    for (qsizetype i = 0; i < topics.size(); ++i) {
        // The comparison is by type as well as by value: a topic whose id is the string "5" is not
        // found for 5. Where several topics share an id, the first is found.
        if (topics.at(i).toObject().value(QLatin1String("id")) == QJsonValue(id))
            return i;
    }
    return -1;
}

// Passes the object through the library's Topic, so what is reported is the topic as Topic reads
// it; the array that gets written keeps the object as it was edited.
QJsonObject topicOf(const QJsonValue& value)
{
    return topicJson(Topic::topicFromJson(value.toObject()));
}

// One edit of a topics file: the topics after it, the topics it touched (as
// they are after it; removed ones as they were) and what it did, in words.
struct TopicsEdit
{
    QJsonArray topics;
    QJsonArray touched;
    QStringList actions;
    // The file would stay as it is.
    bool unchanged = false;
};

TopicsEdit added(QJsonArray topics, const QJsonObject& members, const QString& path)
{
    QJsonObject topic = members;
    if (!topic.contains(filterField))
        topic.insert(filterField, QJsonValue());
    // requireUsage has made sure that id is among the members, so the 0 that toInt gives for an
    // absent value cannot arise here.
    const int id = topic.value(QLatin1String("id")).toInt();
    if (indexOfTopic(topics, id) >= 0)
        throw failure(QStringLiteral("%1 holds a topic %2 already").arg(path, QString::number(id)));
    topics.append(topic);
    return {topics, QJsonArray{topicOf(topic)}, {QStringLiteral("add topic %1").arg(id)}};
}

// Works on its own copy of the array, so an unknown id throws with the caller's array untouched,
// even after earlier ids were taken out of the copy. The index is looked up anew for each id,
// since a removal shifts the topics behind it.
TopicsEdit removed(QJsonArray topics, const QList<int>& ids, const QString& path)
{
    TopicsEdit edit;
    QList<int> seen;
    for (const int id : ids) {
        // An id given twice is removed once, as remove does with script ids.
        if (seen.contains(id))
            continue;
        seen.append(id);
        const qsizetype at = indexOfTopic(topics, id);
        if (at < 0)
            throw failure(QStringLiteral("%1 holds no topic %2; nothing was removed").arg(path, QString::number(id)));
        edit.touched.append(topicOf(topics.at(at)));
        edit.actions.append(QStringLiteral("remove topic %1").arg(id));
        topics.removeAt(at);
    }
    edit.topics = topics;
    return edit;
}

// A member's value as the actions show it: text quoted and escaped, else JSON.
QString shownValue(const QJsonValue& value)
{
    return value.isString()
        ? QLatin1Char('\'') + escaped(value.toString()) + QLatin1Char('\'')
        : QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

TopicsEdit changed(QJsonArray topics, int id, const QJsonObject& members, const QString& path)
{
    const qsizetype at = indexOfTopic(topics, id);
    if (at < 0)
        throw failure(QStringLiteral("%1 holds no topic %2").arg(path, QString::number(id)));
    const QJsonValue newId = members.value(QLatin1String("id"));
    if (!newId.isUndefined() && newId.toInt() != id && indexOfTopic(topics, newId.toInt()) >= 0)
        throw failure(QStringLiteral("%1 holds a topic %2 already").arg(path, QString::number(newId.toInt())));
    QJsonObject topic = topics.at(at).toObject();
    QStringList actions;
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        if (topic.value(it.key()) == it.value())
            continue;
        actions.append(
            QStringLiteral("change %1 of topic %2 from %3 to %4")
                .arg(it.key(), QString::number(id), shownValue(topic.value(it.key())), shownValue(it.value())));
        topic.insert(it.key(), it.value());
    }
    // A topic names its file by "filename" or, in older files, "src"; a
    // filename set is the topic's file, and a src left would name another.
    const QJsonValue src = topic.value(QLatin1String("src"));
    if (members.contains(QLatin1String("filename")) && !src.isUndefined()) {
        actions.append(QStringLiteral("drop src of topic %1 (%2)").arg(QString::number(id), shownValue(src)));
        topic.remove(QLatin1String("src"));
    }
    topics.replace(at, topic);
    const bool unchanged = actions.isEmpty();
    if (unchanged)
        actions.append(QStringLiteral("leave topic %1 as it is").arg(id));
    return {topics, QJsonArray{topicOf(topic)}, actions, unchanged};
}

// The topics file as it is: empty where add may create it, refused where
// the library would not read it or saving it would lose text.
QJsonArray currentTopics(const QString& root, const QString& scriptId, bool mayBeMissing)
{
    const QString path = topicsJsLocation(root, scriptId);
    // Read once: whether the file is there and what it holds are judged in
    // these bytes. Add, like the locked update, takes an empty file as one
    // without topics.
    const QByteArray content = readJsDocumentFile(path, !mayBeMissing);
    if (mayBeMissing && content.isEmpty())
        return QJsonArray();
    requireValidUtf8(path, content);
    readTopics(path, content);
    return ArrayDocument::parse(content)();
}

// The usage errors of an edit, found before any file is read or the lock
// is waited for.
void requireUsage(const QString& action, const QList<int>& ids, const QJsonObject& members)
{
    // The topic's file lies in the topics directory, where the library
    // places only a name that is one path component; empty means none.
    const QString filename = members.value(QLatin1String("filename")).toString();
    if (filename.contains(QLatin1Char('/')) || filename == QLatin1String(".") || filename == QLatin1String("..")) {
        throw UsageError(
            QStringLiteral("--filename: topic file name '%1' is not a single path component").arg(filename));
    }
    if (action == QLatin1String("add")) {
        if (!ids.isEmpty())
            throw UsageError(QStringLiteral("topics add takes its topic id as --id N"));
        for (const QString& field : addRequires) {
            if (!members.contains(field))
                throw UsageError(QStringLiteral("topics add: missing option --%1").arg(field));
        }
    } else if (action == QLatin1String("remove")) {
        if (ids.isEmpty() || !members.isEmpty())
            throw UsageError(QStringLiteral("topics remove takes topic ids and no field options"));
    } else {
        // runTopicsCommand has refused every action but add, remove and set, so what is left here
        // is set. The single id required here is what edited takes with ids.first().
        if (ids.size() != 1)
            throw UsageError(QStringLiteral("topics set takes one topic id"));
        if (members.isEmpty())
            throw UsageError(QStringLiteral("topics set: nothing to change; name a field, such as --description TEXT"));
    }
}

TopicsEdit edited(const QString& action, const QJsonArray& topics, const QList<int>& ids, const QJsonObject& members,
    const QString& path)
{
    if (action == QLatin1String("add"))
        return added(topics, members, path);
    if (action == QLatin1String("remove"))
        return removed(topics, ids, path);
    return changed(topics, ids.first(), members, path);
}

} // namespace

QList<QCommandLineOption> topicsOptions()
{
    return QList<QCommandLineOption>{
               {QStringLiteral("id"), QStringLiteral("Topic id (add; with set, a new id)."), QStringLiteral("N")},
               {QStringLiteral("channel"), QStringLiteral("Channel."), QStringLiteral("N")},
               {QStringLiteral("type"), QStringLiteral("Type."), QStringLiteral("N")},
               {QStringLiteral("start"), QStringLiteral("Start."), QStringLiteral("N")},
               {QStringLiteral("duration"), QStringLiteral("Duration."), QStringLiteral("N")},
               {filterField, QStringLiteral("Filter, or \"none\" (the default for add)."), QStringLiteral("N")},
               {QStringLiteral("filename"), QStringLiteral("File name of the topic's file in the topics directory."),
                   QStringLiteral("NAME")},
               {QStringLiteral("description"), QStringLiteral("Description."), QStringLiteral("TEXT")},
           }
    + writerOptions();
}

// Topic edits take the writer lock of the bindle, so that two edits of one
// topics file never overlap; the file itself is replaced atomically.
int runTopicsCommand(const Context& given, const QCommandLineParser& parser, const QStringList& arguments)
{
    const Context context = chosenBindle(given, parser);
    const QJsonObject members = optionMembers(parser);
    if (arguments.size() == 1) {
        if (!members.isEmpty() || isDryRun(parser))
            throw UsageError(QStringLiteral("topics: the field options and --dry-run go with add, remove or set"));
        return runTopics(context, parser, arguments);
    }
    const QString action = arguments.at(1);
    if (action != QLatin1String("add") && action != QLatin1String("remove") && action != QLatin1String("set"))
        throw UsageError(QStringLiteral("topics: unknown action '%1'; give add, remove or set").arg(action));
    QList<int> ids;
    for (const QString& id : arguments.mid(2))
        ids.append(integerValue(QStringLiteral("topic id"), id));
    requireUsage(action, ids, members);

    requireBindle(context);
    const bool dryRun = isDryRun(parser);
    const IndexRecords index = readRecords(context, true);
    const QString scriptId = givenScriptId(index, arguments.at(0));
    if (!index.hasExportedScriptInformation(scriptId))
        throw failure(QStringLiteral("script %1 is not in the index").arg(scriptId));
    const QString path = topicsJsLocation(context.root, scriptId);
    const QString scriptDirectory = scriptLocation(context.root, scriptId);
    if (!QFileInfo(scriptDirectory).isDir())
        throw failure(QStringLiteral("the script directory '%1' is missing").arg(scriptDirectory));

    // The real run edits the file as it finds it under the lock; a dry run
    // as it is now.
    TopicsEdit edit
        = edited(action, currentTopics(context.root, scriptId, action == QLatin1String("add")), ids, members, path);
    if (!dryRun && !edit.unchanged) {
        // Held under the lock, as for every writer.
        DeferredSignals deferred;
        try {
            waitForLock(context, [&](std::chrono::milliseconds timeout) {
                updateTopicsJs(
                    context.root, scriptId,
                    [&](QJsonArray& topics) {
                        deferred.begin();
                        edit = edited(action, topics, ids, members, path);
                        if (edit.unchanged)
                            throw NothingToChange();
                        topics = edit.topics;
                    },
                    timeout);
            });
        } catch (const JsDocumentEncodingError& e) {
            // The locked update refuses a file that saving would not keep as text.
            throw locatedEncodingError(e);
        } catch (const NothingToChange&) {
        }
    }
    if (!dryRun && edit.unchanged)
        notice(context, QStringLiteral("topic %1 is as given already; nothing was written").arg(ids.first()));

    if (context.json) {
        const QString key = action == QLatin1String("add") ? QStringLiteral("added")
            : action == QLatin1String("remove")            ? QStringLiteral("removed")
                                                           : QStringLiteral("changed");
        printJson(context,
            QJsonDocument(QJsonObject{
                {QLatin1String("scriptId"), scriptId}, {QLatin1String("path"), path}, {key, edit.touched}}));
    } else if (dryRun) {
        QStringList actions;
        for (const QString& done : edit.actions)
            actions.append(done + QStringLiteral(" in '%1'").arg(escaped(path)));
        printWouldDo(context, actions);
    } else if (context.verbosity != Verbosity::Quiet) {
        // What a writer reports, one topic id a line: the topic edits list
        // topics on stdout, so --quiet is heeded here.
        for (const QJsonValue& topic : std::as_const(edit.touched))
            context.out << topic.toObject().value(QLatin1String("id")).toInt() << '\n';
    }
    return 0;
}
