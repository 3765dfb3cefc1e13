/*
 * Keeps secret bytes in an exactly sized heap buffer and overwrites them before release. Copies go
 * through `assign`, moves hand the pointer over, and both `assign` and move assignment call
 * `clear` first, so the old contents are wiped in one place.
 */
#include "secret.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace secret {

void wipe(void* data, std::size_t size) {
    if (data && size > 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& s) {
    // The whole capacity: earlier, longer contents may still sit past size().
    s.resize(s.capacity());
    // The resize stayed within the capacity, so this is still the original allocation.
    wipe(s.data(), s.size());
    s.clear();
}

SecretString::SecretString(std::string_view text) { assign(text); }

SecretString SecretString::take(std::string& text) {
    SecretString s(text);
    wipe(text);
    return s;
}

SecretString::SecretString(const SecretString& other) { assign(other.view()); }

// The source ends with a null pointer and size 0, so its destructor has nothing to wipe.
SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        // Copying first keeps the old value intact if the allocation throws.
        SecretString copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::clear() {
    // The extra byte is the terminator; `size_` must still hold the old length here.
    if (data_) wipe(data_.get(), size_ + 1);
    data_.reset();
    size_ = 0;
}

void SecretString::assign(std::string_view text) {
    clear();
    if (text.empty()) return;
    data_ = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(data_.get(), text.data(), text.size());
    data_[text.size()] = '\0';
    size_ = text.size();
}

bool SecretString::operator==(const SecretString& other) const {
    if (size_ != other.size_) return false;
    // Two empty values may both have null buffers, so they never reach the comparison.
    if (size_ == 0) return true;
    return CRYPTO_memcmp(data_.get(), other.data_.get(), size_) == 0;
}

}  // namespace secret
