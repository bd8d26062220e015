#pragma once
// The server side of one TLS connection held in memory: the bytes that come
// from the client's socket go in, and what is owed to the client (handshake
// flights, records) comes out as bytes. A test device in a poll loop then
// decides when each byte leaves, record bytes included, so it can hold a
// client in the middle of a record for as long as it likes.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

class MemoryTlsServer {
public:
    explicit MemoryTlsServer(SSL_CTX* context) : m_ssl(SSL_new(context)) {
        if (!m_ssl) throw std::runtime_error("SSL_new failed");
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        SSL_set_bio(m_ssl, m_in, m_out);
        SSL_set_accept_state(m_ssl);
    }
    ~MemoryTlsServer() { SSL_free(m_ssl); }
    MemoryTlsServer(const MemoryTlsServer&) = delete;
    MemoryTlsServer& operator=(const MemoryTlsServer&) = delete;

    // Bytes from the client; the plaintext they complete is appended to
    // `plain`. False when the client broke the TLS session.
    bool received(const char* data, size_t size, std::string& plain) {
        if (size > 0 && BIO_write(m_in, data, static_cast<int>(size)) != static_cast<int>(size)) return false;
        char block[4096];
        for (;;) {
            const int n = SSL_read(m_ssl, block, sizeof block);
            if (n > 0) {
                plain.append(block, static_cast<size_t>(n));
                continue;
            }
            const int error = SSL_get_error(m_ssl, n);
            ERR_clear_error();
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
    }

    // Encrypts `plain` for the client (one record up to 16 KiB), behind what
    // is owed already.
    void write(const std::string& plain) {
        if (!plain.empty() && SSL_write(m_ssl, plain.data(), static_cast<int>(plain.size())) <= 0) {
            ERR_clear_error();
            throw std::runtime_error("SSL_write failed");
        }
    }

    // The TLS close (close_notify), behind what is owed already.
    void close() {
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }

    // What is owed to the client, taken out.
    std::string takeOutgoing() {
        std::string bytes;
        char block[4096];
        for (int n; (n = BIO_read(m_out, block, sizeof block)) > 0;) bytes.append(block, static_cast<size_t>(n));
        return bytes;
    }

private:
    SSL* m_ssl;
    BIO* m_in;   // owned by m_ssl
    BIO* m_out;  // owned by m_ssl
};
