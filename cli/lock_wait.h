// How a writer of bdl2 waits for the lock of the scripts index: where the
// lock is held and stderr is a terminal, it says once whose lock it waits
// for, so that a wait is never silent to the person at the terminal.
#pragma once

#include <QtCore/QString>

#include <chrono>
#include <functional>

// Calls attempt(timeout), which takes the lock of the bindle at root waiting
// up to timeout and throws ScriptsJsLockTimeoutError where it cannot. Where stderr is a
// terminal, it is tried at once first; where the lock is held then, the
// holder is named on stderr and attempt waits the rest of wait.
void waitForLock(
    const QString& root, std::chrono::milliseconds wait, const std::function<void(std::chrono::milliseconds)>& attempt);
