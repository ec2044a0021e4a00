// Wiping containers for secret material (seeds, secret scalars, nonces, keys).
//
// The bytes are cleared with sodium_memzero when the holder goes away, so a
// secret never outlives its owner in freed memory. Copies are explicit: a
// Secret can be moved, and `clone()` makes a second wiped copy on purpose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace crypto {

// Clears n bytes at p in a way the compiler may not remove.
void wipe(void* p, std::size_t n) noexcept;

// Initialises libsodium once per process; false when it has no usable random
// source, which nothing that needs one can recover from.
bool sodium_ready() noexcept;

// Holds one trivially copyable value (a byte array, a Scalar) and wipes it.
template <class T>
class Secret {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Secret() noexcept : value_{} {}
    explicit Secret(const T& v) noexcept : value_(v) {}
    Secret(Secret&& other) noexcept : value_(other.value_) { wipe(&other.value_, sizeof(T)); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            value_ = other.value_;
            wipe(&other.value_, sizeof(T));
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(&value_, sizeof(T)); }

    Secret clone() const noexcept { return Secret(value_); }
    T& get() noexcept { return value_; }
    const T& get() const noexcept { return value_; }

private:
    T value_;
};

using SecretBytes32 = Secret<std::array<std::uint8_t, 32>>;

// A growable secret byte buffer (passwords, plaintexts) wiped on release.
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { clear(); }

    // Wipes the current contents, then resizes; never leaves an unwiped
    // copy behind in a reallocated-away block.
    void resize(std::size_t n);
    void clear() noexcept;
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::span<std::uint8_t> span() noexcept { return bytes_; }
    std::span<const std::uint8_t> span() const noexcept { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace crypto
