// The files that belong to a record of the scripts index: its script
// directory and, beside it, its archive. They are named by the script id, so
// they move when the id changes and go when the record goes.
#pragma once

#include "descriptor.h"

#include <QtCore/QString>

// The scripts directory below root, as an O_PATH descriptor. The root's path
// is the user's to name, but others may write the root, so a link in place
// of "scripts" is followed only where the kernel's protected-symlinks rule
// would follow it. Invalid where it cannot be opened; reason then says why
// where errno does not.
Descriptor openScriptsDirectory(const QString& root, QString& reason);

