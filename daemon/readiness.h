// Readiness notification to the service manager that started the daemon (a unit of Type=notify):
// one datagram on the socket its NOTIFY_SOCKET variable names. Without that variable the daemon was
// not started by such a manager and nothing is sent.
#pragma once

#include <string_view>

#include "base/io_error.h"

namespace qo::daemon {

inline constexpr std::string_view READY_MESSAGE = "READY=1";

// Sends READY_MESSAGE to the socket named by NOTIFY_SOCKET. True when it was sent, false when the
// variable is unset.
base::IoResult<bool> notify_ready();

// Sends `message` as one datagram to `socket`: a file-system path (starting with "/") or an
// abstract socket name (starting with "@"). EINVAL for any other name or one too long.
base::IoResult<> send_notification(std::string_view socket, std::string_view message);

}  // namespace qo::daemon
