#include "agentlib/core/SignatureCheck.h"

#include "agentlib/core/StaticFiles.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kMinKeyBits = 2048;
constexpr std::size_t kBlockSize = 1 << 20;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    ERR_clear_error();
    return false;
}

// SubjectPublicKeyInfo ("PUBLIC KEY") and PKCS #1 ("RSA PUBLIC KEY") PEMs both
// decode here.
PkeyPtr decodePublicKey(const std::string& pem) {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!decoder) return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t left = pem.size();
    if (!OSSL_DECODER_from_data(decoder.get(), &bytes, &left)) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return PkeyPtr(key);
}

// A verifier ready for the data, or null with the reason set.
class Verifier {
public:
    Verifier(const std::string& pem, const std::string& signature, std::string* why) : m_signature(signature) {
        PkeyPtr key = decodePublicKey(pem);
        if (!key) {
            fail(why, "public key does not parse as an RSA PEM");
            return;
        }
        if (EVP_PKEY_get_bits(key.get()) < kMinKeyBits) {
            fail(why, "public key shorter than " + std::to_string(kMinKeyBits) + " bits");
            return;
        }
        const int size = EVP_PKEY_get_size(key.get());
        if (signature.size() != static_cast<std::size_t>(size)) {
            fail(why, "signature has " + std::to_string(signature.size()) + " bytes, the key needs " +
                          std::to_string(size));
            return;
        }
        m_ctx.reset(EVP_MD_CTX_new());
        if (!m_ctx || EVP_DigestVerifyInit(m_ctx.get(), nullptr, EVP_sha512(), nullptr, key.get()) != 1) {
            m_ctx.reset();
            fail(why, "cannot set up the signature check");
            return;
        }
        m_key = std::move(key);
    }

    bool ready() const { return m_ctx != nullptr; }

    bool update(const void* data, std::size_t size) {
        return EVP_DigestVerifyUpdate(m_ctx.get(), data, size) == 1;
    }

    bool finish(std::string* why) {
        const int result = EVP_DigestVerifyFinal(
            m_ctx.get(), reinterpret_cast<const unsigned char*>(m_signature.data()), m_signature.size());
        if (result == 1) {
            ERR_clear_error();
            return true;
        }
        return fail(why, "signature does not match");
    }

private:
    const std::string& m_signature;
    PkeyPtr m_key;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> m_ctx;
};

}  // namespace

bool verifySignature(const std::string& publicKeyPem, const std::string& data, const std::string& signature,
                     std::string* why) {
    Verifier verifier(publicKeyPem, signature, why);
    if (!verifier.ready()) return false;
    if (!verifier.update(data.data(), data.size())) return fail(why, "digest failed");
    return verifier.finish(why);
}

bool verifySignature(const std::string& publicKeyPem, std::istream& data, const std::string& signature,
                     std::string* why) {
    Verifier verifier(publicKeyPem, signature, why);
    if (!verifier.ready()) return false;
    std::vector<char> block(kBlockSize);
    while (data) {
        data.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = data.gcount();
        if (got > 0 && !verifier.update(block.data(), static_cast<std::size_t>(got))) {
            return fail(why, "digest failed");
        }
    }
    if (data.bad()) return fail(why, "data could not be read");
    return verifier.finish(why);
}

bool verifyFileSignature(const std::string& publicKeyPem, const std::string& path, const std::string& signature,
                         std::string* why) {
    Verifier verifier(publicKeyPem, signature, why);
    if (!verifier.ready()) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(why, "cannot open " + path + ": " + std::strerror(errno));
    std::vector<char> block(kBlockSize);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ok = fail(why, "cannot read " + path + ": " + std::strerror(errno));
            break;
        }
        if (got == 0) break;
        if (!verifier.update(block.data(), static_cast<std::size_t>(got))) {
            ok = fail(why, "digest failed");
            break;
        }
    }
    ::close(fd);
    return ok && verifier.finish(why);
}

bool readSignatureFile(const std::string& path, std::string& signature, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(why, "cannot open " + path + ": " + std::strerror(errno));
    std::string bytes;
    char block[512];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ok = fail(why, "cannot read " + path + ": " + std::strerror(errno));
            break;
        }
        if (got == 0) break;
        bytes.append(block, static_cast<std::size_t>(got));
        if (bytes.size() > kMaxSignatureBytes) {
            ok = fail(why, "signature file " + path + " is too long");
            break;
        }
    }
    ::close(fd);
    if (ok) signature = std::move(bytes);
    return ok;
}

std::string embeddedPublicKey(const std::string& staticFileName) {
    std::string text;
    try {
        readStaticFile(staticFileName, text);
    } catch (const std::exception&) {
        return {};
    }
    return text;
}
