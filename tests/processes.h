// Processes a test starts: a forked child that reports back, and programs
// run to their end within a bound.
#pragma once

#include "testsupport.h"

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>
#include <functional>
#include <string>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Bdl2Test {

// Runs body in a forked child and returns its report: the message of a
// std::exception it threw, or what it returned. Faults that cannot be undone
// (a lower file-size limit, another user) stay in the child. The child never
// returns into the test.
inline QString inChild(const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return QStringLiteral("<pipe failed>");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        try {
            report = body();
        } catch (const std::exception& e) {
            report = e.what();
        } catch (...) {
            report = "<unknown exception>";
        }
        const char* data = report.data();
        size_t left = report.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], data, left);
            if (n <= 0)
                ::_exit(2);
            data += n;
            left -= size_t(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray report;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("<child failed, status %1>").arg(status);
    return QString::fromUtf8(report);
}

// Waits for process to end on its own. Empty when it exited; otherwise why
// not, and at once where it could not start (QProcess reports a failed exec
// without waiting). A process still running after msecs is killed.
inline QString waitForExit(QProcess& process, int msecs)
{
    if (process.waitForFinished(msecs)) {
        return process.exitStatus() == QProcess::NormalExit
            ? QString()
            : QStringLiteral("%1 crashed: %2").arg(process.program(), process.errorString());
    }
    if (process.error() == QProcess::FailedToStart)
        return QStringLiteral("%1 could not start: %2").arg(process.program(), process.errorString());
    process.kill();
    process.waitForFinished(Timeouts::start());
    return QStringLiteral("%1 did not finish within %2 ms").arg(process.program()).arg(msecs);
}

// What a program run to its end did.
struct Finished
{
    // Empty when it exited on its own; otherwise why not (waitForExit()).
    QString failure;
    int exitCode = -1;
    QByteArray output;
    QByteArray errorOutput;

    bool succeeded() const { return failure.isEmpty() && exitCode == 0; }
    // Its standard error as text, without the line end.
    QString errors() const { return QString::fromLocal8Bit(errorOutput).trimmed(); }
};

// Waits for a started process as waitForExit() does and collects what it did.
inline Finished finish(QProcess& process, int msecs)
{
    Finished finished;
    finished.failure = waitForExit(process, msecs);
    if (finished.failure.isEmpty())
        finished.exitCode = process.exitCode();
    finished.output = process.readAllStandardOutput();
    finished.errorOutput = process.readAllStandardError();
    return finished;
}

// Runs program to its end with nothing on its standard input, in environment
// (the test's own where empty), for at most msecs.
inline Finished runToEnd(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment = {}, int msecs = Timeouts::command())
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.start(program, arguments);
    return finish(process, msecs);
}

// The first line of a program's output, for a message.
inline QString firstLine(const QByteArray& text)
{
    const QString line = QString::fromLocal8Bit(text.trimmed()).section(QLatin1Char('\n'), 0, 0);
    return line.isEmpty() ? QStringLiteral("no message") : line;
}

// Runs a short command to its end: empty on success, else its failure, with
// the first line of its standard error (of its standard output where it
// wrote no error). Its standard output goes to output where given.
inline QString runCommand(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    const Finished finished = runToEnd(program, arguments);
    if (output)
        *output = finished.output;
    if (!finished.failure.isEmpty())
        return finished.failure;
    if (finished.exitCode == 0)
        return QString();
    const bool quiet = finished.errorOutput.trimmed().isEmpty();
    return QStringLiteral("%1 %2: %3")
        .arg(program, arguments.join(QLatin1Char(' ')), firstLine(quiet ? finished.output : finished.errorOutput));
}

// The test's environment with the library's warnings off, for a child whose
// standard error a test compares.
inline QProcessEnvironment quietEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("default.warning=false"));
    return environment;
}

} // namespace Bdl2Test
