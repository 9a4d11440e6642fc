// Loading and saving a scripts index and reading topics, each beside its
// floor: what reading and parsing, or formatting and an atomic synced write,
// of the same JSON cost with Qt alone, plus for an index the one local-time
// conversion per record that the library must make anyway. The summary at the end gives every
// result as a ratio to its floor and the time per record against the
// smallest size. The writer lock, the content check and an add through the
// locked update beside the same add through the plain objects show what
// sharing a bindle costs.
//
// Extra modes, for runs that must not share a process with the generator:
//   --write-index=ROOT [--records=N]   write a generated index below ROOT
//   --memory=ROOT                      load ROOT's index once, print peak RSS
// Options of the benchmark run:
//   --node-ms=MS          Node's time for the same index, for the summary
//   --summary-out=FILE    the summary as JSON

#include "index_generator.h"

#include "js_parser.h"
#include "scripts_js_lock.h"
#include "scripts_js_update.h"
#include "tools.h"

#include <benchmark/benchmark.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLockFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSaveFile>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

using BindleBench::MemberOrder;
using BindleManager::ExportedScriptInformation;
using BindleManager::ScriptsJsParser;
using ArrayDocument = BindleManager::JsParser<TarnUtils::JsonArray, QJsonArray>;

const std::vector<int> sizes = {1000, 10000, 100000};
// The sizes of the locked update's targets.
const std::vector<int> roadSizes = {1000, 100000};

QTemporaryDir& workDir()
{
    static QTemporaryDir dir(QStringLiteral(BDL2_BENCH_WORK_DIR "/bench-XXXXXX"));
    if (!dir.isValid())
        std::fprintf(stderr, "cannot create a work directory in %s\n", BDL2_BENCH_WORK_DIR);
    return dir;
}

struct Bindle
{
    QString root;
    QString file;
};

// Generated once per kind and size and kept for the whole run.
const Bindle& bindle(const QString& kind, int size)
{
    static std::map<std::pair<QString, int>, Bindle> made;
    const auto key = std::make_pair(kind, size);
    auto it = made.find(key);
    if (it == made.end()) {
        Bindle b;
        b.root = workDir().filePath(QStringLiteral("%1-%2").arg(kind).arg(size));
        if (kind == QLatin1String("topics"))
            b.file = BindleBench::writeTopicsFile(b.root, size);
        else
            b.file = BindleBench::writeScriptsIndex(
                b.root, size, kind == QLatin1String("reverse") ? MemberOrder::ReverseOfIds : MemberOrder::AsIds);
        it = made.emplace(key, b).first;
    }
    return it->second;
}

// A copy of an index to save over, so that every load sees the generated
// bytes; `use` names the case, so that each case has a copy of its own.
Bindle copyOf(const QString& use, const QString& kind, int size)
{
    const Bindle& source = bindle(kind, size);
    Bindle copy;
    copy.root = workDir().filePath(QStringLiteral("%1-%2-%3").arg(use, kind).arg(size));
    copy.file = BindleManager::scriptsJsLocation(copy.root);
    QDir().mkpath(QFileInfo(copy.file).absolutePath());
    QFile::remove(copy.file);
    QFile::copy(source.file, copy.file);
    return copy;
}

