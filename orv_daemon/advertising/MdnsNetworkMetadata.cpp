#include "advertising/MdnsNetworkMetadata.hpp"

#include <OrvaneShared/Constants.hpp>

#include <algorithm>
#include <net/if.h>
#include <string_view>
#include <sys/socket.h>

namespace orv::MdnsNetworkMetadata {

namespace {

constexpr std::string_view fallbackComputerName = "Mac";
constexpr std::string_view zeroHardwareAddress = "00:00:00:00:00:00";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string lowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t codePoint = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
            codePoint = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            codePoint = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            codePoint = byte & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (codePoint < smallest || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace

std::string computerName(Sources& sources) {
    if (auto configured = sources.configuredComputerName(); configured && !configured->empty()) {
        return *configured;
    }
    if (auto host = sources.hostName()) {
        if (auto name = trimmed(*host); !name.empty()) {
            return name;
        }
    }
    return std::string(fallbackComputerName);
}

std::set<std::string> activeIPv4InterfaceNames(Sources& sources) {
    std::set<std::string> names;
    const auto addresses = sources.interfaceAddresses();
    if (!addresses) {
        return names;
    }
    for (const auto& address : *addresses) {
        const bool upAndNotLoopback = (address.flags & (IFF_UP | IFF_LOOPBACK)) == IFF_UP;
        if (upAndNotLoopback && address.family == AF_INET && isValidUtf8(address.name)) {
            names.insert(address.name);
        }
    }
    return names;
}

std::optional<std::string> primaryInterfaceName(Sources& sources) {
    return sources.primaryInterfaceName();
}

std::vector<InterfaceEntry> interfaceEntries(Sources& sources) {
    std::vector<InterfaceEntry> entries;
    const auto active = activeIPv4InterfaceNames(sources);
    if (active.empty()) {
        return entries;
    }
    const auto interfaces = sources.systemInterfaces();
    if (!interfaces) {
        return entries;
    }
    for (const auto& interface : *interfaces) {
        if (!interface.bsdName || !active.contains(*interface.bsdName) ||
            !interface.hardwareAddress) {
            continue;
        }
        auto mac = lowercased(trimmed(*interface.hardwareAddress));
        if (mac.empty() || mac == zeroHardwareAddress) {
            continue;
        }
        entries.push_back({*interface.bsdName, std::move(mac), interface.ethernet});
    }

    // Read after the list is built. Names compare by their bytes, which for UTF-8 is the order
    // of the code points: en0 < en1 < en10 < en2.
    const auto primary = primaryInterfaceName(sources);
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const InterfaceEntry& a, const InterfaceEntry& b) {
                         if (primary) {
                             if (a.bsdName == *primary) {
                                 return b.bsdName != *primary;
                             }
                             if (b.bsdName == *primary) {
                                 return false;
                             }
                         }
                         return a.bsdName < b.bsdName;
                     });
    return entries;
}

std::size_t encodedSize(const TxtRecord& record) {
    std::size_t size = 0;
    for (const auto& [key, value] : record) {
        size += 1 + key.size() + 1 + value.size();
    }
    return size;
}

TxtRecord txtRecord(Sources& sources, const TxtRecord& extraKeys) {
    TxtRecord record{
        {"version", std::string(AppConstants::version)},
        {"hostname", computerName(sources)},
    };
    record.insert(extraKeys.begin(), extraKeys.end());
    std::size_t size = encodedSize(record);
    const auto entries = interfaceEntries(sources);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto index = std::to_string(i);
        const TxtRecord entry{
            {"mac" + index, entries[i].mac},
            {"wired" + index, std::string(1, entries[i].wired ? '1' : '0')},
            {"nic" + index, entries[i].bsdName},
        };
        const std::size_t entrySize = encodedSize(entry);
        if (size + entrySize >= maxTxtRecordBytes) {
            break; // this one and the ones after it would not fit
        }
        record.insert(entry.begin(), entry.end());
        size += entrySize;
    }
    return record;
}

TxtRecord txtRecord() {
    return txtRecord(*makeSystemSources());
}

TxtRecord txtRecord(const TxtRecord& extraKeys) {
    return txtRecord(*makeSystemSources(), extraKeys);
}

std::string computerName() {
    return computerName(*makeSystemSources());
}

std::set<std::string> activeIPv4InterfaceNames() {
    return activeIPv4InterfaceNames(*makeSystemSources());
}

std::optional<std::string> primaryInterfaceName() {
    return primaryInterfaceName(*makeSystemSources());
}

std::vector<InterfaceEntry> interfaceEntries() {
    return interfaceEntries(*makeSystemSources());
}

} // namespace orv::MdnsNetworkMetadata
