// Runs part of a test as the first process of a new PID namespace, where the
// test decides which PID the next child gets.
#ifndef CALLBACKMANAGER_TESTS_PIDNAMESPACE_H
#define CALLBACKMANAGER_TESTS_PIDNAMESPACE_H

#include <sys/types.h>

#include <functional>

#include "Children.h"

namespace testsupport {

// Runs `body` in a child of the test that is PID 1 of a new PID namespace
// (and dies with it, taking every process of the namespace along), and
// waits for it. What `body` records there through GoogleTest (failures,
// GTEST_SKIP) is recorded in the calling test, at its source lines. Skips
// the calling test, with the reason, where no PID namespace can be made (it
// takes CAP_SYS_ADMIN). A body that runs longer than `hangGuardMs` is
// killed and reported. With `orInAChild`, where no PID namespace can be
// made, runs `body` in an ordinary child instead (getpid() tells which).
void runInNewPidNamespace(const std::function<void()>& body, bool orInAChild = false,
                          int hangGuardMs = kHangGuardMs);

// From inside such a body: makes the next child of the namespace PID `pid`
// if that is free (the kernel gives the next free PID after the last it
// gave). False, with the test skipped where the kernel offers no way to
// (no ns_last_pid) or failed otherwise, if it cannot.
bool makeNextPid(pid_t pid);

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_PIDNAMESPACE_H
