/*
 * Finds out whether the daemon named by a pid file is still running, and writes this process's pid
 * and address to files. The check reads the pid file whole, validates and trims its text, then
 * follows the exe link of that pid under the proc root. The two writers share one helper that
 * replaces a file's contents. File errors come back as IoError values that name the path, but a
 * pid file that cannot be found or an exe link that cannot be read counts as no running instance.
 */
#include "src/startup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "sandbox/src/unique_fd.h"

namespace qo {

namespace {

using sandbox::IoError;
using sandbox::IoResult;
using sandbox::UniqueFd;

// The error keeps its errno and names the path it concerns.
std::unexpected<IoError> path_error(std::string_view what, const std::string& path, int code) {
  return std::unexpected(IoError::with_text(
      code, fmt::format("{} {}: {}", what, path, IoError::from_errno(code).text())));
}

IoResult<std::string> read_whole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return path_error("opening", path, errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal that arrives before any data is no failure, so the read is repeated.
      if (errno == EINTR) continue;
      return path_error("reading", path, errno);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

IoResult<> write_whole(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return path_error("opening", path, errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return path_error("writing", path, errno);
    }
    // A write may take fewer bytes than offered; the view shrinks by that count and the loop sends
    // the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Decodes the scalar value starting at `text[at]`, with its length; nothing for bytes that are not
// well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::pair<char32_t, size_t>> decode_scalar(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The first byte is read unchecked, so `at` must lie inside the text.
  unsigned char lead = byte(at);
  if (lead < 0x80) return std::pair{char32_t{lead}, size_t{1}};
  size_t length;
  char32_t value, minimum;
  // The lead byte gives the length and the top bits, and each later byte adds six more. For E2 82
  // AC the value goes 0x2, 0x82, 0x20AC.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Checked before the loop, which would otherwise read past the end of a sequence cut short.
  if (at + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // `minimum` catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return std::pair{value, length};
}

bool is_valid_utf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    auto scalar = decode_scalar(text, at);
    if (!scalar) return false;
    at += scalar->second;
  }
  return true;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
  // Both loops dereference the decoded value unchecked, which is why invalid text must be refused
  // before this call.
  while (!text.empty()) {
    auto [c, length] = *decode_scalar(text, 0);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes to the lead byte. With "a" C2 A0, start goes from 2 to 1,
    // U+00A0 is decoded and two bytes are removed.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [c, length] = *decode_scalar(text, start);
    if (!is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

// The last component of a path, as a path library sees it: "." pieces and trailing slashes do not
// count; ".." has no name.
std::string_view file_name(std::string_view path) {
  while (true) {
    while (path.ends_with('/')) path.remove_suffix(1);
    // For "/opt/x/./" the slash is stripped, the last piece is ".", and the next round sees
    // "/opt/x" and returns "x". A path of slashes alone gives an empty name.
    size_t slash = path.rfind('/');
    std::string_view last = slash == path.npos ? path : path.substr(slash + 1);
    if (last != "." || slash == path.npos) return last == ".." || last == "." ? "" : last;
    path = path.substr(0, slash);
  }
}

}  // namespace

IoResult<bool> check_running_instance(const StartupPaths& paths) {
  struct stat st {};
  if (::stat(paths.pid_file.c_str(), &st) != 0) return false;
  auto text = read_whole(paths.pid_file);
  if (!text) return std::unexpected(text.error());
  // Must come before the trimming below, which accepts valid UTF-8 only.
  if (!is_valid_utf8(*text))
    return std::unexpected(IoError::other(
        fmt::format("reading {}: stream did not contain valid UTF-8", paths.pid_file)));

  std::string exe = fmt::format("{}/{}/exe", paths.proc_root, trim_white_space(*text));
  std::string target(4096, '\0');
  ssize_t length = ::readlink(exe.c_str(), target.data(), target.size());
  if (length < 0) return false;
  // readlink adds no terminator and reports the length, so the buffer is cut to it.
  target.resize(static_cast<size_t>(length));
  // Comparing the program's name keeps a pid that now belongs to another program from counting as
  // the daemon.
  return file_name(target) == DAEMON_EXECUTABLE;
}

IoResult<> write_pid_file(const StartupPaths& paths) {
  std::filesystem::path parent = std::filesystem::path(paths.pid_file).parent_path();
  // A bare file name has no parent, and there is then no directory to make.
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return path_error("creating", parent.string(), error.value());
  }
  return write_whole(paths.pid_file, fmt::format("{}", ::getpid()));
}

IoResult<> write_address_file(std::string_view address, const StartupPaths& paths) {
  return write_whole(paths.address_file, address);
}

}  // namespace qo
