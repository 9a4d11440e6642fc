/*
 * Holds two reads of a bindle's index against each other: readScriptsJsRecords must end as
 * readScriptsJs does, in records, exception and log lines. recordText and indexText build an
 * index's bytes, bindleWith puts them in a directory for the current data row, and outcome turns a
 * read's result or exception into one text that can be compared. loaded brings the reference read
 * into the same list of records, so no row states an expected text. init silences default warnings
 * before each test, and the log test has to lift that filter before it captures anything.
 */
#include "js_parser.h"
#include "scripts_js_records.h"
#include "scripts_js_update.h"
#include "testsupport.h"
#include "tools.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <exception>
#include <typeinfo>

using BindleManager::ExportedScriptInformation;
using BindleManager::ScriptsJsRecord;
using Bdl2Test::LogCapture;

namespace {

// A record's JSON form as a save writes it, members in Qt's order.
QByteArray recordText(const QByteArray& exerciseName, int exerciseId, const QByteArray& customName, int scriptId,
    qint64 secs, const QByteArray& extra = QByteArray())
{
    // Both time members come from secs, so they agree: 1700000000 gives 2023-11-14T22:13:20Z. Rows
    // that want them to differ replace one in the finished text.
    const QByteArray iso = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(Qt::ISODate).toLatin1();
    QByteArray text = "{\n        \"createdAt\": {\n            \"iso\": \"" + iso + "\",\n            \"secsSinceEpoch\": "
        + QByteArray::number(secs) + "\n        },\n        \"exerciseId\": " + QByteArray::number(exerciseId)
        + ",\n        \"exerciseName\": \"" + exerciseName + "\",\n";
    // A null name leaves the member out; an empty but not null one would write it with an empty
    // string.
    if (!customName.isNull())
        text += "        \"scriptCustomName\": \"" + customName + "\",\n";
    // extra lands after the last member, so it has to bring its own leading comma.
    text += "        \"scriptId\": " + QByteArray::number(scriptId) + ",\n        \"scriptName\": \"S\"" + extra
        + "\n    }";
    return text;
}

// Takes a list and not a map so that rows can repeat a name, choose the order and write a name
// with escapes; names and records go in as they stand.
QByteArray indexText(const QList<QPair<QByteArray, QByteArray>>& members)
{
    QByteArray text = "globalThis.scriptsJs = \n{\n";
    for (qsizetype i = 0; i < members.size(); ++i)
        text += "    \"" + members.at(i).first + "\": " + members.at(i).second + (i + 1 < members.size() ? ",\n" : "\n");
    return text + "}\n;";
}

// What a read ended in, in one text: each member with its record and
// whether it holds only the record form, or the exception with all it says.
QString outcome(const std::function<QList<ScriptsJsRecord>()>& read)
{
    try {
        QString text;
        for (const ScriptsJsRecord& r : read()) {
            const ExportedScriptInformation& esi = r.record;
            // The arg call with nine strings fills all places at once, so a percent sign in a name
            // is not taken for a place.
            text += QStringLiteral("%1=%2|%3|%4|%5|%6|%7|%8|%9;")
                        .arg(r.member, esi.id(), esi.exercise.name, esi.script.name, esi.script.customName,
                            esi.createdAt.toString(Qt::ISODateWithMs), QString::number(int(esi.createdAt.timeSpec())),
                            QString::number(esi.local), r.holdsRecordFormOnly ? QStringLiteral("form") : QStringLiteral("more"));
        }
        return text;
    } catch (const std::exception& e) {
        // typeid on the reference gives the type that was thrown, so two exceptions with equal
        // texts but different classes still compare unequal.
        QString text = QString::fromLatin1(typeid(e).name()) + QStringLiteral(": ") + QString::fromUtf8(e.what());
        if (const auto* record = dynamic_cast<const BindleManager::ScriptsJsRecordError*>(&e))
            text += QStringLiteral(" member ") + record->member();
        if (const auto* parse = dynamic_cast<const BindleManager::JsDocumentParseError*>(&e))
            text += QStringLiteral(" at %1:%2").arg(parse->line()).arg(parse->column());
        return text;
    }
}

// The library's load, listed by member.
QList<ScriptsJsRecord> loaded(const QString& root, bool mustExist)
{
    const BindleManager::ScriptsJsParser index = BindleManager::readScriptsJs(root, mustExist);
    QList<ScriptsJsRecord> records;
    const QJsonObject json = index.get();
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        const QJsonObject record = it.value().toObject();
        // Works out from the JSON what the other read reports as holdsRecordFormOnly: the five
        // members, the custom name if there, and an iso that is the text of the seconds. With
        // "notes" added the record has 6 members where 5 are due, so it counts as more; seconds of
        // 1 beside an iso of "x" do so too.
        const bool onlyForm = record.keys().size() == 5 + (record.contains(QLatin1String("scriptCustomName")) ? 1 : 0)
            && record.value(QLatin1String("createdAt")).toObject().size() <= 2
            && record.value(QLatin1String("createdAt")).toObject().value(QLatin1String("iso"))
                == QDateTime::fromSecsSinceEpoch(
                    record.value(QLatin1String("createdAt")).toObject().value(QLatin1String("secsSinceEpoch")).toInteger(),
                    Qt::UTC)
                       .toString(Qt::ISODate)
            && (!record.contains(QLatin1String("scriptCustomName"))
                || record.value(QLatin1String("scriptCustomName")).isString());
        records.append({it.key(),
            ExportedScriptInformation::fromJson(it.value(), true, ExportedScriptInformation::UploadState::BdlUnknownUploadState),
            onlyForm});
    }
    return records;
}

} // namespace

