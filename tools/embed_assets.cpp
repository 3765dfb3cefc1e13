// Build-time tool: turns the built front end (every file below one folder)
// into a C++ source that defines the asset table of src/context_assets.h.
//
//   embed_assets DIST_DIR OUTPUT.cpp
//
// Each file is stored Brotli-compressed under its path relative to DIST_DIR
// with a leading "/". HTML pages first get the style-nonce placeholder in the
// nonce attribute of every <style> element. Scripts (.js) contribute the
// "'sha256-<base64>'" source of their bytes to the policy's hash list. The
// index is a perfect hash: a seed is searched until every path has a slot of
// its own, so a lookup is one hash and one comparison. The output is only
// rewritten when its text changes.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_assets.h"

namespace fs = std::filesystem;

namespace {

struct Asset {
    std::string path;  // "/assets/main-abc.js"
    std::string bytes;
    std::string compressed;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(const std::string& s, size_t at, std::string_view word) {
    if (s.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(s[at + i]) != word[i]) return false;
    return true;
}

// Adds nonce="<placeholder>" to every <style> start tag that has no nonce.
std::string add_style_nonces(const std::string& html) {
    std::string out;
    out.reserve(html.size() + 64);
    size_t i = 0;
    while (i < html.size()) {
        size_t lt = html.find('<', i);
        if (lt == std::string::npos) break;
        size_t after = lt + 6;  // past "<style"
        bool is_style = starts_with_nocase(html, lt, "<style") && after < html.size() &&
                        (html[after] == '>' || html[after] == '/' || std::isspace(static_cast<unsigned char>(html[after])));
        if (!is_style) {
            out.append(html, i, lt + 1 - i);
            i = lt + 1;
            continue;
        }
        size_t gt = html.find('>', after);
        if (gt == std::string::npos) gt = html.size();
        std::string attrs = html.substr(after, gt - after);
        std::transform(attrs.begin(), attrs.end(), attrs.begin(), lower);
        out.append(html, i, after - i);
        if (attrs.find("nonce") == std::string::npos) {
            out += " nonce=\"";
            out += context::assets::kStyleNoncePlaceholder;
            out += '"';
        }
        i = after;
    }
    out.append(html, std::min(i, html.size()), std::string::npos);
    return out;
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
    b64.resize(static_cast<size_t>(n));
    return "'sha256-" + b64 + "'";
}

std::string brotli(const std::string& bytes, bool text) {
    size_t cap = BrotliEncoderMaxCompressedSize(bytes.size());
    if (cap == 0) cap = bytes.size() + 1024;
    std::string out(cap, '\0');
    size_t size = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("Brotli compression failed");
    out.resize(size);
    return out;
}

bool is_text(const std::string& path) {
    for (auto ext : {".html", ".js", ".css", ".json", ".svg", ".txt", ".map"})
        if (ends_with(path, ext)) return true;
    return false;
}

// A table size (power of two, at least four times the entry count) and a seed
// for which every path falls into its own slot.
std::pair<uint64_t, size_t> perfect_hash(const std::vector<Asset>& assets) {
    size_t size = 8;
    while (size < assets.size() * 4) size *= 2;
    for (;;) {
        for (uint64_t seed = 0; seed < 100000; ++seed) {
            std::vector<bool> used(size, false);
            bool ok = true;
            for (const auto& a : assets) {
                size_t slot = context::assets::path_hash(seed, a.path) & (size - 1);
                if (used[slot]) {
                    ok = false;
                    break;
                }
                used[slot] = true;
            }
            if (ok) return {seed, size};
        }
        size *= 2;
    }
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string generate(const std::vector<Asset>& assets, const std::vector<std::string>& hashes) {
    auto [seed, size] = perfect_hash(assets);
    std::vector<uint32_t> slots(size, 0);
    for (size_t i = 0; i < assets.size(); ++i)
        slots[context::assets::path_hash(seed, assets[i].path) & (size - 1)] = static_cast<uint32_t>(i + 1);

    std::ostringstream o;
    o << "// Generated by tools/embed_assets.cpp from the built front end. Do not edit.\n"
         "#include \"context_assets.h\"\n\n"
         "namespace context::assets {\nnamespace {\n\n";
    for (size_t i = 0; i < assets.size(); ++i) {
        o << "// " << assets[i].path << " (" << assets[i].bytes.size() << " bytes)\n";
        o << "constexpr unsigned char kData" << i << "[] = {";
        const std::string& c = assets[i].compressed;
        for (size_t j = 0; j < c.size(); ++j) {
            if (j % 24 == 0) o << "\n";
            o << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ",";
        }
        o << "\n};\n";
    }
    o << "\nconstexpr Entry kEntries[] = {\n";
    for (size_t i = 0; i < assets.size(); ++i)
        o << "    {" << cpp_string(assets[i].path) << ", kData" << i << ", sizeof kData" << i << ", "
          << assets[i].bytes.size() << "},\n";
    o << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : hashes) o << "    " << cpp_string(h) << ",\n";
    if (hashes.empty()) o << "    \"\",\n";
    o << "};\n\n// Perfect hash: slot -> entry index + 1 (0: empty).\n"
      << "constexpr std::uint64_t kSeed = " << seed << "ull;\n"
      << "constexpr std::uint32_t kSlots[" << size << "] = {";
    for (size_t i = 0; i < size; ++i) o << (i % 32 == 0 ? "\n    " : "") << slots[i] << ",";
    o << "\n};\n\n}  // namespace\n\n"
      << "std::span<const Entry> entries() { return kEntries; }\n\n"
      << "std::span<const std::string_view> script_hashes() { return std::span(kScriptHashes, "
      << hashes.size() << "); }\n\n"
      << "const Entry* find(std::string_view path) {\n"
      << "    std::uint32_t slot = kSlots[path_hash(kSeed, path) & " << (size - 1) << "u];\n"
      << "    if (slot == 0) return nullptr;\n"
      << "    const Entry& e = kEntries[slot - 1];\n"
      << "    return e.path == path ? &e : nullptr;\n"
      << "}\n\n}  // namespace context::assets\n";
    return o.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_assets DIST_DIR OUTPUT.cpp\n";
        return 2;
    }
    try {
        fs::path dist = argv[1];
        fs::path output = argv[2];
        if (!fs::is_directory(dist)) throw std::runtime_error("no such folder: " + dist.string());

        std::vector<Asset> assets;
        for (const auto& item : fs::recursive_directory_iterator(dist)) {
            if (!item.is_regular_file()) continue;
            Asset a;
            a.path = "/" + fs::relative(item.path(), dist).generic_string();
            a.bytes = read_file(item.path());
            if (ends_with(a.path, ".html")) a.bytes = add_style_nonces(a.bytes);
            assets.push_back(std::move(a));
        }
        std::sort(assets.begin(), assets.end(), [](const Asset& x, const Asset& y) { return x.path < y.path; });
        bool has_index = std::any_of(assets.begin(), assets.end(), [](const Asset& a) { return a.path == "/index.html"; });
        if (!has_index) throw std::runtime_error(dist.string() + " has no index.html");

        std::vector<std::string> hashes;
        for (auto& a : assets) {
            if (ends_with(a.path, ".js")) hashes.push_back(sha256_source(a.bytes));
            a.compressed = brotli(a.bytes, is_text(a.path));
        }

        std::string text = generate(assets, hashes);
        std::error_code ec;
        if (fs::exists(output, ec) && read_file(output) == text) return 0;
        if (output.has_parent_path()) fs::create_directories(output.parent_path());
        fs::path tmp = output;
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out) throw std::runtime_error("cannot write " + tmp.string());
        }
        fs::rename(tmp, output);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
}
