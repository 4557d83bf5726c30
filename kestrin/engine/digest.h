#pragma once
// MD5 and SHA-1 of a byte stream, fed in pieces. The hash seam: OpenSSL's
// libcrypto (EVP) on POSIX, Windows' own CNG (bcrypt) on Windows; CMake
// compiles one of the two.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrin {

enum class DigestAlgorithm { Md5, Sha1 };

inline constexpr std::size_t digestSize(DigestAlgorithm algorithm)
{
    return algorithm == DigestAlgorithm::Md5 ? 16 : 20;
}

class Digest {
public:
    explicit Digest(DigestAlgorithm algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // False when the library could not start this hash; add and finish fail then.
    bool ok() const { return state_ != nullptr; }
    bool add(const std::uint8_t* data, std::size_t length);
    // Writes digestSize() bytes to `out`; once, after the last add.
    bool finish(std::uint8_t* out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kestrin
