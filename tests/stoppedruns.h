// Runs of the bdl2 tool, stopped by the fault shim right before a chosen
// step on disk (a rename, link, unlink or sync), for the tests that stop a
// writer between every two of its steps.
#pragma once

#include "faultshim.h"
#include "processes.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <csignal>

namespace Bdl2Test {

// A run stopped this often is stopped at no step any more.
inline constexpr int maxSteps = 200;

// The shim's settings that raise signal right before the step-th step.
inline ShimSettings stoppedAt(int step, int signal = SIGKILL)
{
    return {{QStringLiteral("BDL2_SHIM_RAISE_AT"), QString::number(step)},
        {QStringLiteral("BDL2_SHIM_RAISE"), QString::number(signal)}};
}

// bdl2 on the bindle at root, under the shim where shim says anything.
inline Finished bdl2(const QString& root, const QStringList& arguments, const ShimSettings& shim = {})
{
    const QStringList all = QStringList{QStringLiteral("--root"), root} + arguments;
    return runToEnd(QStringLiteral(BDL2_CLI), all,
        shim.isEmpty() ? quietEnvironment() : faultShimEnvironment(shim, quietEnvironment()));
}

} // namespace Bdl2Test
