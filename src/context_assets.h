// The embedded web pages as the build writes them: a constant table of
// Brotli-compressed files, a perfect-hash index over their paths and the
// script hashes of the content security policy.
//
// The definitions come from a source file that tools/embed_assets.cpp
// generates from the built front end; this header is shared by that tool and
// the program so both sides agree on the layout and on the hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace context::assets {

// Placeholders the server replaces in a page with a fresh nonce on every
// response. The build writes the style one into the nonce attribute of each
// inline style element; no page carries the script one.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KELVOR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KELVOR_STYLE_NONCE__";

struct Entry {
    std::string_view path;     // with its leading "/", e.g. "/index.html"
    const unsigned char* data;  // Brotli stream
    std::size_t compressed_size;
    std::size_t size;  // bytes after decompression
};

// FNV-1a over the path, started from a seed the build chose so that no two
// paths of the table share a slot.
constexpr std::uint64_t path_hash(std::uint64_t seed, std::string_view path) {
    std::uint64_t h = 14695981039346656037ull ^ (seed * 0x9E3779B97F4A7C15ull);
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h ^ (h >> 29);
}

// Every entry, ordered by path.
std::span<const Entry> entries();
// The entry for `path` (with its leading "/"), or nullptr: one hash, one
// slot, one comparison.
const Entry* find(std::string_view path);
// "'sha256-<base64>'" of each script of the table, in path order.
std::span<const std::string_view> script_hashes();

}  // namespace context::assets
