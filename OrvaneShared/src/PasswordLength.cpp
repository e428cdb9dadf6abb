#include "PasswordLength.hpp"

#include <utf8proc.h>

namespace orv::detail {

std::size_t graphemeClusterCount(std::string_view text) {
    std::size_t count = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t offset = 0;
    while (offset < text.size()) {
        utf8proc_int32_t codepoint = 0;
        const auto remaining = static_cast<utf8proc_ssize_t>(text.size() - offset);
        utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, remaining, &codepoint);
        if (length <= 0) {
            // One invalid byte becomes one replacement character, which stands alone.
            codepoint = 0xFFFD;
            length = 1;
        }
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            ++count;
        }
        previous = codepoint;
        offset += static_cast<std::size_t>(length);
    }
    return count;
}

} // namespace orv::detail
