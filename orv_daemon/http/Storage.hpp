// Typed service storage of the application.
//
// A key is a type that names its value type:
//
//     struct ApiAuthConfigStoreKey { using Value = ApiAuthConfigStore; };
//     app.storage().set<ApiAuthConfigStoreKey>(store);          // at start-up
//     auto store = request.application().storage().get<ApiAuthConfigStoreKey>();  // per request
//
// Entries are normally set once before the server starts and only read afterwards; reads and
// writes are nevertheless safe from any thread. `get` returns an empty pointer when nothing
// was stored under the key.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace orv::http {

template <class Key>
concept StorageKey = requires {
    typename Key::Value;
};

class Storage {
public:
    template <StorageKey Key> void set(std::shared_ptr<typename Key::Value> value) {
        std::unique_lock lock(mutex_);
        if (value)
            entries_[std::type_index(typeid(Key))] = std::move(value);
        else
            entries_.erase(std::type_index(typeid(Key)));
    }

    template <StorageKey Key> std::shared_ptr<typename Key::Value> get() const {
        std::shared_lock lock(mutex_);
        const auto it = entries_.find(std::type_index(typeid(Key)));
        if (it == entries_.end())
            return nullptr;
        return std::static_pointer_cast<typename Key::Value>(it->second);
    }

    template <StorageKey Key> bool contains() const {
        std::shared_lock lock(mutex_);
        return entries_.contains(std::type_index(typeid(Key)));
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

} // namespace orv::http
