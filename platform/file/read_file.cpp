/*
 * Reads a file to its end through POSIX calls into one string, turning a failed open or read into
 * an Error that keeps the system's code.
 */
#include "platform/file/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace platform {
namespace {

Error file_error(const char* op, const std::string& path, int err) {
  error_code ec(err, boost::system::system_category());
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(ec, std::string(op) + " " + path + ": " + text);
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file_error("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return file_error("read", path, err);
    }
    // Zero bytes means end of file, so an empty file gives an empty string, not an error.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace platform
