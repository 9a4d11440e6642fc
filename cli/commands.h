// The commands of bdl2: each declares its own options and arguments and runs
// against the bindle at one package root.
#pragma once

#include <QtCore/QCommandLineParser>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>

#include <chrono>
#include <stdexcept>

// A command line that cannot be carried out as written; exits with status 2.
class UsageError : public std::runtime_error
{
public:
    explicit UsageError(const QString& message)
        : std::runtime_error(message.toStdString())
    {
    }
};

// How much bdl2 says beside the output asked for: --quiet leaves out what a
// writer reports and every notice, --verbose adds what bdl2 does on stderr.
enum class Verbosity {
    Quiet,
    Normal,
    Verbose,
};

// What every command runs with: the bindle, the output form, where text
// goes, and how long a writer waits for the lock of the scripts index.
struct Context
{
    QString root;
    bool json = false;
    QTextStream& out;
    std::chrono::milliseconds wait;
    // --root was given: options that name a bindle of their own conflict with it.
    bool rootGiven = false;
    Verbosity verbosity = Verbosity::Normal;
    // The columns a table may fill; 0 where it need not fit (stdout is no terminal).
    int width = 0;
    // --drop-unknown: a save may drop members of records that the record form
    // does not carry; without it a writer refuses such a save.
    bool dropUnknown = false;
    // The command removes records: what they hold goes with them, as asked.
    // Any other change that takes a record out (a rename) would lose it.
    bool removesRecords = false;
};

// A positional argument of a command, as its help shows it.
struct Argument
{
    QString name;
    QString description;
    bool optional = false;
    // The last argument may be given more than once: "SCRIPT-ID...".
    bool repeatable = false;
    // The words it takes, where it takes only these.
    QStringList words = {};
};

// What a command prints on stdout: what was asked for, or a report of what
// it did, which --quiet leaves out.
enum class Output {
    Data,
    Report,
};

// One command word of bdl2: its help, its options and what it does. The
// options are data, so that help, the parser and --options list the same.
struct Command
{
    QString name;
    QString description;
    QList<Argument> arguments;
    QList<QCommandLineOption> (*options)();
    // Returns the exit status: 0 on success, 1 when check finds problems.
    int (*run)(const Context& context, const QCommandLineParser& parser, const QStringList& arguments);
    Output output = Output::Data;
};

const QList<Command>& commands();
// Qt would put the places in an unset home directory below "/"; throws a
// UsageError that says so, and what then cannot be found.
void requireHome(const QString& consequence);
const Command* findCommand(const QString& name);
// Whether the first argument of command is a script id.
bool takesScriptId(const Command& command);
