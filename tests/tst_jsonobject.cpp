/*
 * Exercises the typed JSON wrappers around QJsonObject and QJsonArray: when a value counts as set,
 * how text becomes a wrapper, and what typed reads return or throw. Most calls that may throw run
 * inside outcomeOf, which turns an exception into plain data, so that one table row can describe
 * success or failure. Malformed text makes the object wrapper throw, while the array wrapper
 * answers with an unset, empty array; text above the size limit makes both throw. Once an object
 * exists, its typed reads separate a missing key from a member of the wrong type, and the later
 * tests rest on that split.
 */
#include "json_object.h"
#include "testsupport.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QScopeGuard>
#include <QtTest/QTest>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

using Bdl2Test::compact;
using TarnUtils::JsonArray;
using TarnUtils::JsonError;
using TarnUtils::JsonIntValue;
using TarnUtils::JsonKeyError;
using TarnUtils::JsonObject;
using TarnUtils::JsonParseError;
using TarnUtils::JsonTypeError;
using TarnUtils::JsonValue;

namespace {

// What an accessor did: its value in JSON form, or the type and text of what it threw.
struct Outcome
{
    // Empty when the call returned normally; this field, not an empty message, is what the tests
    // take as success.
    QString thrown;
    std::string message;
    // Written by the call itself through the reference it receives. It stays empty if the call
    // throws first or, as in the int and string tests, never assigns it.
    QByteArray json;
};

// Runs the call on the very Outcome that is returned, then adds the type and text of what was
// thrown. A QVERIFY or QCOMPARE that fails inside the call returns from the lambda, not from the
// test function, so the checks after outcomeOf still run.
template<typename Call>
Outcome outcomeOf(Call call)
{
    Outcome outcome;
    const Bdl2Test::Thrown error
        = Bdl2Test::thrown<JsonKeyError, JsonTypeError, JsonParseError>([&] { call(outcome); });
    outcome.thrown = error.type;
    outcome.message = error.message.toStdString();
    return outcome;
}

// {"k": <memberJson>}
JsonObject withMember(const QByteArray& memberJson)
{
    // The member is pasted in as text, so it must be one complete JSON value. Going through the
    // parser keeps the spelling of a number in play: 70e-1 is read as {"k":70e-1}, which a
    // QJsonObject built from an int could not show.
    return JsonObject::fromJsonSafe("{\"k\":" + memberJson + '}');
}

} // namespace

// Qt Test runs the private slots; one ending in _data fills the table for the slot named like it
// without that ending. The class has no members, so no test depends on another having run.
class tst_JsonObject : public QObject
{
    Q_OBJECT

private slots:
    void setFlagTravelsWithValue();
    void objectFromJsonSafe_data();
    void objectFromJsonSafe();
    void arrayFromJsonSafe_data();
    void arrayFromJsonSafe();
    void parseErrorIsNotAJsonError();
    void textLargerThanQtParses_data();
    void textLargerThanQtParses();
    void intAccess_data();
    void intAccess();
    void stringAccess_data();
    void stringAccess();
    void nullAndMissingMembers();
    void unsetObjectReadsAsEmpty();
    void nonAsciiKeyInMessages();
};

void tst_JsonObject::setFlagTravelsWithValue()
{
    const JsonObject unsetObject;
    QVERIFY(!unsetObject.isValid());
    QVERIFY(unsetObject.object().isEmpty());
    const JsonArray unsetArray;
    QVERIFY(!unsetArray.isValid());
    QCOMPARE(unsetArray.size(), 0);

    // An empty value that came from Qt is set, unlike a default-constructed one.
    QVERIFY(JsonObject(QJsonObject()).isValid());
    QVERIFY(JsonArray(QJsonArray()).isValid());

    const QJsonObject qtObject{{QStringLiteral("a"), 1}};
    JsonObject set(qtObject);
    const JsonObject copy = set;
    QVERIFY(copy.isValid());
    QCOMPARE(copy.object(), qtObject);
    // Binding the reference needs an implicit conversion from the wrapper to QJsonObject. The line
    // stops compiling if that conversion becomes explicit or goes away.
    const QJsonObject& converted = copy;
    QCOMPARE(converted, qtObject);

    // Assignment has to carry the unset state too: the target must lose its flag and its old
    // member "a" together.
    set = JsonObject();
    QVERIFY(!set.isValid());
    QVERIFY(set.object().isEmpty());

    // Just the target is examined after the move; nothing here relies on what movedFrom still
    // holds.
    JsonObject movedFrom{QJsonObject(qtObject)};
    const JsonObject movedTo(std::move(movedFrom));
    QVERIFY(movedTo.isValid());
    QCOMPARE(movedTo.object(), qtObject);

    JsonArray array(QJsonArray{1, 2});
    const JsonArray arrayCopy = array;
    QVERIFY(arrayCopy.isValid());
    // The call operator gives the wrapped QJsonArray, as object() does for the object wrapper. The
    // parentheses around the expected array keep its comma from splitting the macro argument.
    QCOMPARE(arrayCopy(), (QJsonArray{1, 2}));
    array = JsonArray();
    QVERIFY(!array.isValid());
    QCOMPARE(array.size(), 0);
}