class WarningsFiltered
{
public:
    WarningsFiltered() { QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false")); }
    ~WarningsFiltered() { QLoggingCategory::setFilterRules(QString()); }
    WarningsFiltered(const WarningsFiltered&) = delete;
    WarningsFiltered& operator=(const WarningsFiltered&) = delete;
};

class StderrToDevNull
{
public:
    StderrToDevNull()
        : m_saved(::dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~StderrToDevNull()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    StderrToDevNull(const StderrToDevNull&) = delete;
    StderrToDevNull& operator=(const StderrToDevNull&) = delete;

private:
    int m_saved;
};

void setRecordCounters(benchmark::State& state, const QString& file)
{
    const double records = double(state.range(0));
    state.counters["records"] = records;
    state.counters["file_MB"] = double(QFileInfo(file).size()) / 1e6;
    state.counters["per_record"]
        = benchmark::Counter(records, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

QByteArray readWhole(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// The creation times of an index's records, as a load gives them.
QList<QDateTime> creationTimes(const Bindle& b)
{
    const WarningsFiltered quiet;
    const ScriptsJsParser index(b.root, true);
    QList<QDateTime> times;
    for (const ExportedScriptInformation& esi : index.getExportedScriptInformations())
        times.append(esi.createdAt);
    return times;
}

QList<qint64> creationSeconds(const Bindle& b)
{
    QList<qint64> seconds;
    for (const QDateTime& time : creationTimes(b))
        seconds.append(time.toSecsSinceEpoch());
    return seconds;
}

// Floor of a load: the whole file read and parsed by Qt, and for an index
// each record's time made in local time, as every load must; nothing else.
// The time is Qt's own call; the library's batch (local_times.cpp) makes
// the same QDateTime, and with TZ unset for less, which counts in its favour
// only because the value is the same.
void loadFloor(benchmark::State& state, const QString& kind)
{
    const Bindle& b = bindle(kind, int(state.range(0)));
    const QList<qint64> seconds = kind == QLatin1String("topics") ? QList<qint64>() : creationSeconds(b);
    for (auto _ : state) {
        for (const qint64 secs : seconds)
            benchmark::DoNotOptimize(QDateTime::fromSecsSinceEpoch(secs));
        const QByteArray content = readWhole(b.file);
        const qsizetype first = content.indexOf(kind == QLatin1String("topics") ? '[' : '{');
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(
            QByteArray::fromRawData(content.constData() + first, content.size() - first - 1), &error);
        benchmark::DoNotOptimize(doc);
        if (error.error != QJsonParseError::NoError)
            state.SkipWithError("fixture does not parse");
    }
    setRecordCounters(state, b.file);
}

void BM_LoadFloor(benchmark::State& state)
{
    loadFloor(state, QStringLiteral("index"));
}
void BM_LoadFloorReverse(benchmark::State& state)
{
    loadFloor(state, QStringLiteral("reverse"));
}
void BM_TopicsFloor(benchmark::State& state)
{
    loadFloor(state, QStringLiteral("topics"));
}

void load(benchmark::State& state, const QString& kind)
{
    const Bindle& b = bindle(kind, int(state.range(0)));
    for (auto _ : state) {
        const ScriptsJsParser parser(b.root, true);
        if (parser.getExportedScriptInformations().size() != state.range(0))
            state.SkipWithError("index lost records");
    }
    setRecordCounters(state, b.file);
}

void BM_Load(benchmark::State& state)
{
    const WarningsFiltered quiet;
    load(state, QStringLiteral("index"));
}

void BM_LoadReverse(benchmark::State& state)
{
    const WarningsFiltered quiet;
    load(state, QStringLiteral("reverse"));
}

void BM_LoadWarnings(benchmark::State& state)
{
    if (!QLoggingCategory::defaultCategory()->isWarningEnabled()) {
        state.SkipWithError("warnings are filtered off by the environment");
        return;
    }
    const StderrToDevNull toNull;
    load(state, QStringLiteral("index"));
}

// What Qt's logger alone costs for the items that a load with warnings on
// logs: the content, the extracted text, the loaded object and every id,
// each formatted and written to /dev/null.
void BM_LogItems(benchmark::State& state)
{
    if (!QLoggingCategory::defaultCategory()->isWarningEnabled()) {
        state.SkipWithError("warnings are filtered off by the environment");
        return;
    }
    const Bindle& b = bindle(QStringLiteral("index"), int(state.range(0)));
    QStringList ids;
    QJsonObject json;
    {
        const WarningsFiltered quiet;
        const ScriptsJsParser parser(b.root, true);
        ids = parser.getExportedScriptInformations().keys();
        json = parser.get();
    }
    const QByteArray content = readWhole(b.file);
    const qsizetype first = content.indexOf('{');
    const QString text = QString::fromUtf8(content.constData() + first, content.lastIndexOf('}') - first + 1);
    const StderrToDevNull toNull;
    for (auto _ : state) {
        qWarning() << "JsParser: file" << b.file << "######################## content:" << content;
        qWarning() << "jsonString" << text;
        qWarning() << "OBJECT - m_globalThisName" << QStringLiteral("scriptsJs") << "m_filePath" << b.file << "m_json"
                   << json.count();
        qWarning() << "ScriptsJsParser" << json;
        for (const QString& id : ids)
            qWarning() << "adding" << id;
    }
    setRecordCounters(state, b.file);
}

// Floor of a save: Qt's indented form of the same object, written through
// a QSaveFile, whose commit syncs the data before the rename, and each
// record's local time converted to the epoch, as every save must.
// The conversion is Qt's own call, as in the load's floor.
void BM_SaveFloor(benchmark::State& state)
{
    const WarningsFiltered quiet;
    const Bindle& b = bindle(QStringLiteral("index"), int(state.range(0)));
    const QJsonObject json = ScriptsJsParser(b.root, true).get();
    const QList<QDateTime> times = creationTimes(b);
    const QString target = workDir().filePath(QStringLiteral("floor-%1.js").arg(state.range(0)));
    for (auto _ : state) {
        for (const QDateTime& time : times)
            benchmark::DoNotOptimize(time.toSecsSinceEpoch());
        QSaveFile file(target);
        file.open(QIODevice::WriteOnly);
        file.write("globalThis.scriptsJs = \n");
        file.write(QJsonDocument(json).toJson(QJsonDocument::Indented));
        file.write(";", 1);
        if (!file.commit())
            state.SkipWithError("commit failed");
    }
    setRecordCounters(state, target);
}

void save(benchmark::State& state, const QString& kind)
{
    const WarningsFiltered quiet;
    const Bindle copy = copyOf(QStringLiteral("save"), kind, int(state.range(0)));
    ScriptsJsParser parser(copy.root, true);
    for (auto _ : state)
        parser.save();
    setRecordCounters(state, copy.file);
    // The generator writes what the library writes: saving the index
    // unchanged gives back the generated bytes.
    if (kind == QLatin1String("index") && readWhole(copy.file) != readWhole(bindle(kind, int(state.range(0))).file))
        state.SkipWithError("saved index differs from the generated one");
}

void BM_Save(benchmark::State& state)
{
    save(state, QStringLiteral("index"));
}
void BM_SaveReverse(benchmark::State& state)
{
    save(state, QStringLiteral("reverse"));
}

void BM_Topics(benchmark::State& state)
{
    const WarningsFiltered quiet;
    const Bindle& b = bindle(QStringLiteral("topics"), int(state.range(0)));
    for (auto _ : state) {
        const QVector<BindleManager::Topic> topics
            = BindleManager::Topic::topicsFromJson(ArrayDocument::read(QStringLiteral("topicsJs"), b.file, true));
        if (topics.size() != state.range(0))
            state.SkipWithError("topics lost");
    }
    setRecordCounters(state, b.file);
}

// Floor of the writer lock: Qt's QLockFile taken and released beside the
// index, with the same options (no age breaks it), nothing else.
void BM_LockFloor(benchmark::State& state)
{
    const Bindle& b = bindle(QStringLiteral("index"), int(state.range(0)));
    QLockFile lockFile(BindleManager::scriptsJsLockLocation(b.root));
    lockFile.setStaleLockTime(0);
    for (auto _ : state) {
        if (!lockFile.tryLock(0))
            state.SkipWithError("lock not taken");
        lockFile.unlock();
    }
    setRecordCounters(state, b.file);
}

void BM_Lock(benchmark::State& state)
{
    const Bindle& b = bindle(QStringLiteral("index"), int(state.range(0)));
    for (auto _ : state)
        const BindleManager::ScriptsJsLock lock(b.root);
    setRecordCounters(state, b.file);
}

// The locked update's check before its commit: the file read again and
// compared with the bytes that were loaded, which it equals, so the
// comparison runs to the end.
void BM_Check(benchmark::State& state)
{
    const Bindle& b = bindle(QStringLiteral("index"), int(state.range(0)));
    const QByteArray loaded = readWhole(b.file);
    for (auto _ : state) {
        if (BindleManager::readFile(b.file, false) != loaded)
            state.SkipWithError("file differs from the loaded bytes");
    }
    setRecordCounters(state, b.file);
}

// A record that the generated indexes do not hold; the first add inserts it,
// every later one replaces it with itself, so each saves the same bytes.
ExportedScriptInformation addedRecord()
{
    ExportedScriptInformation esi;
    esi.exercise.id = 999999;
    esi.exercise.name = QStringLiteral("Nadded exercisex");
    esi.script.id = 1;
    esi.script.name = QStringLiteral("Nadded scriptx");
    esi.setLocal(QDateTime::fromSecsSinceEpoch(1767225600));
    return esi;
}

void requireAdded(benchmark::State& state, const Bindle& copy)
{
    const ScriptsJsParser index(copy.root, true);
    if (index.getExportedScriptInformations().size() != state.range(0) + 1
        || index.getExportedScriptInformation(addedRecord().id()) != addedRecord())
        state.SkipWithError("the add did not reach the index");
}

// An add as a host that does not share its bindle makes it: load, add, save.
void BM_AddPlain(benchmark::State& state)
{
    const WarningsFiltered quiet;
    const Bindle copy = copyOf(QStringLiteral("add-plain"), QStringLiteral("index"), int(state.range(0)));
    const ExportedScriptInformation esi = addedRecord();
    for (auto _ : state) {
        ScriptsJsParser index(copy.root, false);
        index.addExportedScriptInformation(esi);
        index.save();
    }
    setRecordCounters(state, copy.file);
    requireAdded(state, copy);
}

// The same add through the locked update: lock, load, add, check, save.
void BM_AddRoad(benchmark::State& state)
{
    const WarningsFiltered quiet;
    const Bindle copy = copyOf(QStringLiteral("add-road"), QStringLiteral("index"), int(state.range(0)));
    const ExportedScriptInformation esi = addedRecord();
    for (auto _ : state)
        BindleManager::updateScriptsJs(
            copy.root, false, [&esi](ScriptsJsParser& index) { index.addExportedScriptInformation(esi); });
    setRecordCounters(state, copy.file);
    requireAdded(state, copy);
}

// Shared machines are noisy: every case runs several times, and the summary
// takes the fastest run of each, the one least disturbed.
void repeated(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly(true);
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

void sized(benchmark::internal::Benchmark* b)
{
    for (const int n : sizes)
        b->Arg(n);
    repeated(b);
}

void roadSized(benchmark::internal::Benchmark* b)
{
    for (const int n : roadSizes)
        b->Arg(n);
    repeated(b);
}

BENCHMARK(BM_LoadFloor)->Apply(sized);
BENCHMARK(BM_Load)->Apply(sized);
BENCHMARK(BM_LoadWarnings)->Apply(sized);
BENCHMARK(BM_LogItems)->Apply(sized);
BENCHMARK(BM_LoadFloorReverse)->Apply(sized);
BENCHMARK(BM_LoadReverse)->Apply(sized);
BENCHMARK(BM_SaveFloor)->Apply(sized);
BENCHMARK(BM_Save)->Apply(sized);
BENCHMARK(BM_SaveReverse)->Apply(sized);
BENCHMARK(BM_TopicsFloor)->Apply(sized);
BENCHMARK(BM_Topics)->Apply(sized);
BENCHMARK(BM_LockFloor)->Apply(roadSized);
BENCHMARK(BM_Lock)->Apply(roadSized);
BENCHMARK(BM_Check)->Apply(roadSized);
BENCHMARK(BM_AddPlain)->Apply(roadSized);
BENCHMARK(BM_AddRoad)->Apply(roadSized);

// Console table as usual, and the seconds per iteration of every case for
// the summary: the fastest repetition, or the only run.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    // A reporter passed in keeps its own options: colour only on a terminal,
    // so that a saved table stays plain text.
    SummaryReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min")
                continue;
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            m_seconds[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::optional<double> seconds(const char* function, int n) const
    {
        const auto it = m_seconds.find(std::string(function) + "/" + std::to_string(n));
        if (it == m_seconds.end())
            return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, double> m_seconds;
};

// A case against its floor, the sum of one or two cases' times.
struct Comparison
{
    const char* label;
    const char* benchmark;
    const char* floor;
    const char* floorAdded;
    double target;
};

const Comparison comparisons[] = {
    {"load, warnings off", "BM_Load", "BM_LoadFloor", nullptr, 1.3},
    // With warnings on, the floor is the load's plus Qt's logging of the
    // items that the lines must carry.
    {"load, warnings on", "BM_LoadWarnings", "BM_LoadFloor", "BM_LogItems", 1.1},
    {"Qt logging the items", "BM_LogItems", "BM_LoadFloor", nullptr, 0.0},
    {"load, reverse order", "BM_LoadReverse", "BM_LoadFloorReverse", nullptr, 1.3},
    {"save", "BM_Save", "BM_SaveFloor", nullptr, 1.0},
    {"save, reverse order", "BM_SaveReverse", "BM_SaveFloor", nullptr, 1.0},
    {"topics", "BM_Topics", "BM_TopicsFloor", nullptr, 0.0},
};
const double scalingTarget = 1.3;
// What the lock and the check together may add to a save of the largest
// index, and to an add at the smallest.
const double roadSaveShareTarget = 0.05;
const double roadAddMsTarget = 1.0;

QByteArray milliseconds(std::optional<double> seconds)
{
    return seconds ? QByteArray::number(*seconds * 1e3, 'f', 3) : QByteArrayLiteral("-");
}

std::optional<double> sum(std::optional<double> a, std::optional<double> b)
{
    return a && b ? std::optional<double>(*a + *b) : std::nullopt;
}

std::optional<double> difference(std::optional<double> a, std::optional<double> b)
{
    return a && b ? std::optional<double>(*a - *b) : std::nullopt;
}

// The locked update beside the plain objects: the lock and the check alone,
// and the whole add both ways, as a ratio and as the time the road adds.
// "of save" is the lock and the check against BM_Save of the same size.
QJsonArray printRoadSummary(const SummaryReporter& results)
{
    QJsonArray rows;
    std::printf("\nLocked update (lock, load, add, check, save) against the plain objects (load, add, save); targets: "
                "lock + check <= %.0f %% of a save at N = %d, <= %.0f ms more per add at N = %d\n",
        roadSaveShareTarget * 100, roadSizes.back(), roadAddMsTarget, roadSizes.front());
    std::printf("%8s %9s %10s %9s %13s %12s %11s %14s %14s %9s\n", "N", "lock ms", "floor ms", "check ms",
        "plain add ms", "road add ms", "road/plain", "road-plain ms", "lock+check ms", "of save");
    for (const int n : roadSizes) {
        const std::optional<double> lock = results.seconds("BM_Lock", n);
        const std::optional<double> lockFloor = results.seconds("BM_LockFloor", n);
        const std::optional<double> check = results.seconds("BM_Check", n);
        const std::optional<double> plain = results.seconds("BM_AddPlain", n);
        const std::optional<double> road = results.seconds("BM_AddRoad", n);
        const std::optional<double> save = results.seconds("BM_Save", n);
        const std::optional<double> overhead = sum(lock, check);
        const std::optional<double> added = difference(road, plain);
        const std::optional<double> ratio = road && plain ? std::optional<double>(*road / *plain) : std::nullopt;
        const std::optional<double> share = overhead && save ? std::optional<double>(*overhead / *save) : std::nullopt;
        // The targets judge the lock and the check measured alone: the two
        // adds differ by less than the noise of their syncs on a shared disk.
        bool misses = false;
        if (n == roadSizes.back())
            misses = share && *share > roadSaveShareTarget;
        if (n == roadSizes.front())
            misses = overhead && *overhead * 1e3 > roadAddMsTarget;
        std::printf("%8d %9s %10s %9s %13s %12s %11s %14s %14s %9s%s\n", n, milliseconds(lock).constData(),
            milliseconds(lockFloor).constData(), milliseconds(check).constData(), milliseconds(plain).constData(),
            milliseconds(road).constData(), ratio ? QByteArray::number(*ratio, 'f', 3).constData() : "-",
            milliseconds(added).constData(), milliseconds(overhead).constData(),
            share ? (QByteArray::number(*share * 100, 'f', 2) + " %").constData() : "-", misses ? "  (misses)" : "");
        QJsonObject row;
        row.insert(QLatin1String("records"), n);
        const std::pair<const char*, std::optional<double>> figures[] = {
            {"lockSeconds", lock},
            {"lockFloorSeconds", lockFloor},
            {"checkSeconds", check},
            {"plainAddSeconds", plain},
            {"roadAddSeconds", road},
            {"roadAddRatio", ratio},
            {"roadAddedSeconds", added},
            {"lockAndCheckSeconds", overhead},
            {"lockAndCheckShareOfSave", share},
        };
        for (const auto& [name, value] : figures) {
            if (value)
                row.insert(QLatin1String(name), *value);
        }
        rows.append(row);
    }
    return rows;
}

QJsonObject printSummary(const SummaryReporter& results, std::optional<double> nodeMs)
{
    QJsonArray rows;
    std::printf(
        "\nSummary (fastest repetition of each case, ratios within this run; targets at N = %d)\n", sizes.back());
    std::printf("%-22s %8s %11s %11s %8s %8s %12s %9s\n", "", "N", "time ms", "floor ms", "ratio", "target",
        "us/record", "scaling");
    for (const Comparison& c : comparisons) {
        const std::optional<double> smallest = results.seconds(c.benchmark, sizes.front());
        for (const int n : sizes) {
            const std::optional<double> time = results.seconds(c.benchmark, n);
            const std::optional<double> floor = c.floorAdded
                ? sum(results.seconds(c.floor, n), results.seconds(c.floorAdded, n))
                : results.seconds(c.floor, n);
            if (!time || !floor)
                continue;
            const double ratio = *time / *floor;
            const double perRecord = *time / n;
            const double scaling = smallest ? perRecord / (*smallest / sizes.front()) : 0.0;
            const bool last = n == sizes.back();
            std::printf("%-22s %8d %11.2f %11.2f %8.2f %8s %12.2f %9s%s\n", c.label, n, *time * 1e3, *floor * 1e3,
                ratio, last && c.target > 0 ? QByteArray::number(c.target, 'f', 1).constData() : "", perRecord * 1e6,
                smallest ? QByteArray::number(scaling, 'f', 2).constData() : "-",
                last && ((c.target > 0 && ratio > c.target) || (c.target > 0 && scaling > scalingTarget)) ? "  (misses)"
                                                                                                          : "");
            QJsonObject row;
            row.insert(QLatin1String("case"), QString::fromUtf8(c.label));
            row.insert(QLatin1String("records"), n);
            row.insert(QLatin1String("seconds"), *time);
            row.insert(QLatin1String("floorSeconds"), *floor);
            row.insert(QLatin1String("ratio"), ratio);
            row.insert(QLatin1String("perRecordMicroseconds"), perRecord * 1e6);
            row.insert(QLatin1String("scalingToSmallest"), scaling);
            rows.append(row);
        }
    }
    QJsonObject summary;
    summary.insert(QLatin1String("rows"), rows);
    summary.insert(QLatin1String("updateRoad"), printRoadSummary(results));
    const std::optional<double> load = results.seconds("BM_Load", sizes.back());
    const std::optional<double> loadWarnings = results.seconds("BM_LoadWarnings", sizes.back());
    const std::optional<double> logItems = results.seconds("BM_LogItems", sizes.back());
    if (load && loadWarnings && logItems) {
        const double beyond = *loadWarnings - *load - *logItems;
        std::printf("\nWarnings on at %d records: %.2f ms = load with warnings off %.2f ms + Qt logging the items "
                    "%.2f ms %s %.2f ms\n",
            sizes.back(), *loadWarnings * 1e3, *load * 1e3, *logItems * 1e3, beyond < 0 ? "-" : "+",
            std::abs(beyond) * 1e3);
        summary.insert(QLatin1String("warningsOnBeyondQtLoggingSeconds"), beyond);
    }
    if (nodeMs && load) {
        std::printf("\nNode.js vm.runInNewContext of the same %d-record index: %.2f ms; load, warnings off: %.2f ms "
                    "(%.2f x Node)\n",
            sizes.back(), *nodeMs, *load * 1e3, *load * 1e3 / *nodeMs);
        summary.insert(QLatin1String("nodeMilliseconds"), *nodeMs);
        summary.insert(QLatin1String("loadToNode"), *load * 1e3 / *nodeMs);
    }
    return summary;
}

// Whether the fixtures live in memory: there, the syncs of a save and of the
// lock file cost nothing.
std::string workDirFileSystem()
{
    struct statfs info;
    if (::statfs(QFile::encodeName(workDir().path()).constData(), &info) != 0)
        return "unknown";
    if (info.f_type == TMPFS_MAGIC)
        return "tmpfs (syncs cost nothing)";
    return "not tmpfs (f_type 0x" + QByteArray::number(qulonglong(info.f_type), 16).toStdString() + ")";
}

std::string timeZoneSetting()
{
    const char* tz = std::getenv("TZ");
    if (!tz)
        return "unset (glibc checks /etc/localtime on every local-time conversion)";
    return std::string("TZ=") + tz;
}

int memoryRun(const QString& root)
{
    const bool warnings = QLoggingCategory::defaultCategory()->isWarningEnabled();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const ScriptsJsParser parser(root, true);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double fileBytes = double(QFileInfo(BindleManager::scriptsJsLocation(root)).size());
    const double peak = double(after.ru_maxrss) * 1024.0;
    std::printf("memory, warnings %s: %lld records, file %.1f MB, peak RSS %.1f MB (%.2f x file), "
                "%.1f MB before loading\n",
        warnings ? "on" : "off", static_cast<long long>(parser.getExportedScriptInformations().size()), fileBytes / 1e6,
        peak / 1e6, peak / fileBytes, double(before.ru_maxrss) * 1024.0 / 1e6);
    return 0;
}

std::optional<QString> takeOption(std::vector<char*>& args, const char* name)
{
    const std::string prefix = std::string("--") + name + "=";
    for (auto it = args.begin(); it != args.end(); ++it) {
        const std::string arg = *it;
        if (arg.rfind(prefix, 0) == 0) {
            args.erase(it);
            return QString::fromStdString(arg.substr(prefix.size()));
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    const std::optional<QString> writeIndex = takeOption(args, "write-index");
    const std::optional<QString> records = takeOption(args, "records");
    const std::optional<QString> memory = takeOption(args, "memory");
    const std::optional<QString> nodeMs = takeOption(args, "node-ms");
    const std::optional<QString> summaryOut = takeOption(args, "summary-out");

    try {
        if (writeIndex) {
            const int n = records ? records->toInt() : sizes.back();
            std::printf("%s\n", qPrintable(BindleBench::writeScriptsIndex(*writeIndex, n, MemberOrder::AsIds)));
            return 0;
        }
        if (memory)
            return memoryRun(*memory);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    int benchArgc = int(args.size());
    benchmark::Initialize(&benchArgc, args.data());
    if (benchmark::ReportUnrecognizedArguments(benchArgc, args.data()))
        return 2;
    if (!workDir().isValid())
        return 1;
    benchmark::AddCustomContext("TZ", timeZoneSetting());
    benchmark::AddCustomContext("Qt", qVersion());
    benchmark::AddCustomContext("work_dir_filesystem", workDirFileSystem());
    std::optional<double> node;
    if (nodeMs && !nodeMs->isEmpty()) {
        node = nodeMs->toDouble();
        benchmark::AddCustomContext("node_load_ms", nodeMs->toStdString());
    }

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const QJsonObject summary = printSummary(reporter, node);
    if (summaryOut) {
        QFile out(*summaryOut);
        if (out.open(QIODevice::WriteOnly))
            out.write(QJsonDocument(summary).toJson(QJsonDocument::Indented));
    }
    benchmark::Shutdown();
    return 0;
}
