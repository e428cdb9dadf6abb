// Rules the server applies to what a client sends beyond Beast's parser, shared with the fuzz
// harness of the request path.
#pragma once

#include "http/Request.hpp"
#include "http/ServerConfiguration.hpp"

#include <cstddef>
#include <optional>

namespace orv::http {

// The bytes a connection may hold received and not yet parsed: the header limit plus 4 KiB.
// A chunk-size line, chunk extension or trailer must fit in it.
std::size_t readBufferLimit(const ServerConfiguration& configuration);

// What RFC 9112 asks of a request's framing that Beast's parser lets through: an HTTP/1.1
// request names exactly one Host; a Transfer-Encoding ends in "chunked" (else the body's end
// is unknown and what follows would be read as the next request), is not combined with
// Content-Length and not sent in HTTP/1.0 (400), and applies no coding we cannot undo (501).
// The status to refuse the request with (and close), if any.
std::optional<Status> framingError(const RawRequest::header_type& header);

} // namespace orv::http
