/*
 * Computes MD5 and SHA-1 through Windows CNG. One algorithm provider per algorithm is opened on
 * first use and kept for the run, while each Digest creates its own hash object in memory it owns.
 * add feeds data in pieces small enough for CNG's 32-bit lengths, and finish writes the digest to
 * the caller's buffer. If any setup step fails, the state is dropped, so ok() is false and add and
 * finish return false.
 */
#include "kestrin/engine/digest.h"

#include <algorithm>
#include <vector>

#include <windows.h>
#include <bcrypt.h>

namespace kestrin {
namespace {

// One provider per algorithm for the whole run: opening one is the slow part,
// and a provider may be shared by threads.
BCRYPT_ALG_HANDLE providerFor(DigestAlgorithm algorithm)
{
    static const auto open = [](const wchar_t* name) {
        BCRYPT_ALG_HANDLE handle = nullptr;
        // Gives null when the provider cannot be opened; the constructor then drops the state.
        return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, name, nullptr, 0)) ? handle : nullptr;
    };
    // Static locals are set up once, even when threads race to the first call, and a failed open
    // is not retried.
    static const BCRYPT_ALG_HANDLE md5 = open(BCRYPT_MD5_ALGORITHM);
    static const BCRYPT_ALG_HANDLE sha1 = open(BCRYPT_SHA1_ALGORITHM);
    return algorithm == DigestAlgorithm::Md5 ? md5 : sha1;
}

} // namespace

struct Digest::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> object; // the hash's working memory, ours to own
    std::size_t size = 0;
    // The destructor body runs before the members are destroyed, so the hash is destroyed while
    // the working memory it uses still exists.
    ~State()
    {
        if (hash) ::BCryptDestroyHash(hash);
    }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>())
{
    state_->size = digestSize(algorithm);
    BCRYPT_ALG_HANDLE provider = providerFor(algorithm);
    DWORD objectLength = 0;
    ULONG got = 0;
    // CNG reports how many bytes of working memory a hash object needs; that memory is allocated
    // here and handed to BCryptCreateHash.
    if (!provider
        || !BCRYPT_SUCCESS(::BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                               sizeof objectLength, &got, 0))) {
        state_.reset();
        return;
    }
    state_->object.resize(objectLength);
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider, &state_->hash, state_->object.data(), objectLength, nullptr, 0, 0)))
        state_.reset();
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

bool Digest::add(const std::uint8_t* data, std::size_t length)
{
    if (!state_) return false;
    // CNG takes a 32-bit length.
    for (std::size_t done = 0; done < length;) {
        // Pieces of at most 1 GiB each: 3 GiB of input is hashed in three calls.
        const auto n = static_cast<ULONG>(std::min<std::size_t>(length - done, 1u << 30));
        if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash, const_cast<PUCHAR>(data + done), n, 0))) return false;
        done += n;
    }
    return true;
}

bool Digest::finish(std::uint8_t* out)
{
    // state_->size is 16 for MD5 and 20 for SHA-1, as set by digestSize in the constructor.
    return state_ && BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, out, ULONG(state_->size), 0));
}

} // namespace kestrin
