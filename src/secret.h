// Secrets in memory: device tokens, identity tokens and the header lines
// built from them live in `SecretString`, whose whole buffer is overwritten
// with zero bytes (OPENSSL_cleanse, which the optimiser cannot drop) before
// its memory is released, whether by destruction, assignment or moving.
//
// The buffer never grows in place: operations that change the length make a
// new buffer and wipe the old one, so no stale copy is left on the heap.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace secret {

// Overwrites `size` bytes at `data` with zeros.
void wipe(void* data, std::size_t size);
// Overwrites the characters of `s` (its whole capacity) and empties it.
void wipe(std::string& s);

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text);
    // Takes the text over: `text` is wiped and emptied afterwards.
    static SecretString take(std::string& text);

    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    std::string_view view() const { return {data_.get() ? data_.get() : "", size_}; }
    // NUL-terminated, for C interfaces.
    const char* c_str() const { return data_ ? data_.get() : ""; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Wipes and empties.
    void clear();

    // Byte-for-byte comparison that takes the same time for equal lengths.
    bool operator==(const SecretString& other) const;

private:
    void assign(std::string_view text);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

}  // namespace secret
