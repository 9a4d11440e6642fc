#include "file_permissions.h"

#include "safe_path.h"

#include <QtCore/QByteArray>

#include <cerrno>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace BindleManager {

namespace {

// Frees an ACL of libacl's.
class Acl
{
public:
    explicit Acl(acl_t acl)
        : m_acl(acl)
    {
    }
    ~Acl()
    {
        if (m_acl)
            acl_free(m_acl);
    }
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;

    acl_t get() const { return m_acl; }
    // More than the permission bits say: named users or groups, a mask.
    bool isExtended() const { return m_acl && acl_equiv_mode(m_acl, nullptr) == 1; }

    // What the owning group may do: its entry as the mask cuts it, in the
    // group bits of a mode.
    mode_t groupBits() const
    {
        mode_t group = 0;
        mode_t mask = S_IRWXG;
        acl_entry_t entry;
        for (int which = ACL_FIRST_ENTRY; acl_get_entry(m_acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
            acl_tag_t tag;
            acl_permset_t permissions;
            if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0)
                continue;
            if (tag == ACL_GROUP_OBJ)
                group = bitsOf(permissions);
            else if (tag == ACL_MASK)
                mask = bitsOf(permissions);
        }
        return group & mask;
    }

private:
    static mode_t bitsOf(acl_permset_t permissions)
    {
        return (acl_get_perm(permissions, ACL_READ) == 1 ? S_IRGRP : 0)
            | (acl_get_perm(permissions, ACL_WRITE) == 1 ? S_IWGRP : 0)
            | (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? S_IXGRP : 0);
    }

    const acl_t m_acl;
};

// The ACL travels with the mode; capabilities only with the owner.
bool copiedAsAttribute(const char* name, bool ownerKept)
{
    const QByteArray attribute(name);
    if (attribute == "system.posix_acl_access" || attribute == "system.posix_acl_default")
        return false;
    return ownerKept || attribute != "security.capability";
}

// Best effort: an attribute the system does not let this process set (a
// namespace it may not write, a file system without it) stays behind.
void copyAttributes(const QByteArray& from, int fd, bool ownerKept)
{
    const ssize_t size = ::listxattr(from.constData(), nullptr, 0);
    if (size <= 0)
        return;
    QByteArray names(size, '\0');
    const ssize_t length = ::listxattr(from.constData(), names.data(), size_t(names.size()));
    if (length <= 0)
        return;
    for (const char* name = names.constData(); name < names.constData() + length; name += qstrlen(name) + 1) {
        if (!copiedAsAttribute(name, ownerKept))
            continue;
        const ssize_t valueSize = ::getxattr(from.constData(), name, nullptr, 0);
        if (valueSize < 0)
            continue;
        QByteArray value(valueSize, '\0');
        const ssize_t read = ::getxattr(from.constData(), name, value.data(), size_t(value.size()));
        if (read >= 0)
            ::fsetxattr(fd, name, value.constData(), size_t(read), 0);
    }
}

// The system does not let this process give the file that owner: EPERM,
// EACCES as an SFTP server answers (sshfs), or an id with no meaning here.
bool ownerRefused(int error)
{
    return error == EPERM || error == EACCES || error == EINVAL;
}

// Owner and group, or the group alone, or neither: what the system refuses
// stays the saver's.
QString keepOwner(int fd, const struct stat& replaced)
{
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) == 0)
        return QString();
    if (!ownerRefused(errno))
        return qt_error_string(errno);
    if (::fchown(fd, uid_t(-1), replaced.st_gid) != 0 && !ownerRefused(errno))
        return qt_error_string(errno);
    return QString();
}

// A replaced file whose ACL is only what its mode says leaves the new file
// no more: a default ACL of the directory gave it entries of its own (a
// named user, a mask), which would grant what the replaced file did not.
// Empty where none are left, else the reason.
QString dropInheritedAcl(int fd, mode_t mode)
{
    const Acl inherited(acl_get_fd(fd));
    if (!inherited.isExtended())
        return QString();
    const Acl minimal(acl_from_mode(mode));
    if (!minimal.get() || acl_set_fd(fd, minimal.get()) != 0)
        return qt_error_string(errno);
    // Setting an ACL may clear the set-group-id bit.
    if (::fchmod(fd, mode) != 0)
        return qt_error_string(errno);
    return QString();
}

} // namespace

QString keepPermissions(int fd, int replacedFd, const struct stat& replaced)
{
    QString failure = keepOwner(fd, replaced);
    if (!failure.isEmpty())
        return failure;
    struct stat now;
    if (::fstat(fd, &now) != 0)
        return qt_error_string(errno);
    const bool ownerKept = now.st_uid == replaced.st_uid && now.st_gid == replaced.st_gid;

    const QByteArray replacedPath = descriptorPath(replacedFd);
    const Acl acl(acl_get_file(replacedPath.constData(), ACL_TYPE_ACCESS));
    mode_t mode = replaced.st_mode & 07777;
    if (!ownerKept)
        mode &= ~mode_t(S_ISUID | S_ISGID);
    // The group bits of an extended ACL show its mask, which may grant the
    // owning group more than its own entry; the mode alone must not.
    if (acl.isExtended())
        mode = (mode & ~mode_t(S_IRWXG)) | acl.groupBits();
    // After chown, which clears the set-id bits.
    if (::fchmod(fd, mode) != 0)
        return qt_error_string(errno);
    // Where the replaced file's ACL cannot be set, the new file keeps none of
    // the directory's default either.
    if (!acl.isExtended() || acl_set_fd(fd, acl.get()) != 0) {
        const QString widened = dropInheritedAcl(fd, mode);
        if (!widened.isEmpty())
            return widened;
    }
    copyAttributes(replacedPath, fd, ownerKept);
    return QString();
}

} // namespace BindleManager