void tst_JsonObject::objectFromJsonSafe_data()
{
    QTest::addColumn<QByteArray>("text");
    // Passed to the pointer overload: -1 lets the text end at its zero byte, a positive number
    // limits the bytes that are parsed.
    QTest::addColumn<int>("len");
    QTest::addColumn<QString>("thrown");
    QTest::addColumn<QByteArray>("expected"); // the object, or the exception's what()

    QTest::newRow("empty object") << QByteArray("{}") << -2 << QString() << QByteArray("{}");
    // The keys go in as b, a and come out as a, b, because QJsonObject keeps its keys sorted.
    QTest::newRow("members") << QByteArray(R"({"b":[1,{}],"a":"x"})") << -2 << QString()
                             << QByteArray(R"({"a":"x","b":[1,{}]})");
    QTest::newRow("zero-terminated, len -1") << QByteArray(R"({"a":1})") << -1 << QString() << QByteArray(R"({"a":1})");
    // The object {"a":1} is exactly 7 bytes long, so the parser never meets the garbage behind it.
    QTest::newRow("len cuts off trailing bytes")
        << QByteArray(R"({"a":1} garbage)") << 7 << QString() << QByteArray(R"({"a":1})");
    // An empty array is well-formed JSON, so the complaint is about the type of the root. The bare
    // string in the next row is already refused by the parser and therefore gives a parse error.
    QTest::newRow("array root") << QByteArray("[]") << -2 << QStringLiteral("JsonTypeError")
                                << QByteArray("JSON root is not an object");
    QTest::newRow("scalar root") << QByteArray(R"("str")") << -2 << QStringLiteral("JsonParseError")
                                 << QByteArray("json parse error: illegal value - at offset 1");
    QTest::newRow("missing brace") << QByteArray(R"({"a":1)") << -2 << QStringLiteral("JsonParseError")
                                   << QByteArray("json parse error: invalid termination by number - at offset 6");
    // Six of the seven bytes leave {"a":1 without its brace, the same text as in the row before,
    // and so the same message with the offset at the end of the text.
    QTest::newRow("len cuts the object") << QByteArray(R"({"a":1})") << 6 << QStringLiteral("JsonParseError")
                                         << QByteArray("json parse error: invalid termination by number - at offset 6");
    // Offset 8 is the x: seven bytes of object, then a blank at index 7 that is skipped.
    QTest::newRow("garbage after") << QByteArray(R"({"a":1} x)") << -2 << QStringLiteral("JsonParseError")
                                   << QByteArray("json parse error: garbage at the end of the document - at offset 8");
    QTest::newRow("empty text") << QByteArray() << -2 << QStringLiteral("JsonParseError")
                                << QByteArray("json parse error: illegal value - at offset 0");
}

void tst_JsonObject::objectFromJsonSafe()
{
    QFETCH(QByteArray, text);
    QFETCH(int, len);
    QFETCH(QString, thrown);
    QFETCH(QByteArray, expected);

    // -2 stands for the QByteArray overload.
    const Outcome outcome = outcomeOf([&](Outcome& out) {
        const JsonObject object
            = len == -2 ? JsonObject::fromJsonSafe(text) : JsonObject::fromJsonSafe(text.constData(), len);
        QVERIFY(object.isValid());
        out.json = compact(object.object());
    });
    QCOMPARE(outcome.thrown, thrown);
    // The expected column serves both results: compact JSON when nothing is to be thrown, the
    // exception's text otherwise. The type has been settled by the comparison above.
    QCOMPARE(thrown.isEmpty() ? outcome.json : QByteArray::fromStdString(outcome.message), expected);
}

