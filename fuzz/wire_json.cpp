// The strict JSON decoders of the wire model: whatever the bytes, decoding each request and
// answer type either fails cleanly or gives a record whose encoding decodes to an equal one;
// a request body the request reader accepts (its own keys only, none twice) reads the same
// with the plain reader, and its encoding passes the request reader again.
#include "OrvaneShared/APIModels.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class T> void roundTrip(std::string_view text) {
    const auto decoded = orv::APIJSON::decoder().decode<T>(text);
    if (!decoded)
        return;
    const auto encoded = orv::APIJSON::encoder().encode(*decoded);
    if (!encoded)
        return; // e.g. a text that is not valid UTF-8 after decoding: refused, not mangled
    const auto again = orv::APIJSON::decoder().decode<T>(*encoded);
    if (!again)
        std::abort();
    if constexpr (requires(const T& a, const T& b) { a == b; }) {
        if (!(*again == *decoded))
            std::abort();
    }
}

// A request body read by the strict request reader: the lenient reader gives the same record,
// and the record's encoding (only its own keys, each once) is read back by the strict one.
template <class T> void requestRoundTrip(std::string_view text) {
    const auto strict = orv::APIJSON::decoder().decodeRequest<T>(text);
    if (!strict)
        return;
    const auto lenient = orv::APIJSON::decoder().decode<T>(text);
    if (!lenient)
        std::abort();
    const auto encoded = orv::APIJSON::encoder().encode(*strict);
    if (!encoded)
        return;
    const auto again = orv::APIJSON::decoder().decodeRequest<T>(*encoded);
    if (!again)
        std::abort();
    if constexpr (requires(const T& a, const T& b) { a == b; }) {
        if (!(*lenient == *strict) || !(*again == *strict))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<orv::StatusResponse>(text);
    roundTrip<orv::VersionResponse>(text);
    roundTrip<orv::ErrorResponse>(text);
    roundTrip<orv::BatteryInfo>(text);
    roundTrip<orv::KeepAwakeInfo>(text);
    roundTrip<orv::ControlInfoResponse>(text);
    roundTrip<orv::KeepAwakeDurationRequest>(text);
    roundTrip<orv::PowerTimeoutRequest>(text);
    roundTrip<orv::PendingPowerAction>(text);
    roundTrip<orv::PendingPowerResponse>(text);
    roundTrip<orv::PowerCancelRequest>(text);
    roundTrip<orv::PowerCancelResponse>(text);
    requestRoundTrip<orv::KeepAwakeDurationRequest>(text);
    requestRoundTrip<orv::PowerTimeoutRequest>(text);
    requestRoundTrip<orv::PowerCancelRequest>(text);
    if (const auto request = orv::APIJSON::decoder().decode<orv::KeepAwakeDurationRequest>(text)) {
        (void)orv::KeepAwakeDurationRequest::resolvedMode(*request);
    }
    if (const auto request = orv::APIJSON::decoder().decode<orv::PowerTimeoutRequest>(text)) {
        (void)orv::PowerTimeoutRequest::resolvedTimeout(*request);
        (void)orv::PowerTimeoutRequest::resolvedForce(*request);
    }
    return 0;
}
