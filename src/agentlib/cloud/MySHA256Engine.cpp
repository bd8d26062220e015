#include "agentlib/cloud/MySHA256Engine.h"

#include <openssl/evp.h>

#include "agentlib/core/Assert.h"

namespace {

// The source name the assertion reports when an OpenSSL call fails.
constexpr const char* kSource = "Authentication";

} // namespace

MySHA256Engine::MySHA256Engine() : context(EVP_MD_CTX_new()) {
    if (context == nullptr) {
        systemAssert("SHA256_Init(&context)", kSource, 192);
    }
    reset();
}

MySHA256Engine::~MySHA256Engine() {
    EVP_MD_CTX_free(context);
}

std::size_t MySHA256Engine::digestLength() const {
    return DIGEST_SIZE;
}

void MySHA256Engine::reset() {
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        systemAssert("SHA256_Init(&context)", kSource, 192);
    }
    digestBuff.resize(DIGEST_SIZE);
}

const Poco::DigestEngine::Digest& MySHA256Engine::digest() {
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digestBuff.data(), &length) != 1 || length != DIGEST_SIZE) {
        systemAssert("SHA256_Final(digestBuff.data(), &context)", kSource, 183);
    }
    return digestBuff;
}

void MySHA256Engine::updateImpl(const void* data, std::size_t length) {
    if (EVP_DigestUpdate(context, data, length) != 1) {
        systemAssert("SHA256_Update(&context, data, length)", kSource, 197);
    }
}
