/*
 * Builds the options that commands register with their parser, and turns what was parsed into a
 * root directory and checked values. The three option lists are nested: indexWriterOptions extends
 * writerOptions, which extends bindleOptions. Where a command takes --local or --server,
 * chosenBindle has to run before requireBindle, so that the check falls on the root that was
 * chosen. Wrong usage throws UsageError, while a directory that is absent or does not open throws
 * a failure.
 */
#include "options.h"

#include "failures.h"

#include <script_files.h>
#include <tools.h>

#include <QtCore/QRegularExpression>

#include <limits>

using namespace BindleManager;

QCommandLineOption dryRunOption()
{
    return {QStringLiteral("dry-run"), QStringLiteral("Print what would change, and change nothing.")};
}

bool isDryRun(const QCommandLineParser& parser)
{
    return parser.isSet(QStringLiteral("dry-run"));
}

QList<QCommandLineOption> bindleOptions()
{
    return {
        {QStringLiteral("local"), QStringLiteral("Work on the local bindle directory (the default root).")},
        {QStringLiteral("server"), QStringLiteral("Work on the upload directory.")},
    };
}

QList<QCommandLineOption> writerOptions()
{
    return bindleOptions() << dryRunOption();
}

QCommandLineOption dropUnknownOption()
{
    return {QStringLiteral("drop-unknown"),
        QStringLiteral("Let the save drop members of records that the record form does not carry (see check).")};
}

QList<QCommandLineOption> indexWriterOptions()
{
    return writerOptions() << dropUnknownOption();
}

Context chosenBindle(const Context& given, const QCommandLineParser& parser)
{
    Context context = given;
    // Asked through optionNames() because the reading commands do not register --drop-unknown, and
    // Qt's isSet() warns of an option that the parser does not know.
    context.dropUnknown = parser.optionNames().contains(QStringLiteral("drop-unknown"));
    const bool local = parser.isSet(QStringLiteral("local"));
    const bool server = parser.isSet(QStringLiteral("server"));
    if (!local && !server)
        return context;
    if (local && server)
        throw UsageError(QStringLiteral("--local and --server name two bindles; give one"));
    if (context.rootGiven)
        throw UsageError(QStringLiteral("--%1 and --root name two bindles; give one")
                             .arg(local ? QStringLiteral("local") : QStringLiteral("server")));
    requireHome(QStringLiteral("the %1 has no place; set HOME or give --root DIR")
                    .arg(local ? QStringLiteral("local bindle directory") : QStringLiteral("upload directory")));
    Context chosen = context;
    chosen.root = local ? localBdlDir() : serverBdlDir();
    return chosen;
}

namespace {

// A word as a shell takes it back: as it is where it holds nothing the
// shell reads, else in single quotes.
QString shellQuoted(const QString& word)
{
    // The + demands at least one character, so an empty word is quoted too and stays visible as
    // ''.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:@%+=,-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    // Nothing can be escaped inside single quotes, so each quote in the word closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    return QLatin1Char('\'') + QString(word).replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
}

} // namespace

void requireBindle(const Context& context)
{
    // Judged as the library opens it: what stands behind a link it does not
    // follow is never looked at.
    const ScriptFiles files(context.root);
    if (files.isOpen())
        return;
    // An empty reason is taken to mean that there is no scripts directory; with a reason, advice
    // to run init would mislead.
    const QString why = files.openFailure();
    if (!why.isEmpty())
        throw failure(QStringLiteral("cannot open the scripts directory '%1': %2").arg(scriptsLocation(context.root), why));
    throw failure(QStringLiteral("no bindle at %1; create one with bdl2 --root %2 init")
                      .arg(context.root, shellQuoted(context.root)));
}

QString requiredValue(const QCommandLineParser& parser, const QString& option)
{
    if (!parser.isSet(option))
        throw UsageError(QStringLiteral("missing option --%1").arg(option));
    return parser.value(option);
}

int requiredId(const QCommandLineParser& parser, const QString& option)
{
    const QString text = requiredValue(parser, option);
    bool ok = false;
    // Read as 64 bits so that 3000000000 is reported as out of range instead of as no number; the
    // cast to int below relies on the range check.
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok)
        throw UsageError(QStringLiteral("--%1: '%2' is not a number").arg(option, text));
    if (value < 1 || value > std::numeric_limits<int>::max()) {
        throw UsageError(QStringLiteral("--%1: %2 is out of range (1 to %3)")
                             .arg(option, text, QString::number(std::numeric_limits<int>::max())));
    }
    return int(value);
}

QList<QCommandLineOption> noOptions()
{
    return {};
}
