#include "directory_listing_p.h"

#include "safe_path.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace BindleManager {

namespace {

// The kernel's record of one entry, as getdents64 writes it.
struct KernelDirent
{
    ino64_t inode;
    off64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Most directories the library lists (a topics directory, the scripts
// directory of a small bindle) are read in one call: the second one only
// says that there is no more.
constexpr std::size_t bufferSize = 32 * 1024;

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

bool listDirectory(int dirFd, const std::function<void(const ListedName&)>& found)
{
    alignas(KernelDirent) char buffer[bufferSize];
    for (;;) {
        long size;
        do
            size = ::syscall(SYS_getdents64, dirFd, buffer, sizeof buffer);
        while (size < 0 && errno == EINTR);
        if (size < 0)
            return false;
        if (size == 0)
            return true;
        for (long at = 0; at < size;) {
            const auto* entry = reinterpret_cast<const KernelDirent*>(buffer + at);
            at += entry->length;
            if (!isDotOrDotDot(entry->name))
                found({entry->name, std::strlen(entry->name), entry->type});
        }
    }
}

bool listDirectoryAt(int dirFd, const char* name, const std::function<void(const ListedName&)>& found)
{
    int fd;
    do
        fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    const FileDescriptor dir(fd);
    return dir.isValid() && listDirectory(dir.get(), found);
}

} // namespace BindleManager
