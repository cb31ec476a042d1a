/*
 * Turns error numbers and IoError values into the text people read. There are two wordings:
 * errno_message and errno_text take the C library's, while errno_description looks in a fixed
 * table first. IoError::text builds a message from the step, the context and the errno; within
 * stores that finished message as the context of a new error, so prefixes can pile up layer by
 * layer while the number stays available to callers.
 */
#include "base/io_error.h"

#include <fmt/format.h>

#include <cstring>

namespace qo::base {
namespace {

// One row of the table. Rows are searched by code, not indexed by it, because the numbers have
// gaps: 41 and 58 have no row. The text points at a string literal, so it needs no freeing.
struct ErrnoText {
  int code;
  const char* text;
};

// The comments of the kernel's asm-generic/errno-base.h and errno.h, which differ from the C
// library's wording in places ("Try again", "Not a typewriter").
constexpr ErrnoText KERNEL_ERRNO_TEXTS[] = {
    {1, "Operation not permitted"},
    {2, "No such file or directory"},
    {3, "No such process"},
    {4, "Interrupted system call"},
    {5, "I/O error"},
    {6, "No such device or address"},
    {7, "Argument list too long"},
    {8, "Exec format error"},
    {9, "Bad file number"},
    {10, "No child processes"},
    {11, "Try again"},
    {12, "Out of memory"},
    {13, "Permission denied"},
    {14, "Bad address"},
    {15, "Block device required"},
    {16, "Device or resource busy"},
    {17, "File exists"},
    {18, "Cross-device link"},
    {19, "No such device"},
    {20, "Not a directory"},
    {21, "Is a directory"},
    {22, "Invalid argument"},
    {23, "File table overflow"},
    {24, "Too many open files"},
    {25, "Not a typewriter"},
    {26, "Text file busy"},
    {27, "File too large"},
    {28, "No space left on device"},
    {29, "Illegal seek"},
    {30, "Read-only file system"},
    {31, "Too many links"},
    {32, "Broken pipe"},
    {33, "Math argument out of domain of func"},
    {34, "Math result not representable"},
    {35, "Resource deadlock would occur"},
    {36, "File name too long"},
    {37, "No record locks available"},
    {38, "Invalid system call number"},
    {39, "Directory not empty"},
    {40, "Too many symbolic links encountered"},
    {42, "No message of desired type"},
    {43, "Identifier removed"},
    {44, "Channel number out of range"},
    {45, "Level 2 not synchronized"},
    {46, "Level 3 halted"},
    {47, "Level 3 reset"},
    {48, "Link number out of range"},
    {49, "Protocol driver not attached"},
    {50, "No CSI structure available"},
    {51, "Level 2 halted"},
    {52, "Invalid exchange"},
    {53, "Invalid request descriptor"},
    {54, "Exchange full"},
    {55, "No anode"},
    {56, "Invalid request code"},
    {57, "Invalid slot"},
    {59, "Bad font file format"},
    {60, "Device not a stream"},
    {61, "No data available"},
    {62, "Timer expired"},
    {63, "Out of streams resources"},
    {64, "Machine is not on the network"},
    {65, "Package not installed"},
    {66, "Object is remote"},
    {67, "Link has been severed"},
    {68, "Advertise error"},
    {69, "Srmount error"},
    {70, "Communication error on send"},
    {71, "Protocol error"},
    {72, "Multihop attempted"},
    {73, "RFS specific error"},
    {74, "Not a data message"},
    {75, "Value too large for defined data type"},
    {76, "Name not unique on network"},
    {77, "File descriptor in bad state"},
    {78, "Remote address changed"},
    {79, "Can not access a needed shared library"},
    {80, "Accessing a corrupted shared library"},
    {81, ".lib section in a.out corrupted"},
    {82, "Attempting to link in too many shared libraries"},
    {83, "Cannot exec a shared library directly"},
    {84, "Illegal byte sequence"},
    {85, "Interrupted system call should be restarted"},
    {86, "Streams pipe error"},
    {87, "Too many users"},
    {88, "Socket operation on non-socket"},
    {89, "Destination address required"},
    {90, "Message too long"},
    {91, "Protocol wrong type for socket"},
    {92, "Protocol not available"},
    {93, "Protocol not supported"},
    {94, "Socket type not supported"},
    {95, "Operation not supported on transport endpoint"},
    {96, "Protocol family not supported"},
    {97, "Address family not supported by protocol"},
    {98, "Address already in use"},
    {99, "Cannot assign requested address"},
    {100, "Network is down"},
    {101, "Network is unreachable"},
    {102, "Network dropped connection because of reset"},
    {103, "Software caused connection abort"},
    {104, "Connection reset by peer"},
    {105, "No buffer space available"},
    {106, "Transport endpoint is already connected"},
    {107, "Transport endpoint is not connected"},
    {108, "Cannot send after transport endpoint shutdown"},
    {109, "Too many references: cannot splice"},
    {110, "Connection timed out"},
    {111, "Connection refused"},
    {112, "Host is down"},
    {113, "No route to host"},
    {114, "Operation already in progress"},
    {115, "Operation now in progress"},
    {116, "Stale file handle"},
    {117, "Structure needs cleaning"},
    {118, "Not a XENIX named type file"},
    {119, "No XENIX semaphores available"},
    {120, "Is a named type file"},
    {121, "Remote I/O error"},
    {122, "Quota exceeded"},
    {123, "No medium found"},
    {124, "Wrong medium type"},
    {125, "Operation Canceled"},
    {126, "Required key not available"},
    {127, "Key has expired"},
    {128, "Key has been revoked"},
    {129, "Key was rejected by service"},
    {130, "Owner died"},
    {131, "State not recoverable"},
    {132, "Operation not possible due to RF-kill"},
    {133, "Memory page has hardware error"},
};

}  // namespace

std::string errno_message(int code) {
  char buffer[256];
  // This relies on the GNU form of strerror_r, which returns the address of the text: either
  // buffer or a string of the library's own, in which case buffer is left unused. The std::string
  // made for the return copies the text before buffer goes out of scope.
  return strerror_r(code, buffer, sizeof buffer);
}

std::string errno_text(int code) {
  return fmt::format("{} (os error {})", errno_message(code), code);
}

std::string errno_description(int code) {
  for (const auto& entry : KERNEL_ERRNO_TEXTS) {
    // The first match ends the scan: 11 gives "Try again", where glibc says "Resource temporarily
    // unavailable".
    if (entry.code == code) return entry.text;
  }
  // Reached for numbers with no row, such as 0, 41 or 134.
  char buffer[256];
  return strerror_r(code, buffer, sizeof buffer);
}

IoError IoError::within(std::string_view prefix) const {
  // The old text becomes the new context and what stays empty, so text() on the result returns it
  // as it is and does not add the number a second time. With what "fork" and errno 12,
  // within("init: ") gives "init: fork: Cannot allocate memory (os error 12)".
  return with_text(os_errno, fmt::format("{}{}", prefix, text()));
}

std::string IoError::text() const {
  // A context wins over the errno: with_text(22, "path contains a NUL byte") shows only that text,
  // and 22 stays in os_errno. With neither, detail is empty.
  std::string detail = !context.empty() ? context : os_errno != 0 ? errno_text(os_errno) : "";
  // With no step, no context and errno 0, detail is empty; the message is then worded from the
  // number 0, so it is not blank.
  if (what.empty()) return detail.empty() ? errno_text(os_errno) : detail;
  // A step with errno 0 and no context stands alone, without a trailing colon.
  return detail.empty() ? what : fmt::format("{}: {}", what, detail);
}

}  // namespace qo::base
