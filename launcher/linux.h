// Kernel-facing helpers shared by the command description and the launch: the rules of the root
// switch.
#pragma once

#include <expected>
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

}  // namespace qo::launcher
