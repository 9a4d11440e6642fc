// Children that run as another user than the test: root gives up its rights
// there, so that permission bits bind it; programs copied where that user
// can start them.
#pragma once

#include "processes.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace Bdl2Test {

// A user a child becomes: its user and group ids and its supplementary groups.
struct Identity
{
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// In a child: from now on, this process is identity, with permission bits
// binding it. False where it could not change (not root, or no such ids).
inline bool become(const Identity& identity)
{
    return ::setgroups(identity.groups.size(), identity.groups.data()) == 0
        && ::setresgid(identity.gid, identity.gid, identity.gid) == 0
        && ::setresuid(identity.uid, identity.uid, identity.uid) == 0;
}

// The user and group nobody on Debian.
constexpr uid_t unprivilegedId = 65534;

// In a child: from now on, permission bits bind this process too, which they
// do not for root. True at once when not root.
inline bool dropRoot()
{
    return ::geteuid() != 0 || become(Identity{unprivilegedId, unprivilegedId, {}});
}

// What a child reports where it could not change its user (inChild()'s
// report), and the status a started program exits with then; a test skips,
// for root would pass every permission check.
constexpr char couldNotChangeUser[] = "<could not change user>";
constexpr int cannotChangeUserExit = 125;

// inChild(), with body run as a user whom permission bits bind.
inline QString inUnprivilegedChild(const std::function<std::string()>& body)
{
    return inChild([&] { return dropRoot() ? body() : std::string(couldNotChangeUser); });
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
        if (report == QLatin1String(couldNotChangeUser))
            m_failure = QStringLiteral("root cannot switch to an unprivileged user here");
        else if (!report.isEmpty())
            m_failure = QStringLiteral("uid %1 cannot reach the programs' copies: %2").arg(unprivilegedId).arg(report);
    }

    // Empty when the copies are ready for the unprivileged user; otherwise why
    // not, for a test to skip with.
    QString failure() const { return m_failure; }

    // Starts the copy of program, one of those given, in process, as the
    // unprivileged user (or as whom becomeUser makes the child); a child that
    // cannot change its user exits with cannotChangeUserExit.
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
                ::_exit(cannotChangeUserExit);
        });
        process.start(copyOf(program), arguments);
    }

private:
    QString copyOf(const QString& file) const { return m_dir.filePath(QFileInfo(file).fileName()); }

    QTemporaryDir m_dir;
    QString m_failure;
};

} // namespace Bdl2Test
