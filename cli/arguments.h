// The command line in the locale's encoding. Qt 6 reads the arguments of a
// Unix program as UTF-8 whatever the locale says, and turns what is not
// UTF-8 into U+FFFD; bdl2 hands Qt its arguments converted to UTF-8 instead,
// and refuses an argument that is not valid in the locale's encoding, so
// that no text is changed on its way into a bindle.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <vector>

class LocaleArguments
{
public:
    // Reads argv in the encoding of the environment's locale (LC_ALL,
    // LC_CTYPE, LANG); the C locale counts as UTF-8, as Qt takes it.
    LocaleArguments(int argc, char** argv);

    LocaleArguments(const LocaleArguments&) = delete;
    LocaleArguments& operator=(const LocaleArguments&) = delete;

    // Why an argument cannot be read, empty where all can.
    QString failure() const { return m_failure; }

    // The arguments in UTF-8, for QCoreApplication; valid as long as this
    // object lives.
    int& argc() { return m_argc; }
    char** argv() { return m_argv.data(); }

private:
    std::vector<QByteArray> m_arguments;
    std::vector<char*> m_argv;
    int m_argc = 0;
    QString m_failure;
};

// Throws a UsageError where path, the value of what, came from an argument
// that the locale's encoding turned into other bytes than the command line
// held: Qt names files in UTF-8, so it would name another file than the one
// meant (and a mistyped --root would become a new bindle).
void requireUnrecodedPath(const QString& what, const QString& path);
