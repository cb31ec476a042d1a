// The daemon's side of a launch: prepares everything in the daemon, clones the child into its
// namespaces, completes the id maps and before_unfreeze hooks from outside, releases the child
// and learns whether it reached exec.
#pragma once

#include <expected>

#include "sandbox/src/unshare/child.h"
#include "sandbox/src/unshare/command.h"

namespace sandbox::unshare {

// Runs the Command's hooks (nothing is removed from it). Blocks for at most the set-up plus
// 5 seconds of waiting for the child's report. A failure after clone kills and reaps the child:
// a failed spawn never leaves a process behind. Every descriptor opened for the launch is closed.
std::expected<ChildHandle, LaunchError> spawn(Command& command);

// spawn, then wait. WaitFailed carries the errno of a failed wait (-1 when it has none).
std::expected<ChildStatus, LaunchError> run_to_completion(Command& command);

}  // namespace sandbox::unshare
