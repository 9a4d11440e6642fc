/*
 * Holds the table that defines the command words of bdl2, and the lookups on it. Each row ties a
 * word to its help text, its positional arguments, the function that builds its options and the
 * function that runs it. A caller finds a row by its word, then uses the row's function pointers,
 * so the table itself carries out no command. The rows and the script id test share one argument
 * definition, which keeps them in step.
 */
#include "commands.h"

#include "check_command.h"
#include "editing_commands.h"
#include "options.h"
#include "reading_commands.h"
#include "topic_commands.h"
#include "writing_commands.h"

namespace {

// Rows that need other flags, such as "paths" (optional) and "remove" (repeatable), copy the name
// and description from here. takesScriptId() recognises the argument by this name, so a row that
// spelled it differently would not count.
const Argument scriptIdArgument{QStringLiteral("SCRIPT-ID"), QStringLiteral("Script id, such as 12.5 or 12.5-intro.")};

} // namespace

const QList<Command>& commands()
{
    // Built on the first call and kept until the program exits, so references and pointers into it
    // stay valid. The initializers go by position, in the order of Command's fields; a row that
    // ends after its run function, such as "list", gets Output::Data.
    static const QList<Command> all = {
        {QStringLiteral("init"),
            QStringLiteral("Create an empty bindle: the scripts directory and an empty scripts index. Refuses where an "
                           "index exists."),
            {}, initOptions, runInit, Output::Report},
        {QStringLiteral("list"),
            QStringLiteral("List the scripts index, ordered by exercise id, script id number and custom name."), {},
            listOptions, runList},
        {QStringLiteral("show"),
            QStringLiteral("Show one record, its locations and whether they exist, and its number of topics."),
            {scriptIdArgument}, bindleOptions, runShow},
        {QStringLiteral("paths"),
            QStringLiteral("Print the fixed places and the locations for the root, a script id and a topic file, one "
                           "name<TAB>path line each."),
            {{scriptIdArgument.name, scriptIdArgument.description, true},
                {QStringLiteral("TOPIC-FILE"), QStringLiteral("File name of a topic file."), true}},
            bindleOptions, runPaths},
        {QStringLiteral("add"),
            QStringLiteral("Add a record to the scripts index (creating the index where it is missing) and print its "
                           "script id."),
            {}, addCommandOptions, runAdd, Output::Report},
        {QStringLiteral("import"),
            QStringLiteral("Add the records of a JSON array in the form that 'bdl2 --json list' prints, all in one "
                           "save (creating the index where it is missing), and print their script ids. Every record "
                           "is checked before anything is written."),
            {{QStringLiteral("FILE"), QStringLiteral("The JSON file to read; - or none reads standard input."), true}},
            importOptions, runImport, Output::Report},
        {QStringLiteral("edit"),
            QStringLiteral("Change fields of a record that keep its script id; every field not named stays, the "
                           "creation time too."),
            {scriptIdArgument}, editOptions, runEdit, Output::Report},
        {QStringLiteral("rename"),
            QStringLiteral("Give a record a new script id (custom name, exercise id or script id number), and with "
                           "--move-files move its script directory and archive along."),
            {scriptIdArgument}, renameOptions, runRename, Output::Report},
        {QStringLiteral("remove"),
            QStringLiteral("Remove records from the scripts index, all in one save, and with --with-files their "
                           "script directories and archives."),
            {{scriptIdArgument.name, scriptIdArgument.description, false, true}}, removeOptions, runRemove,
            Output::Report},
        {QStringLiteral("topics"),
            QStringLiteral("List the topics of a script, or edit its topics file: add, remove TOPIC-ID..., or set "
                           "TOPIC-ID."),
            {scriptIdArgument,
                {QStringLiteral("ACTION"), QStringLiteral("add, remove or set."), true, false,
                    {QStringLiteral("add"), QStringLiteral("remove"), QStringLiteral("set")}},
                {QStringLiteral("TOPIC-ID"), QStringLiteral("Topic id, for remove and set."), true, true}},
            topicsOptions, runTopicsCommand},
        {QStringLiteral("check"),
            QStringLiteral("Check the whole bindle and list every problem found, one line each with its path. Exits 1 "
                           "when problems are found."),
            {}, checkOptions, runCheck},
    };
    return all;
}

// The consequence finishes the sentence begun here, so pass a clause that reads on after "so".
void requireHome(const QString& consequence)
{
    // True both for a HOME that is not set and for one set to an empty string.
    if (qEnvironmentVariableIsEmpty("HOME"))
        throw UsageError(QStringLiteral("HOME is unset or empty, so ") + consequence);
}

// Gives null for an unknown word. The match is exact and case-sensitive: "list" is found, "List"
// or "lis" is not.
const Command* findCommand(const QString& name)
{
    for (const Command& command : commands()) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

// Flags play no part: "remove" and "paths" count, while "import", whose first argument is FILE,
// does not.
bool takesScriptId(const Command& command)
{
    // The empty check must come first, since first() needs a non-empty list and "init" has no
    // arguments.
    return !command.arguments.isEmpty() && command.arguments.first().name == scriptIdArgument.name;
}
