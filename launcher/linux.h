// Kernel-facing helpers shared by the command description and the launch: the rules of the root
// switch, and a process's standing with the OOM killer.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace qo::launcher {

// Both paths absolute and `new_root` a prefix of `put_old` by whole components (after dropping
// empty and "." components). Refusals: "New root must be absolute", "The `put_old` dir must be
// absolute", "The new_root is not a prefix of put old".
base::IoResult<> check_root_switch_paths(std::string_view new_root, std::string_view put_old);

// Where `put_old` is found once `new_root` has become "/": ("/srv/root", "/srv/root/.old_root")
// gives "/.old_root"; equal paths give "/". The paths must have passed check_root_switch_paths.
std::string unmount_path_inside(std::string_view new_root, std::string_view put_old);

// The OOM score adjustment of this process (-1000 to 1000) or, with a pid, of that process. The
// kernel gives every process that shares the memory of `pid` the same value, so it is only set
// for a process with memory of its own.
base::IoResult<> set_oom_score_adj(int adjustment, std::optional<pid_t> pid = std::nullopt);

}  // namespace qo::launcher
