#pragma once

#include <cstddef>
#include <string_view>

namespace orv::detail {

// Password length as a reader perceives it: extended grapheme clusters, so an emoji with a
// skin-tone modifier, a flag or a letter with a combining mark counts once. A byte that is
// not part of valid UTF-8 counts as one character on its own, as the replacement character
// a text decoder would put in its place.
std::size_t graphemeClusterCount(std::string_view text);

} // namespace orv::detail