class TestScriptsJsRecords : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // The data tag names the directory, so rows do not see each other's index. A test without rows
    // has no tag and uses the temporary directory itself.
    QString bindleWith(const QByteArray& content, bool withFile)
    {
        const QString root = m_dir.path() + QStringLiteral("/") + QString::fromLatin1(QTest::currentDataTag());
        QDir().mkpath(root + QStringLiteral("/scripts"));
        // A row without a file must find none, whatever an earlier call left at this place.
        QFile::remove(BindleManager::scriptsJsLocation(root));
        if (withFile) {
            QFile file(BindleManager::scriptsJsLocation(root));
            // QVERIFY returns without a value and cannot be used here, hence the abort. The file
            // is closed, and so flushed, at the end of this block, before a read opens it.
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
                qFatal("cannot write the index");
        }
        return root;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void init() { QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false")); }
    void cleanup() { QLoggingCategory::setFilterRules(QString()); }

    // The records, errors and places of the library's load, for indexes of
    // the form a save writes and for every way of leaving it.
    void sameAsTheLoad_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<bool>("mustExist");

        const QByteArray a = recordText("E", 3, QByteArray(), 7, 1700000000);
        // -86401 seconds is 1969-12-30T23:59:59Z, a time before the epoch, next to a name beyond
        // ASCII and a custom name.
        const QByteArray intro = recordText("Brüche", 3, "intro", 7, -86401);
        QTest::newRow("saved form") << indexText({{"3.7", a}, {"3.7-intro", intro}}) << true << true;
        // Byte order and Qt's order of names agree inside the Basic Multilingual Plane.
        QTest::newRow("names beyond ASCII")
            << indexText({{"3.7-\xc3\xa9", recordText("E", 3, "\xc3\xa9", 7, 5)}, {"3.7-z", recordText("E", 3, "z", 7, 5)},
                   {"3.7-\xef\xbf\xbd", recordText("E", 3, "\xef\xbf\xbd", 7, 5)}})
            << true << true;
        // U+1F600 starts with byte f0 and U+FFFD with ef, but in UTF-16 the first is d83d de00 and
        // sorts before fffd. Byte order and Qt's order disagree here.
        QTest::newRow("names beyond the plane")
            << indexText({{"3.7-\xf0\x9f\x98\x80", recordText("E", 3, "\xf0\x9f\x98\x80", 7, 5)},
                   {"3.7-\xef\xbf\xbd", recordText("E", 3, "\xef\xbf\xbd", 7, 5)}})
            << true << true;
        QTest::newRow("escaped names") << indexText({{"3.\\u0037", a}, {"3.8", recordText("E", 3, QByteArray(), 8, 1)}})
                                       << true << true;
        // The record under 1.1 has exercise 3 and script 7, the ids that the next member is named
        // for.
        QTest::newRow("member renamed and shadowed")
            << indexText({{"1.1", a}, {"3.7", recordText("F", 3, QByteArray(), 7, 2)}}) << true << true;
        QTest::newRow("member repeated") << indexText({{"3.7", a}, {"3.7", recordText("F", 3, QByteArray(), 7, 2)}})
                                         << true << true;
        // The next save writes the time of "secsSinceEpoch".
        QTest::newRow("iso the next save rewrites")
            << indexText({{"3.7", a}, {"3.8", recordText("E", 3, QByteArray(), 8, 1).replace("1970-01-01T00:00:01Z", "x")}})
            << true << true;
        QTest::newRow("member beyond the form")
            << indexText({{"3.7", recordText("E", 3, QByteArray(), 7, 1, ",\n        \"notes\": 1")}}) << true << true;
        // The member count still fits, 6 with a custom name, so just the check for a string tells
        // this record from the form.
        QTest::newRow("custom name not a string")
            << indexText({{"3.7", recordText("E", 3, QByteArray(), 7, 1, ",\n        \"scriptCustomName\": 2")}})
            << true << true;
        QTest::newRow("id as a fraction") << indexText({{"3.7", recordText("E", 3, QByteArray(), 7, 1)
                                                                     .replace("\"exerciseId\": 3", "\"exerciseId\": 3.0")}})
                                          << true << true;
        QTest::newRow("seconds as a fraction")
            << indexText({{"3.7", recordText("E", 3, QByteArray(), 7, 1).replace("\"secsSinceEpoch\": 1", "\"secsSinceEpoch\": 1.5")}})
            << true << true;
        // The number fits a qint64, which ends near 9.22e18, but not once it is multiplied by 1000
        // for the milliseconds QDateTime counts in.
        QTest::newRow("seconds far out") << indexText({{"3.7", recordText("E", 3, QByteArray(), 7, 9000000000000000000)}})
                                         << true << true;
        QTest::newRow("bad record") << indexText({{"3.7", a}, {"3.8", recordText("", 3, QByteArray(), 8, 1)}}) << true
                                    << true;
        QTest::newRow("no time") << indexText({{"3.7", "{\"exerciseId\": 3}"}}) << true << true;
        QTest::newRow("broken JSON") << QByteArray("globalThis.scriptsJs = \n{\n  \"3.7\": {,}\n}\n;") << true << true;
        QTest::newRow("array root") << QByteArray("[{}]") << true << true;
        QTest::newRow("no object") << QByteArray("nothing") << true << false;
        QTest::newRow("invalid UTF-8") << indexText({{"3.7", recordText("E\xff", 3, QByteArray(), 7, 1)}}) << true << true;
        QTest::newRow("empty, must exist") << QByteArray() << true << true;
        QTest::newRow("missing, may be missing") << QByteArray() << false << false;
        QTest::newRow("missing, must exist") << QByteArray() << false << true;
    }

    void sameAsTheLoad()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, withFile);
        QFETCH(bool, mustExist);
        const QString root = bindleWith(content, withFile);
        // The load runs first and its outcome is the expected value; a new row needs the bytes and
        // the two flags, nothing more.
        const QString load = outcome([&] { return loaded(root, mustExist); });
        QCOMPARE(outcome([&] { return BindleManager::readScriptsJsRecords(root, mustExist); }), load);
        // The read that hands its bytes back: the same outcome, and the
        // file's bytes whether they load or not, nothing beyond them.
        QByteArray read;
        QCOMPARE(outcome([&] { return BindleManager::readScriptsJsRecords(root, mustExist, read); }), load);
        QCOMPARE(read, withFile ? content : QByteArray());
    }

    // With the library's lines wanted, the read logs what the load logs.
    void logsAsTheLoad()
    {
        QLoggingCategory::setFilterRules(QString());
        const QString root = bindleWith(indexText({{"3.7", recordText("E", 3, QByteArray(), 7, 1)}}), true);
        QStringList read;
        {
            // Each capture lives in its own block, so it ends before the next read starts and the
            // lists do not mix.
            const LogCapture capture;
            BindleManager::readScriptsJsRecords(root, true);
            read = capture.lines();
        }
        QStringList load;
        {
            const LogCapture capture;
            BindleManager::readScriptsJs(root, true);
            load = capture.lines();
        }
        QStringList handingBack;
        {
            const LogCapture capture;
            QByteArray content;
            BindleManager::readScriptsJsRecords(root, true, content);
            handingBack = capture.lines();
        }
        // Two empty lists would compare equal, so the load must have logged something.
        QVERIFY(!load.isEmpty());
        QCOMPARE(read, load);
        QCOMPARE(handingBack, load);
    }
};

QTEST_GUILESS_MAIN(TestScriptsJsRecords)
#include "tst_scriptsjsrecords.moc"
