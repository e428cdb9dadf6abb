// The files of the control page, compiled into the daemon at build time from the files in this
// directory (see cmake/generate_control_page.py and CMakeLists.txt here).
#pragma once

#include <span>
#include <string_view>

namespace orv {

struct PageAsset {
    // Where it is served: "/" for the page, "/ui/<name>.<content hash>.<extension>" for the rest.
    std::string_view path;
    std::string_view contentType;
    std::string_view body;
    // The body gzip-compressed; empty where compression does not make it smaller.
    std::string_view gzipBody;
    // Entity tags (quoted) of the plain and the compressed body.
    std::string_view etag;
    std::string_view gzipEtag;
    // True for the assets under content-hashed names, which never change.
    bool immutable = false;
};

// Every asset, the page first.
std::span<const PageAsset> controlPageAssets();

} // namespace orv
