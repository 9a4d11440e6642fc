// bdl2: inspect, check and edit bindles from the command line.
#include "commands.h"
#include "table.h"
#include "text.h"

#include <tools.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>

#include <unistd.h>

namespace {

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

const QCommandLineOption rootOption(QStringLiteral("root"),
    QStringLiteral("Package root of the bindle (default: the local bindle directory)."), QStringLiteral("DIR"));
const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Print one JSON document on stdout."));
const QCommandLineOption verboseOption(
    QStringLiteral("verbose"), QStringLiteral("Show the library's log lines on stderr."));
const QCommandLineOption waitOption(QStringLiteral("wait"),
    QStringLiteral("How long to wait for another writer of the scripts index to finish before giving up, in "
                   "seconds (default: 30)."),
    QStringLiteral("SECONDS"));

int report(const QString& message, int status)
{
    QTextStream(stderr) << "bdl2: " << escaped(message) << '\n';
    return status;
}

QString commandSummary()
{
    Table table;
    for (const Command& command : commands())
        table.addRow({QStringLiteral("  ") + command.name, command.description});
    return QStringLiteral("Inspect, check and edit bindles.\n\nCommands:\n") + table.toString()
        + QStringLiteral("\nRun 'bdl2 COMMAND --help' for the options and arguments of a command.");
}

QString synopsis(const Command& command)
{
    QString text = QStringLiteral("bdl2 [global options] ") + command.name + QStringLiteral(" [options]");
    QString closing;
    for (const Argument& argument : command.arguments) {
        text += argument.optional ? QStringLiteral(" [") + argument.name : QStringLiteral(" ") + argument.name;
        if (argument.repeatable)
            text += QStringLiteral("...");
        if (argument.optional)
            closing += QLatin1Char(']');
    }
    return text + closing;
}

// Qt names the program by the path it was started with; the usage line
// names it bdl2, as the documentation does.
void showHelp(QTextStream& out, const QCommandLineParser& parser, const QString& usage)
{
    QString text = parser.helpText();
    text.replace(0, text.indexOf(QLatin1Char('\n')), usage);
    out << text;
}

// Edits (insertions, deletions, substitutions) that turn a into b.
int editDistance(const QString& a, const QString& b)
{
    QList<int> row(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The command a mistyped word most likely meant: within two edits, the nearest.
QString nearestCommand(const QString& word)
{
    QString nearest;
    int best = 3;
    for (const Command& command : commands()) {
        const int distance = editDistance(word, command.name);
        if (distance < best) {
            best = distance;
            nearest = command.name;
        }
    }
    return nearest;
}

std::chrono::milliseconds waitValue(const QCommandLineParser& parser, const QCommandLineParser& commandParser)
{
    const QCommandLineParser& given = commandParser.isSet(waitOption) ? commandParser : parser;
    if (!given.isSet(waitOption))
        return std::chrono::seconds(30);
    const QString text = given.value(waitOption);
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 1e6)
        throw UsageError(QStringLiteral("--wait: '%1' is not a number of seconds").arg(text));
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

QString rootValue(const QCommandLineParser& parser, const QCommandLineParser& commandParser)
{
    const QCommandLineParser& given = commandParser.isSet(rootOption) ? commandParser : parser;
    if (!given.isSet(rootOption)) {
        requireHome(QStringLiteral("there is no local bindle directory to take as the root; give --root DIR"));
        return BindleManager::localBdlDir();
    }
    const QString root = given.value(rootOption);
    if (root.isEmpty())
        throw UsageError(QStringLiteral("--root is empty; give a directory, such as . for the current one"));
    return root;
}

struct Outcome
{
    int status;
    QString message;
};

// Everything the library throws reaches here: standard and JSON exceptions
// carry their message in what(), the scripts index's lookups throw a QString.
Outcome runCommand(const std::function<int()>& run)
{
    try {
        return {run(), {}};
    } catch (const UsageError& e) {
        return {exitUsage, QString::fromUtf8(e.what())};
    } catch (const std::exception& e) {
        return {exitFailure, QString::fromUtf8(e.what())};
    } catch (const QString& message) {
        return {exitFailure, message};
    } catch (...) {
        return {exitFailure, QStringLiteral("unknown error")};
    }
}

// Output that did not arrive is a failure, even where the command did all
// else: a listing cut short by a full disk must not look complete.
// A failure status the command gave stays, for it says more.
int finish(QTextStream& out, const QFile& stdoutFile, int status)
{
    const int failed = status == 0 ? exitFailure : status;
    out.flush();
    if (out.status() != QTextStream::Ok)
        status = report(QStringLiteral("cannot write to standard output: ") + stdoutFile.errorString(), failed);
    if (std::fflush(stderr) != 0 || std::ferror(stderr))
        status = failed;
    return status;
}

int run(QTextStream& out)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(commandSummary());
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.addOptions({rootOption, jsonOption, verboseOption, waitOption});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The command to run."),
        QStringLiteral("COMMAND [options] [arguments]"));

    if (!parser.parse(QCoreApplication::arguments()))
        return report(parser.errorText(), exitUsage);
    if (parser.isSet(helpOption)) {
        showHelp(out, parser, QStringLiteral("Usage: bdl2 [global options] COMMAND [options] [arguments]"));
        return 0;
    }
    if (parser.isSet(versionOption)) {
        out << "bdl2 " << QCoreApplication::applicationVersion() << '\n';
        return 0;
    }

    QStringList words = parser.positionalArguments();
    if (words.isEmpty())
        return report(QStringLiteral("no command given; 'bdl2 --help' lists the commands"), exitUsage);
    const QString commandName = words.takeFirst();
    const Command* command = findCommand(commandName);
    if (!command) {
        const QString nearest = nearestCommand(commandName);
        const QString hint = nearest.isEmpty() ? QString() : QStringLiteral("did you mean '%1'? ").arg(nearest);
        return report(QStringLiteral("unknown command '%1'; %2'bdl2 --help' lists the commands").arg(commandName, hint),
            exitUsage);
    }

    // The global options may also follow the command word.
    QCommandLineParser commandParser;
    commandParser.setApplicationDescription(command->description);
    const QCommandLineOption commandHelpOption = commandParser.addHelpOption();
    commandParser.addOptions({rootOption, jsonOption, verboseOption, waitOption});
    command->addOptions(commandParser);
    for (const Argument& argument : command->arguments)
        commandParser.addPositionalArgument(argument.name, argument.description);
    if (!commandParser.parse(QStringList{QCoreApplication::arguments().constFirst()} + words))
        return report(command->name + QStringLiteral(": ") + commandParser.errorText(), exitUsage);
    if (commandParser.isSet(commandHelpOption)) {
        showHelp(out, commandParser, QStringLiteral("Usage: ") + synopsis(*command));
        return 0;
    }

    const QStringList arguments = commandParser.positionalArguments();
    qsizetype required = 0;
    for (const Argument& argument : command->arguments)
        required += argument.optional ? 0 : 1;
    const bool repeatable = !command->arguments.isEmpty() && command->arguments.constLast().repeatable;
    if (arguments.size() < required || (arguments.size() > command->arguments.size() && !repeatable))
        return report(command->name + QStringLiteral(": wrong number of arguments (usage: ") + synopsis(*command)
                + QLatin1Char(')'),
            exitUsage);

    if (!parser.isSet(verboseOption) && !commandParser.isSet(verboseOption))
        QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));

    const Outcome outcome = runCommand([&] {
        const Context context{rootValue(parser, commandParser),
            parser.isSet(jsonOption) || commandParser.isSet(jsonOption), out, waitValue(parser, commandParser),
            parser.isSet(rootOption) || commandParser.isSet(rootOption)};
        return command->run(context, commandParser, arguments);
    });
    if (!outcome.message.isEmpty())
        return report(outcome.message, outcome.status);
    return outcome.status;
}

} // namespace

int main(int argc, char* argv[])
{
    // The same zone as with TZ unset, read once: with TZ unset glibc looks at
    // /etc/localtime again at every conversion, and bdl2 makes several per
    // record.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bdl2"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BDL2_VERSION));

    // Unbuffered, so that a failed write is seen, with its reason, by the
    // stream that made it.
    QFile stdoutFile;
    stdoutFile.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered);
    QTextStream out(&stdoutFile);
    const int status = run(out);
    return finish(out, stdoutFile, status);
}
