// Kinds of Linux namespaces and the host switch that allows user namespaces.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io_error.h"

namespace qo::launcher {

// Each kind carries its clone flag, which is also the namespace type given to setns.
enum class Namespace : std::uint32_t {
  MountNs = 0x00020000,   // CLONE_NEWNS
  UtsNs = 0x04000000,     // CLONE_NEWUTS
  IpcNs = 0x08000000,     // CLONE_NEWIPC
  UserNs = 0x10000000,    // CLONE_NEWUSER
  PidNs = 0x20000000,     // CLONE_NEWPID
  NetNs = 0x40000000,     // CLONE_NEWNET
  CgroupNs = 0x02000000,  // CLONE_NEWCGROUP
};

constexpr std::uint32_t clone_flag(Namespace kind) {
  return static_cast<std::uint32_t>(kind);
}

// "MountNs", "UtsNs", ...
std::string_view namespace_name(Namespace kind);

inline constexpr std::string_view USER_NS_LIMIT_FILE = "/proc/sys/user/max_user_namespaces";

// Makes sure the host allows user namespaces: when the limit file holds 0 or less, writes 15000
// into it (logged at info as "Enabling user namespace"). A missing file needs no change. Once it
// has succeeded, later calls in the process return at once without reading the file.
base::IoResult<> enable_user_namespaces();
// The same on another limit file.
base::IoResult<> enable_user_namespaces_at(std::string_view limit_file);

}  // namespace qo::launcher
