// Route netlink in-process: links, addresses, routes and policy rules of a network namespace,
// without running `ip`. A request carries the name of its step; a refused request is the error
// "{step}: {description} (os error N)" (`base::IoError::failed`).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace qo::network::netlink {

// One end of a veth pair: its name and interface index in the namespace `netns_fd` refers to.
// Index 0 lets the kernel choose one.
struct VethEnd {
  std::string name;
  int netns_fd = -1;
  int index = 0;
};

// An IPv4 address in network byte order.
struct Ipv4 {
  std::uint32_t network_order = 0;
  // "a.b.c.d"; aborts on anything else, so only for fixed texts.
  static Ipv4 literal(std::string_view text);
  static Ipv4 from_host_order(std::uint32_t value);
  std::uint32_t host_order() const;
  std::string text() const;
  bool operator==(const Ipv4&) const = default;
};

// One message to the kernel, built whole before it is sent.
class Request {
 public:
  Request(std::string step, std::uint16_t type, std::uint16_t flags);

  const std::string& step() const { return step_; }
  std::span<const std::byte> bytes() const { return bytes_; }
  // Stamps the sequence number the answer is matched by.
  void set_sequence(std::uint32_t sequence);

  // Building blocks, exposed for the factories below.
  void append(const void* data, std::size_t size);
  std::size_t begin_attribute(std::uint16_t type);
  void end_attribute(std::size_t start);
  void attribute(std::uint16_t type, const void* data, std::size_t size);
  void attribute_string(std::uint16_t type, std::string_view value);
  void attribute_u32(std::uint16_t type, std::uint32_t value);

 private:
  void finish_header();

  std::string step_;
  std::vector<std::byte> bytes_;
};

// The pair `a`/`b`, each end made straight in its own namespace (no move afterwards). Both ends
// start down: the kernel refuses to bring up an end whose peer does not exist yet, and the pair is
// made one end after the other. The kernel takes `b.index` only when `a.index` is given too.
Request create_veth(const VethEnd& a, const VethEnd& b);
// Removes the link called `name` (and a veth's peer with it).
Request delete_link(std::string_view name);
// Sets the link up.
Request set_link_up(int index);
// `local` on link `index`; with `peer` different from `local`, a point-to-point address
// ("local peer peer/32"), which also routes `peer` through the link.
Request add_address(int index, Ipv4 local, Ipv4 peer, int prefix_length = 32);
// A route to `destination/prefix_length` (0.0.0.0/0 for the default route) through `gateway`
// on link `index`.
Request add_route(Ipv4 destination, int prefix_length, Ipv4 gateway, int index);

// A policy rule at `priority`: traffic matching the selectors is dropped silently (`blackhole`) or
// looked up in the main table. A zero prefix length leaves that selector out; an empty `input_link`
// matches every input link ("lo" matches what the namespace sends itself).
struct Rule {
  std::uint32_t priority = 0;
  Ipv4 source;
  int source_length = 0;
  Ipv4 destination;
  int destination_length = 0;
  std::string input_link;
  bool blackhole = false;
};
Request add_rule(const Rule& rule);

// A route netlink socket. It stays bound to the network namespace it was opened in, whichever
// thread uses it later; one thread at a time.
class Socket {
 public:
  // In the calling thread's network namespace.
  static base::IoResult<Socket> open();
  // In the namespace `netns_fd` refers to; the calling thread is back in its own on return.
  static base::IoResult<Socket> open_in(int netns_fd);

  // Sends every request in one datagram and reads the kernel's answer to each. The first refused
  // request is the error; later ones were still applied.
  base::IoResult<> apply(std::span<Request> requests);
  base::IoResult<> apply(Request request);
  // Whether a link with this index exists in the socket's namespace.
  base::IoResult<bool> link_exists(int index);

  int fd() const { return fd_.get(); }

 private:
  explicit Socket(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::UniqueFd fd_;
  std::uint32_t next_sequence_ = 1;
};

}  // namespace qo::network::netlink
