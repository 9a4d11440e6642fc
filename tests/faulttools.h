// Faults set up around the library where the fault shim cannot reach: a
// file-size limit in a child, and mounts that even root cannot bypass.
#pragma once

#include <QtCore/QFile>
#include <QtCore/QString>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/mount.h>
#include <sys/resource.h>

namespace Bdl2Test {

// In a child: writes beyond `soft` bytes fail with "File too large". The
// signal is ignored, or it would end the child before the library sees the
// failed write. False when the limit could not be set.
inline bool limitFileSize(rlim_t soft, rlim_t hard)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit fileSize{soft, hard};
    return ::setrlimit(RLIMIT_FSIZE, &fileSize) == 0;
}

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
