#pragma once

#include "platform/FileDescriptor.hpp"

#include <optional>
#include <string_view>

namespace orv::helper {

// The descriptor through which whoever started the helper learns that `keepawake start`
// holds its inhibitors: ORV_READY_FD names it (inherited, the write end of a pipe or a
// socket), the helper writes one byte once it holds and closes it. Closed without the byte
// (the helper failed or ended) it means the helper could not hold them. Without the variable
// nothing is written anywhere: run by hand the helper needs no pipe.
class ReadinessPipe {
public:
    // No descriptor: ready() does nothing.
    ReadinessPipe() = default;
    explicit ReadinessPipe(FileDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

    // Takes the descriptor ORV_READY_FD names when the value is usable (see parse) and the
    // descriptor is open for writing on a pipe or a socket; anything else is ignored. The
    // variable is removed and the descriptor closed on exec either way, so programs the helper
    // starts never hold it open.
    static ReadinessPipe fromEnvironment();

    // A descriptor number as the variable carries it: decimal digits only, 3 or more (never
    // one of the standard streams), fitting an int.
    static std::optional<int> parse(std::string_view text);

    // Writes the byte and closes the descriptor; later calls do nothing. A reader that went
    // away does not end the helper (no SIGPIPE).
    void ready();

    // Closes the descriptor without the byte: the helper could not hold.
    void abandon() { descriptor_.reset(); }

    bool holdsDescriptor() const { return static_cast<bool>(descriptor_); }

private:
    FileDescriptor descriptor_;
};

} // namespace orv::helper
