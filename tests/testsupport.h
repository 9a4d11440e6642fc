// Helpers the unit tests share: files read and written behind the library's
// back, log capture, compact JSON, faults set up in a child process, and
// programs run as another user.
#pragma once

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Bdl2Test {

// A file's bytes, read without the library. A file that cannot be read gives
// a marker with the reason, which no expected content equals.
inline QByteArray contentOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable: ") + file.errorString().toUtf8() + '>';
    return file.readAll();
}

// Puts content on disk without the library, so that a test of its reads does
// not depend on its writes.
inline bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush();
}

// Copies the tree below from to to (created where missing): fixtures start
// from a copy of the example bindle.
inline bool copyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(it.filePath());
        if (it.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(it.filePath(), target))
            return false;
    }
    return true;
}

// Everything in dir, hidden entries included: a leftover temporary save file
// (target.XXXXXX) shows up here.
inline QStringList entriesOf(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The message of the std::runtime_error that call throws; empty when it throws
// nothing. The library reports every file failure this way.
inline QString errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return QString::fromStdString(e.what());
    }
    return QString();
}

// JSON values compared as text: a failed comparison then shows the values.
inline QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline QByteArray compact(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// base with the members of the JSON object text `patch` set and the members
// `removed` taken out: a table row names only how its object differs.
inline QJsonObject patched(QJsonObject base, const QByteArray& patch, const QStringList& removed = {})
{
    QJsonParseError error;
    const QJsonObject changes = QJsonDocument::fromJson(patch, &error).object();
    if (error.error != QJsonParseError::NoError)
        qFatal("bad patch in test data: %s", patch.constData());
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        base.insert(it.key(), it.value());
    for (const QString& key : removed)
        base.remove(key);
    return base;
}

// Collects every message while it lives, so that a test can compare the
// library's log lines and keep them out of its own output; the previous
// handler comes back after.
class LogCapture
{
public:
    LogCapture()
        : m_previous(qInstallMessageHandler(&LogCapture::collect))
    {
        s_lines.clear();
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const { return s_lines; }

private:
    static void collect(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        s_lines << (type == QtWarningMsg ? message : QStringLiteral("<not a warning> ") + message);
    }

    static inline QStringList s_lines;
    const QtMessageHandler m_previous;
};

// Turns the default category's warnings off while it lives: the library takes
// other paths when nobody listens.
class WarningsOff
{
public:
    WarningsOff() { QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false")); }
    ~WarningsOff() { QLoggingCategory::setFilterRules(QString()); }
    WarningsOff(const WarningsOff&) = delete;
    WarningsOff& operator=(const WarningsOff&) = delete;
};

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

// In a child: writes beyond `soft` bytes fail with "File too large". The
// signal is ignored, or it would end the child before the library sees the
// failed write. False when the limit could not be set.
inline bool limitFileSize(rlim_t soft, rlim_t hard)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit fileSize{soft, hard};
    return ::setrlimit(RLIMIT_FSIZE, &fileSize) == 0;
}

// The user and group nobody on Debian.
constexpr uid_t unprivilegedId = 65534;

// In a child: from now on, permission bits bind this process too, which they
// do not for root. True at once when not root.
inline bool dropRoot()
{
    if (::geteuid() != 0)
        return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(unprivilegedId) == 0 && ::setuid(unprivilegedId) == 0;
}

// What inUnprivilegedChild() reports where root could not give up its rights;
// a test then skips, for root would pass every permission check.
constexpr char couldNotDropRoot[] = "<could not drop root>";

// inChild(), with body run as a user whom permission bits bind.
inline QString inUnprivilegedChild(const std::function<std::string()>& body)
{
    return inChild([&] { return dropRoot() ? body() : std::string(couldNotDropRoot); });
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
    process.waitForFinished(5000);
    return QStringLiteral("%1 did not finish within %2 ms").arg(process.program()).arg(msecs);
}

// Copies of built programs, and of the project's library they load, for a
// child that gives up root. The build tree may lie below a folder only its
// owner may enter (a home of mode 0700, a mktemp -d folder), and the
// unprivileged user cannot pass through it to start the programs there; the
// copies lie in a fresh directory below the temporary path, open to all.
class UnprivilegedPrograms
{
public:
    explicit UnprivilegedPrograms(const QStringList& programs)
    {
        if (!m_dir.isValid()) {
            m_failure = QStringLiteral("no directory for the programs' copies: %1").arg(m_dir.errorString());
            return;
        }
        constexpr QFileDevice::Permissions openToAll = QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
            | QFileDevice::ExeOther;
        QStringList copies{m_dir.path()};
        for (const QString& file : programs + QStringList{QStringLiteral(BDL2_LIBRARY)}) {
            const QString copy = copyOf(file);
            if (!QFile::copy(file, copy) || !QFile::setPermissions(copy, openToAll)) {
                m_failure = QStringLiteral("cannot copy %1 to %2").arg(file, copy);
                return;
            }
            copies << copy;
        }
        QFile::setPermissions(m_dir.path(), openToAll);
        // The unprivileged user itself tries the way: the temporary path may be private too.
        const QString report = inUnprivilegedChild([&copies] {
            for (const QString& copy : std::as_const(copies)) {
                if (::access(QFile::encodeName(copy).constData(), X_OK) != 0)
                    return copy.toStdString() + ": " + std::strerror(errno);
            }
            return std::string();
        });
        if (report == QLatin1String(couldNotDropRoot))
            m_failure = QStringLiteral("root cannot switch to an unprivileged user here");
        else if (!report.isEmpty())
            m_failure = QStringLiteral("uid %1 cannot reach the programs' copies: %2").arg(unprivilegedId).arg(report);
    }

    // Empty when the copies are ready for the unprivileged user; otherwise why
    // not, for a test to skip with.
    QString failure() const { return m_failure; }

    // Starts the copy of program, one of those given, in process, as the
    // unprivileged user (or as whom becomeUser makes the child); a child that
    // cannot give up root exits with 125.
    void start(QProcess& process, const QString& program, const QStringList& arguments,
        const std::function<bool()>& becomeUser = dropRoot) const
    {
        QProcessEnvironment environment = process.processEnvironment();
        if (environment.isEmpty())
            environment = QProcessEnvironment::systemEnvironment();
        // Ahead of the build tree the programs' run path names, which the child cannot enter.
        const QString libraryPath = environment.value(QStringLiteral("LD_LIBRARY_PATH"));
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
            libraryPath.isEmpty() ? m_dir.path() : m_dir.path() + QLatin1Char(':') + libraryPath);
        process.setProcessEnvironment(environment);
        process.setChildProcessModifier([becomeUser] {
            if (!becomeUser())
                ::_exit(125);
        });
        process.start(copyOf(program), arguments);
    }

private:
    QString copyOf(const QString& file) const { return m_dir.filePath(QFileInfo(file).fileName()); }

    QTemporaryDir m_dir;
    QString m_failure;
};

// A mount for a fault that root cannot bypass (a full disk, a read-only
// directory); unmounted on every way out, so that the temporary directory
// below it can go.
class Mount
{
public:
    Mount() = default;
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount()
    {
        if (!m_path.isEmpty())
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }

    // Empty on success, otherwise the system's reason.
    QString tmpfs(const QString& path, const char* options) { return mount("tmpfs", path, "tmpfs", 0, options); }

    QString readOnlyBind(const QString& path)
    {
        QString failure = mount(QFile::encodeName(path).constData(), path, nullptr, MS_BIND, nullptr);
        if (failure.isEmpty())
            failure = mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        return failure;
    }

private:
    QString mount(const char* source, const QString& path, const char* type, unsigned long flags, const char* options)
    {
        const QByteArray target = QFile::encodeName(path);
        if (::mount(source, target.constData(), type, flags, options) != 0)
            return QString::fromLocal8Bit(std::strerror(errno));
        m_path = path;
        return QString();
    }

    QString m_path;
};

} // namespace Bdl2Test
