#include "advertising/linux/AvahiHostName.hpp"

#include <mutex>

namespace orv {

namespace {

std::mutex nameLock;
std::optional<std::string> currentName; // guarded by nameLock

} // namespace

std::optional<std::string> currentAvahiHostName() {
    std::lock_guard guard(nameLock);
    return currentName;
}

void setCurrentAvahiHostName(std::optional<std::string> name) {
    std::lock_guard guard(nameLock);
    currentName = std::move(name);
}

} // namespace orv
