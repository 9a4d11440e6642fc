// What a file that replaces another keeps of it. Internal to the library.
#pragma once

#include <QtCore/QString>

#include <sys/stat.h>

namespace BindleManager {

// Gives the file open at fd what the file it replaces has: owner and group as
// far as the system lets this process (all as root, the group where the saver
// belongs to it), the permission bits, the access ACL exactly (a replaced
// file with no more than its mode leaves the new file no entry that the
// directory's default ACL gave it) and the extended attributes. replacedFd is a descriptor (O_PATH will do) of the replaced
// file, replaced its status. It never grants more than the replaced file
// granted: where its ACL cannot be set, the owning group gets the ACL's group
// entry as cut by the mask, not the mask; set-id bits and file capabilities
// stay only where owner and group stay. Empty on success, else the reason.
Q_DECL_HIDDEN QString keepPermissions(int fd, int replacedFd, const struct stat& replaced);

} // namespace BindleManager
