#pragma once
// SHA-256 as a Poco digest engine, so that Poco::HMACEngine can key it.
// OpenSSL does the hashing; a failing OpenSSL call ends the process, because
// a wrong digest would silently break every login of the collector.

#include <cstddef>

#include <Poco/DigestEngine.h>

struct evp_md_ctx_st;

class MySHA256Engine : public Poco::DigestEngine {
public:
    // Sizes Poco::HMACEngine reads from its engine.
    enum { BLOCK_SIZE = 64, DIGEST_SIZE = 32 };

    MySHA256Engine();
    ~MySHA256Engine() override;
    MySHA256Engine(const MySHA256Engine&) = delete;
    MySHA256Engine& operator=(const MySHA256Engine&) = delete;

    std::size_t digestLength() const override;
    void reset() override;
    // Finishes the hash into the digest buffer; the caller resets before reuse.
    const Digest& digest() override;

protected:
    void updateImpl(const void* data, std::size_t length) override;

private:
    evp_md_ctx_st* context;
    Digest digestBuff;
};
