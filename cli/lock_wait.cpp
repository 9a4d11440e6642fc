#include "lock_wait.h"

#include "text.h"

#include <scripts_js_lock.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QTextStream>

#include <cstdio>

#include <unistd.h>

using namespace BindleManager;

namespace {

QString holderText(const std::optional<ScriptsJsLockHolder>& holder)
{
    if (!holder)
        return QStringLiteral("the lock");
    return QStringLiteral("the lock held by process %1 (%2) on host '%3'")
        .arg(QString::number(holder->pid), holder->appName, holder->hostName);
}

} // namespace

void waitForLock(
    const QString& root, std::chrono::milliseconds wait, const std::function<void(std::chrono::milliseconds)>& attempt)
{
    if (wait.count() == 0 || !::isatty(STDERR_FILENO)) {
        attempt(wait);
        return;
    }
    const QDeadlineTimer deadline(wait.count());
    try {
        attempt(std::chrono::milliseconds(0));
        return;
    } catch (const ScriptsJsLockTimeoutError& e) {
        // A try that gives up at once may not have read the holder.
        const std::optional<ScriptsJsLockHolder> holder = e.holder() ? e.holder() : ScriptsJsLock::holder(root);
        QTextStream(stderr) << "bdl2: waiting for " << escaped(holderText(holder)) << QStringLiteral(" \u2026\n");
    }
    attempt(std::chrono::milliseconds(deadline.remainingTime()));
}
