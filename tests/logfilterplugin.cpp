// A host's plug-in that installs the library's log filter, for the test that
// unloads it and logs on.
#include "log_filter.h"

extern "C" Q_DECL_EXPORT void installLogFilter()
{
    BindleManager::LogFilter::install();
}
