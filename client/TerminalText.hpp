// Text from the network (names, TXT values, the API's error texts), made safe to print on the
// terminal of the person who runs orvane: nobody on the network may move the cursor, rewrite
// the screen, set the window title or reverse the order of what is shown.
//
// Shown escaped: the C0 controls and DEL as \xHH, bytes that are not part of well-formed UTF-8
// (a lone 0x9B is the one-byte form of CSI) as \xHH, the C1 controls U+0080..U+009F and the
// bidirectional embeddings, overrides and isolates U+202A..U+202E and U+2066..U+2069 as \uHHHH,
// and the backslash itself as \\ (so that an escape cannot be faked).
#pragma once

#include <string>
#include <string_view>

namespace orv::client {

std::string printable(std::string_view text);

// JSON text (as the encoder writes it) with the same characters escaped the JSON way: DEL, the
// C1 controls and the bidirectional controls as \uHHHH, bytes that are not well-formed UTF-8
// as \ufffd. The C0 controls are escaped by the encoder already.
std::string printableJson(std::string_view json);

} // namespace orv::client
