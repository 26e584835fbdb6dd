// SecretBytes: the one owner of secret key material (master key, KEKs, shared keys,
// opened plaintexts).
//  - Move-only, so a key is never copied by accident; clone() makes a deliberate copy.
//  - The bytes are wiped (stores the compiler may not drop) when the buffer is destroyed
//    or assigned over; a moved-from buffer is empty.
//  - operator== compares in constant time for buffers of equal size.
// A SecretBytes is a plain value: one owner at a time, no internal locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace orv {

// Sets `size` bytes at `data` to zero through volatile stores, which the compiler keeps
// although nothing reads the bytes afterwards. Needs no library: destructors call it.
inline void secure_wipe(void* data, std::size_t size) noexcept {
  volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// Whether the `size` bytes at `a` and `b` are equal, in a time that depends on `size`
// only (every byte is read; no early exit).
inline bool constant_time_equal(const void* a, const void* b, std::size_t size) noexcept {
  const volatile std::uint8_t* x = static_cast<const volatile std::uint8_t*>(a);
  const volatile std::uint8_t* y = static_cast<const volatile std::uint8_t*>(b);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < size; ++i) diff = static_cast<std::uint8_t>(diff | (x[i] ^ y[i]));
  return diff == 0;
}

class SecretBytes {
 public:
  SecretBytes() noexcept = default;

  // `size` zero bytes.
  explicit SecretBytes(std::size_t size)
      : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

  // A copy of `bytes`.
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
    if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
  }

  ~SecretBytes() { wipe(); }

  SecretBytes(SecretBytes&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
  std::span<const std::uint8_t> view() const noexcept { return {data_.get(), size_}; }
  // Lets a SecretBytes be passed wherever a read-only byte view is taken.
  operator std::span<const std::uint8_t>() const noexcept { return view(); }

  // The bytes as text (for opened plaintexts that are JSON); valid while *this lives.
  std::string_view as_text() const noexcept {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return a.size_ == b.size_ &&
           (a.size_ == 0 || constant_time_equal(a.data_.get(), b.data_.get(), a.size_));
  }

 private:
  void wipe() noexcept {
    if (data_) secure_wipe(data_.get(), size_);
    data_.reset();
    size_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace orv
