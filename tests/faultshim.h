// Starts programs under the fault shim (faultshim.cpp), which logs and breaks
// the system calls of a save, a read or the writer lock as its BDL2_SHIM_*
// settings say.
#pragma once

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>

namespace Bdl2Test {

// BDL2_SHIM_* names and their values.
using ShimSettings = QList<QPair<QString, QString>>;

// base with the fault shim preloaded and set as settings say.
inline QProcessEnvironment faultShimEnvironment(
    const ShimSettings& settings, QProcessEnvironment base = QProcessEnvironment::systemEnvironment())
{
    base.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(FAULTSHIM));
    // In a sanitizer build the runtime would refuse a preloaded library ahead of it.
    base.insert(QStringLiteral("ASAN_OPTIONS"),
        base.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    for (const auto& [name, value] : settings)
        base.insert(name, value);
    return base;
}

} // namespace Bdl2Test
