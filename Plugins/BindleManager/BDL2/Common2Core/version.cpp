#include "bdl2commoncore_version.h"

// BDL2COMMONCORE_VERSION keeps eight bits for the minor version and eight for
// the patch; a larger part would make two versions compare wrongly.
static_assert(BDL2COMMONCORE_VERSION_MINOR < 256 && BDL2COMMONCORE_VERSION_PATCH < 256,
    "BDL2COMMONCORE_VERSION has eight bits for the minor version and eight for the patch");

namespace BindleManager {

const char* libraryVersion() noexcept
{
    return BDL2COMMONCORE_VERSION_STR;
}

} // namespace BindleManager
