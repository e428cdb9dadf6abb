#include "platform/Messages.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace orv::helper {

namespace {

void writeLine(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // Nowhere else to report it.
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace

void writeMessage(std::string_view text) {
    writeLine(STDERR_FILENO, text);
}

void writeOutput(std::string_view text) {
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    writeLine(STDOUT_FILENO, text);
}

std::string errnoText(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, possibly not in the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

} // namespace orv::helper
