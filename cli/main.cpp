// bdl2: inspect, check and edit bindles from the command line.
#include "arguments.h"
#include "commands.h"
#include "messages.h"
#include "script_id_arguments.h"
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
#include <optional>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

const QCommandLineOption rootOption(QStringLiteral("root"),
    QStringLiteral("Package root of the bindle (default: the local bindle directory)."), QStringLiteral("DIR"));
const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Print one JSON document on stdout."));
const QCommandLineOption quietOption(QStringLiteral("quiet"),
    QStringLiteral("Print errors only: no report of what a writer did, no notices on stderr."));
const QCommandLineOption verboseOption(QStringLiteral("verbose"),
    QStringLiteral("Tell on stderr what bdl2 does: the lock taken, the records loaded, the file saved."));
const QCommandLineOption debugOption(
    QStringLiteral("debug"), QStringLiteral("Show the library's trace of every document it loads on stderr."));
const QCommandLineOption waitOption(QStringLiteral("wait"),
    QStringLiteral("How long to wait for another writer of the scripts index to finish before giving up, in "
                   "seconds (default: 30)."),
    QStringLiteral("SECONDS"));
const QCommandLineOption wideOption(
    QStringLiteral("wide"), QStringLiteral("Print every line of a table whole, also on a terminal narrower than it."));
const QCommandLineOption idJsonOption(QStringLiteral("id-json"),
    QStringLiteral("A script id as a JSON string, as --json prints it (with its quotes), taken exactly; before the "
                   "command's other arguments, and more than once where the command takes several."),
    QStringLiteral("JSON"));

// For the shell completion, the manual page check and the tests: the command
// words and the options of each, as the registry declares them.
QCommandLineOption hidden(QCommandLineOption option)
{
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}
const QCommandLineOption commandsOption
    = hidden({QStringLiteral("commands"), QStringLiteral("Print the command words, one a line.")});
const QCommandLineOption argumentsOption = hidden({QStringLiteral("arguments"),
    QStringLiteral("Print the arguments that COMMAND takes, one a line: the name (with \"...\" where it repeats), "
                   "a tab and the words it takes, where it takes only those."),
    QStringLiteral("COMMAND")});
const QCommandLineOption optionsOption = hidden({QStringLiteral("options"),
    QStringLiteral("Print the options that COMMAND takes (the global ones where it is empty), one a line, with "
                   "a tab and the value's name where one follows."),
    QStringLiteral("COMMAND")});

const QList<QCommandLineOption> globalOptions
    = {rootOption, jsonOption, quietOption, verboseOption, debugOption, waitOption, wideOption, idJsonOption};
const QList<QCommandLineOption> listingOptions = {commandsOption, optionsOption, argumentsOption};

// The help after every command word, and the version before one.
const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
    QStringLiteral("Show the commands and the global options; after a command word, the options and arguments "
                   "that apply to it."));
const QCommandLineOption helpAllOption(
    QStringLiteral("help-all"), QStringLiteral("Show this help, then the help of every command."));
const QStringList helpNames = {QStringLiteral("help"), QStringLiteral("help-all")};
const QString versionName = QStringLiteral("version");

