#include "daemon/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_io.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace qo::daemon {

namespace {

constexpr std::string_view LOG_TARGET = "qo_sandboxd::metrics";

}  // namespace

base::IoResult<> write_metrics_file(const std::string& directory, std::string_view text) {
  const std::string path = directory + "/" + std::string(METRICS_FILE_NAME);
  // Not "*.prom": the collector skips it while it is being written.
  const std::string temporary = path + ".tmp";
  // The collector's directory belongs to its own user, who could leave a link at the temporary
  // name to have the daemon, as root, overwrite any file on the host: links are not followed, and
  // whatever is there is replaced by a file of our own.
  (void)::unlink(temporary.c_str());
  base::UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return std::unexpected(base::IoError::failed("open " + temporary, errno));
  auto failed = [&temporary](base::IoError error) -> base::IoResult<> {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchmod(file.get(), 0644) != 0)
    return failed(base::IoError::failed("chmod " + temporary, errno));
  if (auto written = base::write_all(file.get(), text); !written)
    return failed(written.error().within("write " + temporary + ": "));
  file.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return failed(base::IoError::failed("rename " + temporary + " to " + path, errno));
  return {};
}

MetricsFileWriter::MetricsFileWriter(std::function<std::string()> metrics_text,
                                     std::string directory, std::chrono::milliseconds period)
    : metrics_text_(std::move(metrics_text)),
      directory_(std::move(directory)),
      period_(period),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

MetricsFileWriter::~MetricsFileWriter() {
  thread_.request_stop();
  wake_.notify_all();
}

void MetricsFileWriter::run(std::stop_token stop) {
  base::log::set_thread_name("metrics-file");
  std::mutex idle;
  std::unique_lock lock(idle);
  bool failing = false;
  while (!stop.stop_requested()) {
    if (base::is_directory(directory_)) {
      auto written = write_metrics_file(directory_, metrics_text_());
      if (!written && !failing)
        base::log::warn(LOG_TARGET, "Cannot write the metrics file in {}: {}", directory_,
                        written.error().text());
      failing = !written;
    }
    wake_.wait_for(lock, stop, period_, [] { return false; });
  }
}

}  // namespace qo::daemon