// No row expects an exception. A wrong root, broken text and empty text all end as [] with set
// false, so the flag alone separates the "empty array" row from "object root".
void tst_JsonObject::arrayFromJsonSafe_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("len");
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty array") << QByteArray("[]") << -2 << true << QByteArray("[]");
    QTest::newRow("elements") << QByteArray(R"([1,"a",{"b":null}])") << -2 << true
                              << QByteArray(R"([1,"a",{"b":null}])");
    QTest::newRow("zero-terminated, len -1") << QByteArray("[1,2]") << -1 << true << QByteArray("[1,2]");
    QTest::newRow("len cuts off trailing bytes") << QByteArray("[1] ]") << 3 << true << QByteArray("[1]");
    QTest::newRow("object root") << QByteArray("{}") << -2 << false << QByteArray("[]");
    QTest::newRow("scalar root") << QByteArray("42") << -2 << false << QByteArray("[]");
    QTest::newRow("missing bracket") << QByteArray("[1,2") << -2 << false << QByteArray("[]");
    // Four of the five bytes leave [1,2 without its bracket. The elements already read must not
    // survive: the result is empty, not a partial array.
    QTest::newRow("len cuts the array") << QByteArray("[1,2]") << 4 << false << QByteArray("[]");
    QTest::newRow("empty text") << QByteArray() << -2 << false << QByteArray("[]");
}

void tst_JsonObject::arrayFromJsonSafe()
{
    QFETCH(QByteArray, text);
    QFETCH(int, len);
    QFETCH(bool, set);
    QFETCH(QByteArray, expected);

    // Never throws, whichever entry point; -2 stands for the QByteArray overload.
    const JsonArray safe = len == -2 ? JsonArray::fromJsonSafe(text) : JsonArray::fromJsonSafe(text.constData(), len);
    const JsonArray plain = len == -2 ? JsonArray::fromJson(text) : JsonArray::fromJson(text.constData(), len);
    // The braced list copies both wrappers, so the checks also need the set flag to survive a
    // copy.
    for (const JsonArray& array : {safe, plain}) {
        QCOMPARE(array.isValid(), set);
        QCOMPARE(compact(array()), expected);
        QCOMPARE(array.size(), int(array().size()));
    }
}

// Pins the hierarchy that catch clauses rely on. JsonKeyError and JsonTypeError are JsonErrors;
// JsonParseError stands beside them under std::runtime_error, so a handler for JsonError lets it
// pass. The static_asserts settle this at compile time, the nested try at run time.
void tst_JsonObject::parseErrorIsNotAJsonError()
{
    static_assert(std::is_base_of_v<std::runtime_error, JsonError>);
    static_assert(std::is_base_of_v<JsonError, JsonKeyError>);
    static_assert(std::is_base_of_v<JsonError, JsonTypeError>);
    static_assert(!std::is_base_of_v<JsonError, JsonParseError>);
    static_assert(std::is_base_of_v<std::runtime_error, JsonParseError>);

    // Without this flag the test would pass if the call threw nothing, since then neither handler
    // runs.
    bool passedJsonErrorHandler = false;
    try {
        try {
            JsonObject::fromJsonSafe(QByteArray("{"));
        } catch (const JsonError&) {
            QFAIL("a parse error was caught as a JsonError");
        }
    } catch (const std::runtime_error& e) {
        passedJsonErrorHandler = true;
        // Other errors share the base std::runtime_error, so being caught by it does not yet show
        // that this was the parse error.
        QVERIFY(dynamic_cast<const JsonParseError*>(&e));
    }
    QVERIFY(passedJsonErrorHandler);

    const JsonObject object = JsonObject::fromJsonSafe(QByteArray(R"({"s":"x"})"));
    QVERIFY_THROWS_EXCEPTION(JsonError, object.value<int>("s"));
    QVERIFY_THROWS_EXCEPTION(JsonError, object.value<int>("missing"));
    // The text [] parses without error and fails afterwards on its root type, so unlike the lone
    // brace above it belongs to the JsonError family.
    QVERIFY_THROWS_EXCEPTION(JsonError, JsonObject::fromJsonSafe(QByteArray("[]")));
}

