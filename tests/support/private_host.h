// A test host of the test process's own: new mount and network namespaces, so that veths, bridges,
// firewall rules, named namespaces, daemon state and the DNS forwarder never touch the real host,
// and a fake name server on 127.0.0.1:53 that the test's /etc/resolv.conf names.
//
// Use: call `enter_private_host()` first thing in the test binary's own main(), before any thread
// exists, then start a `FakeNameServer` where one is needed.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qo::test {

using Bytes = std::vector<std::uint8_t>;

struct PrivateHostOptions {
  // Each gets an empty tmpfs of its own. A missing one is made in an overlay over its nearest
  // existing ancestor (not "/"), so the real file system stays untouched.
  std::vector<std::string> tmpfs_directories = {"/run/netns", "/var/lib/qo-sandboxd",
                                                "/var/log/qo-sandboxd"};
  // The one name server of the resolver file bound over /etc/resolv.conf.
  std::string nameserver = "127.0.0.1";
};

// Moves the calling process into new mount and network namespaces (cut off from the host's
// mounts, then / made shared within them as on a systemd host; loopback up),
// mounts the tmpfs directories and binds the resolver file. Ends the process with a message when
// any step fails: a test must not go on against the real host.
void enter_private_host(const PrivateHostOptions& options = {});

// Runs `body` on a new thread in a fresh network namespace of its own (loopback up); threads that
// `body` starts inherit that namespace. Returns when `body` has returned.
void in_new_network_namespace(const std::function<void()>& body);
// Runs `body` on a new thread that has joined the network namespace at `namespace_path` (such as
// /proc/{pid}/ns/net or /run/netns/{name}). False when the namespace cannot be joined.
bool in_network_namespace(const std::string& namespace_path, const std::function<void()>& body);

struct CommandOutput {
  int exit_status = -1;  // -1 when it did not exit normally or could not start
  std::string out;
  std::string err;
};
// Runs argv[0] (searched on PATH) with argv, for set-up and inspection in tests; bounded to 30 s.
CommandOutput run(const std::vector<std::string>& argv);

// The IPv4 socket address of `host` (dotted quad) and `port`.
sockaddr_in ipv4(const char* host, std::uint16_t port);

// A DNS query for the A record of `name`, with the given id.
Bytes make_query(std::uint16_t id, std::string_view name);

// Answers every datagram on `host` (IPv4 or IPv6) and `port` with `answer_for(query)` and keeps
// what it got.
class FakeNameServer {
 public:
  struct Query {
    Bytes bytes;
    std::string source;  // "address:port", "[address]:port" for IPv6
    std::uint16_t source_port = 0;
  };

  explicit FakeNameServer(std::string host = "127.0.0.1", std::uint16_t port = 53);
  ~FakeNameServer();
  FakeNameServer(const FakeNameServer&) = delete;
  FakeNameServer& operator=(const FakeNameServer&) = delete;

  // The query with the response flag, one A record (127.0.0.1) and the answer count set.
  static Bytes answer_for(const Bytes& query);

  std::vector<Query> queries() const;
  // Waits (at most `timeout`) until at least `count` queries have come; false on time-out.
  bool wait_for_queries(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve();

  int socket_ = -1;
  int stop_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Query> queries_;
  std::thread thread_;
};

// A forked child that sits in a new network namespace of its own until it is killed; the guard
// kills and reaps it.
class NetnsChild {
 public:
  NetnsChild();
  ~NetnsChild();
  NetnsChild(const NetnsChild&) = delete;
  NetnsChild& operator=(const NetnsChild&) = delete;

  pid_t pid() const { return pid_; }
  std::string netns_path() const;
  // SIGKILL and reap; returns when the child is gone.
  void kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace qo::test
