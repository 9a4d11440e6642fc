// Shared by the fuzz targets: quiet logging and a check that fails the run.
#pragma once

#include <QtCore/QLoggingCategory>
#include <QtCore/QString>

#include <cstdio>
#include <cstdlib>

namespace Bdl2Fuzz {

// The library logs every document it loads; at fuzzing speed that is all the output.
inline void quietLogging()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
}

inline void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace Bdl2Fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Bdl2Fuzz::quietLogging();
    return 0;
}