void tst_JsonObject::textLargerThanQtParses_data()
{
    QTest::addColumn<bool>("object");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<QString>("message"); // empty: Qt's parser gave its own verdict

    const qsizetype limit = TarnUtils::maxJsonTextSize;
    // Ties the library's constant to the number written out in the message below, so a changed
    // limit fails here first.
    QCOMPARE(limit, qsizetype(2147483647));
    const QString tooLarge
        = QStringLiteral("json parse error: too large document - %1 bytes, at most 2147483647 can be parsed");
    for (const bool object : {true, false}) {
        const char* kind = object ? "object" : "array";
        // Qt's parser stops at the first byte: the text reaches it.
        QTest::addRow("%s, broken, at the limit", kind)
            << object << QByteArray("}") << QByteArray() << limit << QString();
        // The same broken text, one byte longer, must be refused for its size of 2147483648 before
        // its content is looked at: the message speaks of the size, not of an illegal value.
        QTest::addRow("%s, broken, one byte over", kind)
            << object << QByteArray("}") << QByteArray() << limit + 1 << tooLarge.arg(limit + 1);
        // A NUL byte is a letter to Qt inside a string: this is valid JSON.
        QTest::addRow("%s, valid, over the limit", kind)
            << object << QByteArray(object ? "{\"a\":\"" : "[\"") << QByteArray(object ? "\"}" : "\"]") << limit + 9
            << tooLarge.arg(limit + 9);
        // Cut to an int, the size would be that of the short valid text at the start.
        const QByteArray start = object ? "{\"a\":1}" : "[1]";
        // For the object this is 4294967296 + 7 = 4294967303, whose low 32 bits are 7, exactly the
        // length of {"a":1}. For the array the low bits are 3, the length of [1].
        const qsizetype wrapped = (qsizetype(1) << 32) + start.size();
        QTest::addRow("%s, broken, 4 GiB more than a valid start", kind)
            << object << start << QByteArray() << wrapped << tooLarge.arg(wrapped);
    }
}

// The texts are mapped, not filled: untouched pages of an anonymous mapping
// cost no memory, and the library must not touch them.
void tst_JsonObject::textLargerThanQtParses()
{
    QFETCH(bool, object);
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, tail);
    QFETCH(qsizetype, size);
    QFETCH(QString, message);

    // A fresh anonymous mapping reads as zero bytes, which is what lies between head and tail.
    // MAP_NORESERVE asks the kernel not to set swap aside for the whole size.
    void* const mapped
        = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        QSKIP(qPrintable(
            QStringLiteral("cannot map %1 bytes: %2").arg(size).arg(QString::fromLocal8Bit(std::strerror(errno)))));
    // Unmaps on the early returns of the checks as well. It is declared before json, so the
    // QByteArray that points into the mapping is destroyed first.
    const auto unmap = qScopeGuard([&] { ::munmap(mapped, size_t(size)); });
    char* const text = static_cast<char*>(mapped);
    std::memcpy(text, head.constData(), size_t(head.size()));
    std::memcpy(text + size - tail.size(), tail.constData(), size_t(tail.size()));
    // Refers to the mapping without copying it; a deep copy would need the full size in real
    // memory.
    const QByteArray json = QByteArray::fromRawData(text, size);

    QString thrown;
    bool valid = false;
    try {
        if (object)
            valid = JsonObject::fromJsonSafe(json).isValid();
        else
            valid = JsonArray::fromJson(json).isValid();
    } catch (const JsonParseError& e) {
        // Both kinds can land here: the array wrapper swallows the parser's own verdict but does
        // throw for text over the limit.
        thrown = QString::fromUtf8(e.what());
    }
    if (message.isEmpty()) {
        // The object wrapper throws Qt's verdict, the array wrapper gives an unset array.
        QCOMPARE(thrown, object ? QStringLiteral("json parse error: illegal value - at offset 1") : QString());
        QVERIFY(!valid);
    } else {
        QCOMPARE(thrown, message);
    }
}

