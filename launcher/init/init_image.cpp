// The init program's image, built into the daemon and loaded once into a sealed memory file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/file_io.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "launcher/init/sandbox_init.h"

#ifdef QO_INIT_IMAGE
asm(".section .rodata\n"
    ".balign 16\n"
    "qo_init_image_begin:\n"
    ".incbin \"" QO_INIT_IMAGE
    "\"\n"
    "qo_init_image_end:\n"
    ".previous\n");
extern "C" const unsigned char qo_init_image_begin[];
extern "C" const unsigned char qo_init_image_end[];
#endif

namespace qo::launcher {
namespace {

constexpr std::string_view LOG_TARGET = "sandbox::unshare::run";

#ifdef QO_INIT_IMAGE
// Executable, and sealed: a sandbox sees the init as its PID 1 and may open /proc/1/exe, but can
// never write to the file every later sandbox executes.
base::IoResult<base::UniqueFd> load_init_image() {
#ifndef MFD_EXEC
  constexpr unsigned MFD_EXEC = 0x10;
#endif
  base::UniqueFd image(
      ::memfd_create("qo-sandbox-init", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  // Kernels before 6.3 know no MFD_EXEC; their memory files are executable anyway.
  if (!image && errno == EINVAL) {
    image = base::UniqueFd(::memfd_create("qo-sandbox-init", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  }
  if (!image) return base::last_os_error();
  const auto size = static_cast<std::size_t>(qo_init_image_end - qo_init_image_begin);
  if (auto written = base::write_all_raw(image.get(), qo_init_image_begin, size); written != 0)
    return base::os_error(written);
  if (::fchmod(image.get(), 0555) != 0 ||
      ::fcntl(image.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) !=
          0) {
    return base::last_os_error();
  }
  return image;
}
#endif

}  // namespace

int sandbox_init_program() {
#ifdef QO_INIT_IMAGE
  static const base::UniqueFd program = [] {
    auto loaded = load_init_image();
    if (loaded) return std::move(*loaded);
    base::log::warn(LOG_TARGET,
                    "Could not load the sandbox init program: {}. Each sandbox's first process "
                    "stays its init",
                    loaded.error().text());
    return base::UniqueFd();
  }();
  return program.get();
#else
  return -1;
#endif
}

}  // namespace qo::launcher
