#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/logging.h"
#include "daemon/metrics_file.h"
#include "daemon/readiness.h"
#include "daemon/server.h"
#include "daemon/service.h"
#include "daemon/startup.h"

namespace {

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "fatal: %s\n", text.c_str());
  std::exit(101);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  qo::base::log::set_main_thread_log_name("main");
  auto open_files = qo::daemon::raise_open_file_limit();

  // Held until the process ends: the lock goes with it.
  auto pid_file = qo::daemon::lock_pid_file();
  if (!pid_file) fatal(pid_file.error().text());
  if (!*pid_file) fatal("sandboxd is already running");

  qo::daemon::init_logging();
  if (open_files && open_files->soft != open_files->soft_before)
    qo::base::log::info("qo_sandboxd::server", "Open file limit {} (raised from {})",
                        open_files->soft, open_files->soft_before);
  else if (open_files)
    qo::base::log::info("qo_sandboxd::server", "Open file limit {} (already the hard limit)",
                        open_files->soft);
  else
    qo::base::log::warn("qo_sandboxd::server", "Open file limit not raised: {}",
                        open_files.error().text());

  // Prepares the host network and the DNS forwarder before any port is probed.
  auto service = qo::daemon::SandboxService::create();
  if (!service) fatal(service.error().text());

  auto server = qo::daemon::start_server(*service);
  if (!server) fatal(server.error().text());
  if (auto written = qo::daemon::write_address_file(server->address); !written)
    fatal(written.error().text());
  // A service manager waiting for readiness would time out and stop the daemon: better to fail now.
  if (auto notified = qo::daemon::notify_ready(); !notified)
    fatal("telling the service manager the daemon is ready: " + notified.error().text());

  // For node-exporter's text-file collector, when the host has one.
  qo::daemon::MetricsFileWriter metrics_file(
      [service = *service] { return service->metrics_text(); });

  qo::base::IoError failure = std::move(server->serving).run();
  std::fprintf(stderr, "Error: %s\n", failure.text().c_str());
  return 1;
}