// A JSON number counts as an int when its value is whole and in range, however it is spelled: 7.0,
// 7e0 and 70e-1 all give 7, while 7.5 and 2147483648 are refused rather than rounded or wrapped.
// In rows with isInt false the expected number is never compared.
void tst_JsonObject::intAccess_data()
{
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<bool>("isInt");
    QTest::addColumn<int>("expected");

    QTest::newRow("max") << QByteArray("2147483647") << true << 2147483647;
    QTest::newRow("max + 1") << QByteArray("2147483648") << false << 0;
    // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would give a wider type.
    QTest::newRow("lowest") << QByteArray("-2147483648") << true << int(-2147483647 - 1);
    QTest::newRow("lowest - 1") << QByteArray("-2147483649") << false << 0;
    // Truncation would turn this into 2147483647 and let it pass; the fraction has to rule it out.
    QTest::newRow("just above max") << QByteArray("2147483647.5") << false << 0;
    QTest::newRow("far out of range") << QByteArray("1e300") << false << 0;
    QTest::newRow("zero") << QByteArray("0") << true << 0;
    QTest::newRow("7.0") << QByteArray("7.0") << true << 7;
    QTest::newRow("7e0") << QByteArray("7e0") << true << 7;
    QTest::newRow("70e-1") << QByteArray("70e-1") << true << 7;
    QTest::newRow("-0.0") << QByteArray("-0.0") << true << 0;
    QTest::newRow("7.5") << QByteArray("7.5") << false << 0;
    QTest::newRow("-0.5") << QByteArray("-0.5") << false << 0;
    QTest::newRow("1e-9") << QByteArray("1e-9") << false << 0;
    QTest::newRow("string of digits") << QByteArray(R"("7")") << false << 0;
    QTest::newRow("true") << QByteArray("true") << false << 0;
    QTest::newRow("null") << QByteArray("null") << false << 0;
    QTest::newRow("array") << QByteArray("[7]") << false << 0;
    QTest::newRow("object") << QByteArray(R"({"k":7})") << false << 0;
}

void tst_JsonObject::intAccess()
{
    QFETCH(QByteArray, member);
    QFETCH(bool, isInt);
    QFETCH(int, expected);

    const JsonObject object = withMember(member);
    // contains<int> and matchesType must say yes in exactly the cases in which the reads below
    // succeed.
    QCOMPARE(object.contains<int>("k"), isInt);
    const QJsonValue raw = object.object().value(QStringLiteral("k"));
    QCOMPARE(JsonIntValue<int>::matchesType(raw), isInt);

    for (const bool withDefault : {false, true}) {
        // No row expects -1, nor the default 99, so neither a skipped assignment nor a default
        // given by mistake can pass for the member's value.
        int got = -1;
        const Outcome outcome
            = outcomeOf([&](Outcome&) { got = withDefault ? object.valueOr<int>("k", 99) : object.value<int>("k"); });
        if (isInt) {
            QCOMPARE(outcome.thrown, QString());
            QCOMPARE(got, expected);
        } else {
            // A member of the wrong type is never forgiven, null included.
            QCOMPARE(outcome.thrown, QStringLiteral("JsonTypeError"));
            QCOMPARE(outcome.message, std::string("JSON value not of type Int - key: k"));
        }
    }

    // JsonIntValue sees a value but no key, so its message lacks the "- key: k" that the object
    // adds.
    const Outcome direct = outcomeOf([&](Outcome&) { QCOMPARE(JsonIntValue<int>::value(raw), expected); });
    QCOMPARE(direct.thrown, isInt ? QString() : QStringLiteral("JsonTypeError"));
    if (!isInt)
        QCOMPARE(direct.message, std::string("JSON value not of type Int"));
}

void tst_JsonObject::stringAccess_data()
{
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<bool>("isString");
    QTest::addColumn<QString>("expected");

    // QCOMPARE treats a null QString and an empty one as equal, so QString() can stand for the
    // empty text here.
    QTest::newRow("empty string") << QByteArray(R"("")") << true << QString();
    QTest::newRow("text") << QByteArray(R"("a\"b")") << true << QStringLiteral("a\"b");
    QTest::newRow("non-ASCII") << QByteArray("\"\xc3\xa4\xe2\x82\xac\"") << true
                               << QString::fromUtf8("\xc3\xa4\xe2\x82\xac");
    QTest::newRow("number") << QByteArray("1") << false << QString();
    QTest::newRow("boolean") << QByteArray("false") << false << QString();
    QTest::newRow("null") << QByteArray("null") << false << QString();
    QTest::newRow("array") << QByteArray(R"(["a"])") << false << QString();
}

