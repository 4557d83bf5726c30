/*
 * Computes MD5 and SHA-1 through OpenSSL's EVP interface. Each Digest owns one context, set up for
 * the chosen algorithm when it is built, fed by add and read out by finish. If the context cannot
 * be created or started, the state is dropped, so ok() is false and add and finish return false.
 */
#include "kestrin/engine/digest.h"

#include <openssl/evp.h>

namespace kestrin {

struct Digest::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>())
{
    state_->context = EVP_MD_CTX_new();
    const EVP_MD* md = algorithm == DigestAlgorithm::Md5 ? EVP_md5() : EVP_sha1();
    // Resetting the state runs State's destructor, which frees a context that was created but
    // could not be started.
    if (!state_->context || EVP_DigestInit_ex(state_->context, md, nullptr) != 1) state_.reset();
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

bool Digest::add(const std::uint8_t* data, std::size_t length)
{
    return state_ && EVP_DigestUpdate(state_->context, data, length) == 1;
}

bool Digest::finish(std::uint8_t* out)
{
    // The written length is not asked for, since digestSize already fixes it at 16 or 20 bytes.
    return state_ && EVP_DigestFinal_ex(state_->context, out, nullptr) == 1;
}

} // namespace kestrin
