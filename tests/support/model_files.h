// Model files for tests: reproducible bytes, their SHA-256, bzip2-compressed
// tar archives made with the system's tar, and a preview model folder for the
// fake sherpa-onnx server.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "support/temp_home.h"

namespace testsupport {

// `n` bytes that look random and are the same for the same seed.
inline std::string pseudo_random_bytes(std::size_t n, unsigned seed = 7) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

inline std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

// The bytes of a .tar.bz2 holding the folder `top` with `files` (name
// relative to `top` → content); empty when tar failed.
inline std::string tar_bz2(const std::string& top, const std::map<std::string, std::string>& files) {
    TempDir work;
    const std::filesystem::path src = work.path() / "src";
    std::filesystem::create_directories(src / top);
    for (const auto& [name, text] : files) write_file(src / top / name, text);
    const std::filesystem::path out = work.path() / "a.tar.bz2";
    const std::string cmd = fmt::format("/usr/bin/tar -cjf '{}' -C '{}' '{}'", out.string(), src.string(), top);
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(out);
}

// The preview model's folder in `models`, as the fake sherpa-onnx server takes
// it: placeholder model files, and `fake-switches` naming the words it hears.
// The folder.
inline std::filesystem::path write_fake_preview_model(const std::filesystem::path& models, const std::string& heard) {
    const std::filesystem::path dir = models / "sherpa-onnx-moonshine-base-en-int8";
    for (const char* f : {"preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx", "cached_decode.int8.onnx",
                          "tokens.txt"})
        write_file(dir / f, "model");
    write_file(dir / "fake-switches", "text=" + heard + "\n");
    return dir;
}

}  // namespace testsupport