void tst_JsonObject::stringAccess()
{
    QFETCH(QByteArray, member);
    QFETCH(bool, isString);
    QFETCH(QString, expected);

    const JsonObject object = withMember(member);
    QCOMPARE(object.contains<QString>("k"), isString);

    for (const bool withDefault : {false, true}) {
        // On a wrong type the read throws before got is assigned; the default is not used as a
        // fallback.
        QString got = QStringLiteral("untouched");
        const Outcome outcome = outcomeOf([&](Outcome&) {
            got = withDefault ? object.valueOr<QString>("k", QStringLiteral("default")) : object.value<QString>("k");
        });
        if (isString) {
            QCOMPARE(outcome.thrown, QString());
            QCOMPARE(got, expected);
        } else {
            QCOMPARE(outcome.thrown, QStringLiteral("JsonTypeError"));
            QCOMPARE(outcome.message, std::string("JSON value not of type String - key: k"));
        }
    }

    const QJsonValue raw = object.object().value(QStringLiteral("k"));
    const Outcome direct = outcomeOf([&](Outcome&) { QCOMPARE(JsonValue<QString>::value(raw), expected); });
    QCOMPARE(direct.thrown, isString ? QString() : QStringLiteral("JsonTypeError"));
    if (!isString)
        QCOMPARE(direct.message, std::string("JSON value not of type String"));
}

void tst_JsonObject::nullAndMissingMembers()
{
    const JsonObject object
        = JsonObject::fromJsonSafe(QByteArray(R"({"null":null,"zero":0,"empty":"","false":false,"id":1})"));

    // Null means present with the value null. A missing key gives false, as do 0, "" and false, so
    // isNull cannot serve as a test for absence.
    QVERIFY(object.isNull("null"));
    for (const char* key : {"missing", "zero", "empty", "false", "id"})
        QVERIFY2(!object.isNull(key), key);

    // Only a missing key gives the default or a key error; lookups are case-sensitive.
    for (const char* key : {"missing", "Id", "ID"}) {
        QVERIFY(!object.contains<int>(key));
        QCOMPARE(object.valueOr<int>(key, 42), 42);
        QCOMPARE(object.valueOr<QString>(key, QStringLiteral("default")), QStringLiteral("default"));
        const Outcome outcome = outcomeOf([&](Outcome&) { object.value<QString>(key); });
        QCOMPARE(outcome.thrown, QStringLiteral("JsonKeyError"));
        // The message repeats the key as it was asked for: "Id" stays "Id" although a member "id"
        // exists.
        QCOMPARE(outcome.message, "no element with key: " + std::string(key));
    }
    QCOMPARE(object.value<int>("id"), 1);

    // A key of any string kind finds the same member.
    QCOMPARE(object.value<int>(QStringLiteral("id")), 1);
    QCOMPARE(object.value<int>(std::string("id")), 1);
}

// An unset wrapper acts like an object without members: lookups take the missing-key path, so
// value throws JsonKeyError and valueOr gives the default.
void tst_JsonObject::unsetObjectReadsAsEmpty()
{
    const JsonObject unset;
    QVERIFY(!unset.isNull("k"));
    QVERIFY(!unset.contains<int>("k"));
    QVERIFY(!unset.contains<QString>("k"));
    QCOMPARE(unset.valueOr<QString>("k", QStringLiteral("d")), QStringLiteral("d"));
    QVERIFY_THROWS_EXCEPTION(JsonKeyError, unset.value<int>("k"));
}

// Keys given as bytes are taken as UTF-8, and messages hand keys back as UTF-8 whatever form they
// came in. The e in the literal is written \x65 because a hex escape swallows all hex digits that
// follow, and a plain e would become part of \x9f.
void tst_JsonObject::nonAsciiKeyInMessages()
{
    // "größe €" in UTF-8, given as a QString, a C string and a std::string.
    const char* const utf8Key = "gr\xc3\xb6\xc3\x9f\x65 \xe2\x82\xac";
    const QString key = QString::fromUtf8(utf8Key);
    QJsonObject qtObject;
    qtObject.insert(key, QStringLiteral("text"));
    const JsonObject object(qtObject);

    QCOMPARE(object.value<QString>(utf8Key), QStringLiteral("text"));
    QCOMPARE(object.value<QString>(std::string(utf8Key)), QStringLiteral("text"));

    const Outcome typeError = outcomeOf([&](Outcome&) { object.value<int>(key); });
    QCOMPARE(typeError.thrown, QStringLiteral("JsonTypeError"));
    QCOMPARE(typeError.message, "JSON value not of type Int - key: " + std::string(utf8Key));

    const QString missing = key + QStringLiteral("2");
    const Outcome keyError = outcomeOf([&](Outcome&) { object.value<int>(missing); });
    QCOMPARE(keyError.thrown, QStringLiteral("JsonKeyError"));
    QCOMPARE(keyError.message, "no element with key: " + std::string(utf8Key) + "2");
}

// Runs the tests on a QCoreApplication, so no display is needed. The moc output is included
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(tst_JsonObject)
#include "tst_jsonobject.moc"
