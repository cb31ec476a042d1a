/*
 * Moves a test process away from the host's mounts and network, then offers tools for working
 * there: threads and a child in further network namespaces, a command runner and a UDP responder
 * for DNS queries. A namespace set-up step that fails ends the process through fail(), while
 * joining an existing namespace and running commands report by return value, and the two classes
 * throw. FakeNameServer answers on its own thread, shares its query list with callers under a
 * mutex, and is stopped through an eventfd.
 */
#include "tests/support/private_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace qo::test {
namespace {

// Prints errno as it stands, so a caller whose error came from elsewhere stores it in errno first.
// _Exit skips destructors and exit handlers, which lets a helper thread end the process too.
[[noreturn]] void fail(std::string_view step) {
  std::fprintf(stderr, "private test host: %.*s: %s\n", static_cast<int>(step.size()), step.data(),
               std::strerror(errno));
  std::_Exit(70);
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool done = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (done) {
    // The flags are read first and added to, because SIOCSIFFLAGS replaces the whole set.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return done;
}

std::string address_text(const sockaddr_storage& address, std::uint16_t& port) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  port = ntohs(v4.sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// A missing directory is made inside an overlay over its nearest existing ancestor, whose upper
// layer is a tmpfs, so that the real host file system is never written to.
void mount_fresh_directory(const std::filesystem::path& directory) {
  namespace fs = std::filesystem;
  if (!fs::exists(directory)) {
    // With /var/lib present and /var/lib/qo-sandboxd missing, the ancestor is /var/lib and the
    // overlay covers just that directory.
    fs::path ancestor = directory.parent_path();
    while (!fs::exists(ancestor)) ancestor = ancestor.parent_path();
    if (ancestor == "/") {
      // No system call has failed here, so errno is set by hand for the message.
      errno = EINVAL;
      fail("no overlay on / for " + directory.string());
    }
    char scratch[] = "/tmp/qo-test-overlay-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) fail("create overlay scratch directory");
    const std::string layers = scratch;
    if (::mount("tmpfs", scratch, "tmpfs", 0, "mode=0755") != 0) fail("mount overlay scratch");
    // An overlay needs its upper and work directories on the same file system, hence both on the
    // one scratch tmpfs.
    if (::mkdir((layers + "/upper").c_str(), 0755) != 0 ||
        ::mkdir((layers + "/work").c_str(), 0755) != 0) {
      fail("make overlay layers");
    }
    // The ancestor is both the lower layer and the mount point: its present entries stay visible,
    // while new ones land in the upper layer.
    const std::string data = "lowerdir=" + ancestor.string() + ",upperdir=" + layers +
                             "/upper,workdir=" + layers + "/work";
    if (::mount("overlay", ancestor.c_str(), "overlay", 0, data.c_str()) != 0) {
      fail("mount overlay on " + ancestor.string());
    }
    // The overlay keeps its layers; the scratch directory itself is not left behind.
    ::umount2(scratch, MNT_DETACH);
    ::rmdir(scratch);
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
      errno = error.value();
      fail("create " + directory.string());
    }
  }
  if (::mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    fail("mount tmpfs on " + directory.string());
  }
}

}  // namespace

void enter_private_host(const PrivateHostOptions& options) {
  // unshare moves only the calling thread. Threads started later inherit the new namespaces, but
  // one that already ran would stay on the host. The propagation change has to follow before the
  // first tmpfs mount, or that mount could spread to the host.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
    fail("unshare (must run as root, single-threaded)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
  // As on a systemd host, where / is shared: private first, so the peer groups are this
  // namespace's alone.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0) fail("make / shared");
  if (!loopback_up()) fail("set lo up");

  for (const auto& directory : options.tmpfs_directories) mount_fresh_directory(directory);

  // The file is unlinked once bound: the mount keeps it, and nothing stays behind in /tmp.
  char path[] = "/tmp/qo-test-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) fail("create resolver file");
  const std::string line = "nameserver " + options.nameserver + "\n";
  // mkstemp creates the file with mode 0600; 0644 lets processes under other users read the
  // resolver file as well.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                       ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (!written) fail("write resolver file");
  if (::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    ::unlink(path);
    fail("bind resolver file over /etc/resolv.conf");
  }
  ::unlink(path);
}

void in_new_network_namespace(const std::function<void()>& body) {
  // The namespace belongs to the thread, so the caller's own is unchanged. The join keeps the
  // captured references valid; an exception that leaves `body` ends the process.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare a network namespace");
    if (!loopback_up()) fail("set lo up");
    body();
  }).join();
}