int report(const QString& message, int status)
{
    printError(QStringLiteral("bdl2: ") + escaped(message) + QLatin1Char('\n'));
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

QString synopsis(const Command* command)
{
    if (!command)
        return QStringLiteral("bdl2 [global options] COMMAND [options] [arguments]");
    QString text = QStringLiteral("bdl2 [global options] ") + command->name + QStringLiteral(" [options]");
    QString closing;
    for (const Argument& argument : command->arguments) {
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
void showHelp(QTextStream& out, const QCommandLineParser& parser, const Command* command)
{
    QString text = parser.helpText();
    text.replace(0, text.indexOf(QLatin1Char('\n')), QStringLiteral("Usage: ") + synopsis(command));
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

int unknownCommand(const QString& word)
{
    const QString nearest = nearestCommand(word);
    const QString hint = nearest.isEmpty() ? QString() : QStringLiteral("did you mean '%1'? ").arg(nearest);
    return report(
        QStringLiteral("unknown command '%1'; %2'bdl2 --help' lists the commands").arg(word, hint), exitUsage);
}

bool takesValue(const QString& word)
{
    const QString name = word.mid(2);
    const QList<QCommandLineOption> options = globalOptions + listingOptions;
    return std::any_of(options.cbegin(), options.cend(), [&](const QCommandLineOption& option) {
        return !option.valueName().isEmpty() && option.names().contains(name);
    });
}

// Where the command word stands: the first word that is neither an option
// nor the value of a global option before it. The global options may also
// follow it; so that one parser reads them all, the command is found first.
std::optional<qsizetype> commandWordAt(const QStringList& words)
{
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QString& word = words.at(i);
        if (word == QLatin1String("--"))
            return i + 1 < words.size() ? std::optional<qsizetype>(i + 1) : std::nullopt;
        if (!word.startsWith(QLatin1Char('-')) || word == QLatin1String("-"))
            return i;
        if (word.startsWith(QLatin1String("--")) && !word.contains(QLatin1Char('=')) && takesValue(word))
            ++i;
    }
    return std::nullopt;
}

// Whether a global option does anything after this command word. Those
// that do not are still taken, so that one command line can serve many
// commands, but neither help nor the completion offers them there.
bool appliesTo(const QCommandLineOption& option, const Command& command)
{
    const QString name = option.names().constFirst();
    if (name == idJsonOption.names().constFirst())
        return takesScriptId(command);
    if (name == wideOption.names().constFirst()) {
        return command.name == QLatin1String("list") || command.name == QLatin1String("show")
            || command.name == QLatin1String("topics");
    }
    if (name == waitOption.names().constFirst()) {
        return command.output == Output::Report || command.name == QLatin1String("topics")
            || command.name == QLatin1String("check");
    }
    return true;
}

// The options after a command word, or before any: the global ones, Qt's
// help, and the command's own or the version.
QList<QCommandLineOption> optionsOf(const Command* command)
{
    QList<QCommandLineOption> options = globalOptions;
    if (!command)
        return options + listingOptions;
    for (QCommandLineOption& option : options) {
        if (!appliesTo(option, *command))
            option.setFlags(option.flags() | QCommandLineOption::HiddenFromHelp);
    }
    return options + command->options();
}

int printOptions(QTextStream& out, const QString& commandName)
{
    const Command* command = commandName.isEmpty() ? nullptr : findCommand(commandName);
    if (!commandName.isEmpty() && !command)
        return unknownCommand(commandName);
    for (const QCommandLineOption& option : optionsOf(command)) {
        if (option.flags() & QCommandLineOption::HiddenFromHelp)
            continue;
        for (const QString& name : option.names()) {
            if (name.size() > 1)
                out << "--" << name << (option.valueName().isEmpty() ? QString() : u'\t' + option.valueName()) << '\n';
        }
    }
    for (const QString& name : command ? helpNames : helpNames + QStringList{versionName})
        out << "--" << name << '\n';
    return 0;
}

int printArguments(QTextStream& out, const QString& commandName)
{
    const Command* command = findCommand(commandName);
    if (!command)
        return unknownCommand(commandName);
    for (const Argument& argument : command->arguments) {
        out << argument.name << (argument.repeatable ? "..." : "") << '\t' << argument.words.join(QLatin1Char(' '))
            << '\n';
    }
    return 0;
}

std::chrono::milliseconds waitValue(const QCommandLineParser& parser)
{
    if (!parser.isSet(waitOption))
        return std::chrono::seconds(30);
    const QString text = parser.value(waitOption);
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 1e6)
        throw UsageError(QStringLiteral("--wait: '%1' is not a number of seconds").arg(text));
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

QString rootValue(const QCommandLineParser& parser)
{
    if (!parser.isSet(rootOption)) {
        requireHome(QStringLiteral("there is no local bindle directory to take as the root; give --root DIR"));
        return BindleManager::localBdlDir();
    }
    const QString root = parser.value(rootOption);
    if (root.isEmpty())
        throw UsageError(QStringLiteral("--root is empty; give a directory, such as . for the current one"));
    requireUnrecodedPath(QStringLiteral("--root"), root);
    return root;
}

Verbosity verbosityValue(const QCommandLineParser& parser)
{
    if (parser.isSet(quietOption) && parser.isSet(verboseOption))
        throw UsageError(QStringLiteral("--quiet and --verbose exclude each other"));
    if (parser.isSet(quietOption))
        return Verbosity::Quiet;
    return parser.isSet(verboseOption) ? Verbosity::Verbose : Verbosity::Normal;
}

// A table fits the terminal it is shown on, or as many columns as COLUMNS
// names where it is set; piped, or with --wide, its lines stay whole.
int stdoutWidth(const QCommandLineParser& parser)
{
    if (parser.isSet(wideOption) || !::isatty(STDOUT_FILENO))
        return 0;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    if (ok && columns > 0)
        return columns;
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

struct Outcome
{
    int status;
    QString message;
};

// Everything the library throws reaches here: standard and JSON exceptions
// carry their message in what(), the scripts index's lookups throw a QString.
// root is the bindle's, once the command knows it.
Outcome runCommand(const std::function<int()>& run, const QString& root)
{
    try {
        return {run(), {}};
    } catch (const UsageError& e) {
        return {exitUsage, QString::fromUtf8(e.what())};
    } catch (const std::exception& e) {
        return {exitFailure, inOwnWords(e)};
    } catch (const QString& message) {
        return {exitFailure, inOwnWords(message, BindleManager::scriptsJsLocation(root))};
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
        status = report(QStringLiteral("cannot write to standard output: ") + writeFailureReason(stdoutFile), failed);
    if (std::fflush(stderr) != 0 || std::ferror(stderr))
        status = failed;
    return status;
}

int checkedArgumentCount(const Command& command, const QStringList& arguments)
{
    qsizetype required = 0;
    for (const Argument& argument : command.arguments)
        required += argument.optional ? 0 : 1;
    const bool repeatable = !command.arguments.isEmpty() && command.arguments.constLast().repeatable;
    if (arguments.size() >= required && (arguments.size() <= command.arguments.size() || repeatable))
        return 0;
    return report(
        command.name + QStringLiteral(": wrong number of arguments (usage: ") + synopsis(&command) + QLatin1Char(')'),
        exitUsage);
}

// Runs the command with the global options read from the parser.
int runParsed(QTextStream& out, const Command& command, const QCommandLineParser& parser)
{
    QStringList positional = parser.positionalArguments();
    positional.removeFirst();
    QStringList arguments;
    const Outcome given = runCommand(
        [&] {
            arguments = withScriptIds(command, parser.values(idJsonOption), positional);
            return 0;
        },
        QString());
    if (!given.message.isEmpty())
        return report(given.message, given.status);
    if (const int status = checkedArgumentCount(command, arguments))
        return status;
    if (!parser.isSet(debugOption))
        QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));

    QString root;
    const Outcome outcome = runCommand(
        [&] {
            const Verbosity verbosity = verbosityValue(parser);
            QString discarded;
            QTextStream nowhere(&discarded);
            const bool silent = verbosity == Verbosity::Quiet && command.output == Output::Report;
            const Context context{rootValue(parser), parser.isSet(jsonOption), silent ? nowhere : out,
                waitValue(parser), parser.isSet(rootOption), verbosity, stdoutWidth(parser)};
            root = context.root;
            return command.run(context, parser, arguments);
        },
        root);
    return outcome.message.isEmpty() ? outcome.status : report(outcome.message, outcome.status);
}

// Without a command word: the version, or a listing of the registry.
int runWithoutCommand(QTextStream& out, const QCommandLineParser& parser)
{
    if (parser.isSet(versionName)) {
        out << "bdl2 " << QCoreApplication::applicationVersion() << '\n';
        return 0;
    }
    if (parser.isSet(commandsOption)) {
        for (const Command& command : commands())
            out << command.name << '\n';
        return 0;
    }
    if (parser.isSet(optionsOption))
        return printOptions(out, parser.value(optionsOption));
    if (parser.isSet(argumentsOption))
        return printArguments(out, parser.value(argumentsOption));
    return report(QStringLiteral("no command given; 'bdl2 --help' lists the commands"), exitUsage);
}

// The parser of the command line before a command word (command null) or
// after one.
void setUp(QCommandLineParser& parser, const Command* command)
{
    parser.setApplicationDescription(command ? command->description : commandSummary());
    parser.addOption(helpOption);
    parser.addOption(helpAllOption);
    if (!command)
        parser.addVersionOption();
    parser.addOptions(optionsOf(command));
    if (command) {
        for (const Argument& argument : command->arguments)
            parser.addPositionalArgument(argument.name, argument.description);
    } else {
        parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The command to run."),
            QStringLiteral("COMMAND [options] [arguments]"));
    }
}

// The help of bdl2 (or of one command), then that of every command.
void showAllHelp(QTextStream& out, const QCommandLineParser& parser, const Command* command)
{
    showHelp(out, parser, command);
    for (const Command& each : commands()) {
        if (&each == command)
            continue;
        QCommandLineParser commandParser;
        setUp(commandParser, &each);
        out << '\n';
        showHelp(out, commandParser, &each);
    }
}

int run(QTextStream& out)
{
    const QStringList words = QCoreApplication::arguments();
    const std::optional<qsizetype> at = commandWordAt(words);
    const Command* command = at ? findCommand(words.at(*at)) : nullptr;
    if (at && !command)
        return unknownCommand(words.at(*at));

    QCommandLineParser parser;
    setUp(parser, command);
    if (!parser.parse(words))
        return report((command ? command->name + QStringLiteral(": ") : QString()) + parser.errorText(), exitUsage);

    if (parser.isSet(helpAllOption)) {
        showAllHelp(out, parser, command);
        return 0;
    }
    if (parser.isSet(helpOption)) {
        showHelp(out, parser, command);
        return 0;
    }
    return command ? runParsed(out, *command, parser) : runWithoutCommand(out, parser);
}

} // namespace

int main(int argc, char* argv[])
{
    // The same zone as with TZ unset, read once: with TZ unset glibc looks at
    // /etc/localtime again at every conversion, and bdl2 makes several per
    // record.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    LocaleArguments arguments(argc, argv);
    if (!arguments.failure().isEmpty())
        return report(arguments.failure(), exitUsage);
    QCoreApplication app(arguments.argc(), arguments.argv());
    QCoreApplication::setApplicationName(QStringLiteral("bdl2"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BDL2_VERSION));

    // Unbuffered, so that a failed write is seen, with its reason, by the
    // stream that made it.
    QFile stdoutFile;
    stdoutFile.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered);
    QTextStream out(&stdoutFile);
    out.setEncoding(outputEncoding());
    const int status = run(out);
    return finish(out, stdoutFile, status);
}
