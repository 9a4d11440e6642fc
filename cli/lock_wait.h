// How a writer of bdl2 waits for the lock of the scripts index: where the
// lock is held by a writer that runs and stderr is a terminal, it says once
// whose lock it waits for, so that a wait is never silent to the person at
// the terminal.
#pragma once

#include "commands.h"

#include <chrono>
#include <functional>

// Calls attempt(timeout), which takes the lock of the bindle at
// context.root waiting up to timeout and throws ScriptsJsLockTimeoutError
// where it cannot. Where stderr is a terminal and notices are not left out
// (--quiet), it is tried at once first; where a holder that may run holds
// the lock then, the holder is named on stderr and attempt waits the rest of
// context.wait. A time out names the whole of context.wait.
void waitForLock(const Context& context, const std::function<void(std::chrono::milliseconds)>& attempt);
