// Kernel-facing helpers shared by the command description and the launch: the rules of the root
// switch, and the kernel's own wording of error numbers.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qo::launcher {

// Both paths absolute and `new_root` a prefix of `put_old` by whole components (after dropping
// empty and "." components). Refusals: "New root must be absolute", "The `put_old` dir must be
// absolute", "The new_root is not a prefix of put old".
std::expected<void, std::string> check_root_switch_paths(std::string_view new_root,
                                                         std::string_view put_old);

// Where `put_old` is found once `new_root` has become "/": ("/srv/root", "/srv/root/.old_root")
// gives "/.old_root"; equal paths give "/". The paths must have passed check_root_switch_paths.
std::string unmount_path_inside(std::string_view new_root, std::string_view put_old);

// The description of an error number as the kernel's errno headers word it ("Try again" for
// EAGAIN); the C library's text for a number outside that table.
std::string errno_description(int code);

}  // namespace qo::launcher
