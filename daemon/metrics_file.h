// The metrics file for node-exporter's text-file collector: the daemon's metrics written every ten
// seconds, whole, into the collector's directory when the host has one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/io_error.h"

namespace qo::daemon {

// Where Debian's prometheus-node-exporter reads *.prom files from.
inline constexpr std::string_view TEXTFILE_DIRECTORY = "/var/lib/prometheus/node-exporter";
inline constexpr std::string_view METRICS_FILE_NAME = "qo_sandboxd.prom";
inline constexpr std::chrono::seconds METRICS_FILE_PERIOD{10};

// Writes `text` into "{directory}/qo_sandboxd.prom" so that a reader sees the old file or the new
// one, never a part: a temporary file beside it (a name the collector does not read), then a
// rename over it. The file is 0644 whatever the umask, for the collector's own user.
base::IoResult<> write_metrics_file(const std::string& directory, std::string_view text);

// A thread that writes the metrics once at once, then every `period`, while `directory` exists
// (checked each time, so that installing node-exporter later needs no restart). A failed write is
// logged once, and again only after a write has succeeded in between.
class MetricsFileWriter {
 public:
  explicit MetricsFileWriter(std::function<std::string()> metrics_text,
                             std::string directory = std::string(TEXTFILE_DIRECTORY),
                             std::chrono::milliseconds period = METRICS_FILE_PERIOD);
  MetricsFileWriter(const MetricsFileWriter&) = delete;
  MetricsFileWriter& operator=(const MetricsFileWriter&) = delete;
  ~MetricsFileWriter();

 private:
  void run(std::stop_token stop);

  const std::function<std::string()> metrics_text_;
  const std::string directory_;
  const std::chrono::milliseconds period_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace qo::daemon