bool in_network_namespace(const std::string& namespace_path, const std::function<void()>& body) {
  bool joined = false;
  std::thread([&] {
    const int fd = ::open(namespace_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // CLONE_NEWNET makes setns refuse a descriptor of another kind of namespace. Once joined, the
    // thread itself holds the namespace, so the descriptor can be closed before `body` runs.
    joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (joined) body();
  }).join();
  return joined;
}

CommandOutput run(const std::vector<std::string>& argv) {
  CommandOutput output;
  int out[2], err[2];
  // Close-on-exec keeps the pipes' original descriptors out of the command. The dup2 copies on its
  // stdout and stderr do not carry the flag and survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return output;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return output;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);

  // The parent's write ends are closed by now; were they open, the reads below would never reach
  // end of file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd ends[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  // Both pipes are drained in one loop, since a command blocked on a full stderr pipe would never
  // finish its stdout. A descriptor of -1 marks a finished pipe, which poll ignores.
  while (spawned == 0 && (ends[0].fd >= 0 || ends[1].fd >= 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(ends, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Tested against 0 rather than POLLIN because a closed pipe may report only POLLHUP; the
      // read then returns 0 and retires it.
      if (ends[i].fd < 0 || ends[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i].fd = -1;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (spawned != 0) return output;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command killed by a signal, the time-out's SIGKILL included, keeps the initial -1.
  if (WIFEXITED(status)) output.exit_status = WEXITSTATUS(status);
  return output;
}

sockaddr_in ipv4(const char* host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

Bytes make_query(std::uint16_t id, std::string_view name) {
  Bytes query = {static_cast<std::uint8_t>(id >> 8),
                 static_cast<std::uint8_t>(id),
                 0x01,
                 0x00,
                 0,
                 1,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0};
  // Each label is written as its length and its bytes: "qo.test" gives 2 "qo" 4 "test". A trailing
  // dot leaves the name empty and adds nothing. Labels must stay within 63 bytes, as the length
  // byte's top two bits have another meaning in DNS.
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  // The first zero ends the name; type 1 (A) and class 1 (IN) follow, high byte first.
  query.insert(query.end(), {0, 0, 1, 0, 1});
  return query;
}

FakeNameServer::FakeNameServer(std::string host, std::uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    throw std::invalid_argument("fake name server: bad address " + host);
  }
  socket_ = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (socket_ < 0 || stop_ < 0 ||
      ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // Saved before the close calls, which may change errno.
    const std::string reason = std::strerror(errno);
    if (socket_ >= 0) ::close(socket_);
    if (stop_ >= 0) ::close(stop_);
    throw std::runtime_error("fake name server on " + host + ": " + reason);
  }
  // Started last, when both descriptors are ready. The socket is already bound, so a query sent
  // right after construction is queued even if the thread has not run yet.
  thread_ = std::thread([this] { serve(); });
}

FakeNameServer::~FakeNameServer() {
  // An eventfd takes eight-byte writes. This one makes stop_ readable and wakes the poll in
  // serve(); the join comes before the closes so that the thread never uses a closed descriptor.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(socket_);
  ::close(stop_);
}

Bytes FakeNameServer::answer_for(const Bytes& query) {
  Bytes answer = query;
  if (answer.size() < 12) return answer;
  answer[2] |= 0x80;  // a response
  answer[3] = 0x80;   // recursion available, no error
  answer[6] = 0;
  answer[7] = 1;
  // 0xC0 0x0C points back to offset 12, where the question's name starts right after the header.
  // Type A, class IN, a lifetime of 60 seconds and the four address bytes follow. A 25-byte query
  // for "qo.test" thus becomes a 41-byte answer.
  answer.insert(answer.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
  return answer;
}

void FakeNameServer::serve() {
  Bytes buffer(65536);
  for (;;) {
    pollfd watched[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so datagrams still queued when the destructor signals are left
    // unanswered.
    if (watched[1].revents != 0) return;
    sockaddr_storage source{};
    socklen_t length = sizeof source;
    const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0) continue;
    Query query{Bytes(buffer.begin(), buffer.begin() + n), {}, 0};
    query.source = address_text(source, query.source_port);
    // Computed before the query is moved into the list, which leaves its bytes unusable.
    const Bytes answer = answer_for(query.bytes);
    {
      // Kept before answering, so that whoever got the answer finds the query here.
      std::lock_guard lock(mutex_);
      queries_.push_back(std::move(query));
      arrived_.notify_all();
    }
    ::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&source),
             length);
  }
}

std::vector<FakeNameServer::Query> FakeNameServer::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

bool FakeNameServer::wait_for_queries(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count covers all queries since construction, so ones that came before the call satisfy it
  // at once.
  return arrived_.wait_for(lock, timeout, [&] { return queries_.size() >= count; });
}

NetnsChild::NetnsChild() {
  const pid_t parent = ::getpid();
  // A raw clone: the child is born in its new namespace and, being a copy of a multi-threaded
  // process, only makes system calls until it dies.
  const long pid = ::syscall(SYS_clone, CLONE_NEWNET | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error(std::string("clone: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(0);
    for (;;) ::pause();
  }
  pid_ = static_cast<pid_t>(pid);
}

NetnsChild::~NetnsChild() {
  kill();
}

std::string NetnsChild::netns_path() const {
  // Valid only while the child lives: after kill() the pid is -1 and the path names nothing.
  return "/proc/" + std::to_string(pid_) + "/ns/net";
}

void NetnsChild::kill() {
  // Lets the destructor follow an explicit kill(), and keeps -1 from reaching ::kill, where it
  // would signal every process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace qo::test
