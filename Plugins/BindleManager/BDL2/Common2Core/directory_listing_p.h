// Reading the entries of a directory held open: the one way the library's
// units list a directory, in large steps and with the type the directory
// itself tells, so that a caller looks at an entry only where its name or
// its type asks for it.
#pragma once

#include <QtCore/QtGlobal>

#include <cstddef>
#include <functional>

namespace BindleManager {

// One entry as the directory tells it; name is valid during the call only.
struct Q_DECL_HIDDEN ListedName
{
    const char* name;
    std::size_t size;
    // DT_* of <dirent.h>; DT_UNKNOWN where the file system does not say.
    unsigned char type;
};

// Calls found for every entry of the directory open as dirFd but "." and
// "..", in the directory's order. dirFd must be open for reading (not
// O_PATH). False where the directory cannot be read; entries found before
// the failure have been given.
Q_DECL_HIDDEN bool listDirectory(int dirFd, const std::function<void(const ListedName&)>& found);

// listDirectory() of the directory name in the directory dirFd (O_PATH will
// do; "." for dirFd itself), opened without following a link in its place.
// False where it cannot be opened or read.
Q_DECL_HIDDEN bool listDirectoryAt(int dirFd, const char* name, const std::function<void(const ListedName&)>& found);

} // namespace BindleManager
