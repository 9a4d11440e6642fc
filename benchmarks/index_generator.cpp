/*
 * Produces benchmark input by drawing made-up records or topics from a seeded random generator,
 * packing them into JSON and saving that as a JavaScript assignment below the package root. The
 * two writers are independent: both seed their own NameMaker and share only writeDocument, which
 * creates the directory and writes the text. The sequence of random draws determines the output,
 * so adding, dropping or moving a draw changes the values that follow it.
 */
#include "index_generator.h"

#include "js_parser.h"
#include "tools.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QStringList>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <utility>

namespace BindleBench {

namespace {

using BindleManager::ExportedScriptInformation;

// Names as people type them: mostly ASCII words, now and then an umlaut, an
// accent or a few CJK characters.
class NameMaker
{
public:
    explicit NameMaker(unsigned seed)
        : m_random(seed)
    {
    }

    // minLength must be at least 1, as the first and last characters are overwritten afterwards;
    // at length 1 the 'x' replaces the 'N'. About one name in five may hold special characters,
    // and there about one character in eight is drawn from them.
    QString name(int minLength, int maxLength)
    {
        static const QString ascii
            = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789   ");
        static const QString special = QString::fromUtf8("äöüÄÖÜßéèçñøå日本語課題");
        const int length = pick(minLength, maxLength);
        const bool nonAscii = pick(0, 4) == 0;
        QString out;
        out.reserve(length);
        while (out.size() < length) {
            const QString& from = nonAscii && pick(0, 7) == 0 ? special : ascii;
            out.append(from.at(pick(0, int(from.size()) - 1)));
        }
        // Leading or trailing blanks would be trimmed by any real front end.
        out[0] = QLatin1Char('N');
        out[out.size() - 1] = QLatin1Char('x');
        return out;
    }

    // A custom name that is usable as a directory name.
    QString customName()
    {
        static const QString chars = QString::fromUtf8("abcdefghijklmnopqrstuvwxyz0123456789-_äöü");
        const int length = pick(4, 16);
        QString out;
        out.reserve(length);
        for (int i = 0; i < length; ++i)
            out.append(chars.at(pick(0, int(chars.size()) - 1)));
        return out;
    }

    // Both bounds are inclusive, and low must not exceed high. The C++ standard fixes the numbers
    // of mt19937 but not how the distribution maps them, so another standard library can give
    // other names for the same seed.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

private:
    std::mt19937 m_random;
};

QList<ExportedScriptInformation> makeRecords(int count)
{
    NameMaker names(20241);
    QList<ExportedScriptInformation> records;
    records.reserve(count);
    // Exports of 2016 to 2026.
    const qint64 firstSecs = 1451606400;
    const qint64 spanSecs = 11LL * 365 * 86400;
    for (int i = 0; i < count; ++i) {
        ExportedScriptInformation esi;
        // Record 24 gets exercise 1 and script 25, record 25 gets exercise 2 and script 1, so no
        // pair of ids repeats.
        esi.exercise.id = 1 + i / 25;
        esi.exercise.name = names.name(10, 40);
        esi.script.id = 1 + i % 25;
        esi.script.name = names.name(10, 40);
        if (i % 3 == 0)
            esi.script.customName = names.customName();
        // The draw reaches about three times the span, and the remainder folds it back into range.
        // The span leaves out three leap days, so the dates end in late December 2026.
        esi.createdAt = QDateTime::fromSecsSinceEpoch(firstSecs + qint64(names.pick(0, 1 << 30)) % spanSecs);
        records.append(esi);
    }
    return records;
}

QString writeDocument(const QString& filePath, const QString& globalName, const QJsonDocument& doc)
{
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    QByteArray content = QStringLiteral("globalThis.%1 = \n").arg(globalName).toUtf8();
    content += doc.toJson(QJsonDocument::Indented);
    content += ';';
    BindleManager::writeSaveFile(filePath, content);
    return filePath;
}

} // namespace

QString topicsScriptId()
{
    return QStringLiteral("1.1");
}

QString writeScriptsIndex(const QString& root, int records, MemberOrder order)
{
    QList<std::pair<QString, ExportedScriptInformation>> byId;
    byId.reserve(records);
    for (const ExportedScriptInformation& esi : makeRecords(records))
        byId.append({esi.id(), esi});
    // This is text order, not numeric order: an id starting with "10" sorts before one starting
    // with "2".
    std::sort(byId.begin(), byId.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (byId.size() != records)
        throw std::logic_error("generated script ids are not unique");

    // Members are inserted in ascending name order, the cheap order for QJsonObject.
    QJsonObject index;
    if (order == MemberOrder::AsIds) {
        for (const auto& [id, esi] : byId)
            index.insert(id, esi.toJson());
    } else {
        for (qsizetype rank = byId.size() - 1; rank >= 0; --rank) {
            // Seven padded digits keep text order equal to numeric order up to ten million
            // records. With three records, rank 2 becomes m0000000 and rank 0 becomes m0000002.
            const QString member = QStringLiteral("m%1").arg(byId.size() - 1 - rank, 7, 10, QLatin1Char('0'));
            index.insert(member, byId.at(rank).second.toJson());
        }
    }
    return writeDocument(BindleManager::scriptsJsLocation(root), QStringLiteral("scriptsJs"), QJsonDocument(index));
}

QString writeTopicsFile(const QString& root, int topics)
{
    NameMaker names(7);
    QJsonArray array;
    // Topics follow one another without gaps: durations of 100 and 50 give starts of 0, 100 and
    // 150.
    int start = 0;
    for (int i = 0; i < topics; ++i) {
        const int duration = names.pick(5, 600);
        QJsonObject topic;
        topic.insert(QLatin1String("channel"), names.pick(1, 4));
        topic.insert(QLatin1String("description"), names.name(10, 40));
        topic.insert(QLatin1String("duration"), duration);
        // Topics 1, 5 and 9 get no filename member, while topics 1, 6 and 11 get a null filter, so
        // a reader meets absent and null members. The named files are not created here.
        if (i % 4 != 0)
            topic.insert(QLatin1String("filename"), QStringLiteral("topic-%1.html").arg(i + 1));
        topic.insert(QLatin1String("filter"), i % 5 == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(names.pick(0, 9)));
        topic.insert(QLatin1String("id"), i + 1);
        topic.insert(QLatin1String("start"), start);
        topic.insert(QLatin1String("type"), names.pick(0, 3));
        array.append(topic);
        start += duration;
    }
    return writeDocument(
        BindleManager::topicsJsLocation(root, topicsScriptId()), QStringLiteral("topicsJs"), QJsonDocument(array));
}

} // namespace BindleBench
