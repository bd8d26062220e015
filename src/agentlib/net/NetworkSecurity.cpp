#include "agentlib/core/ProcessExit.h"
#include "agentlib/net/NetworkSecurity.h"

#include <Poco/Net/NetSSL.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <libssh2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StaticFiles.h"

const char* const kClientCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:!aNULL:!eNULL:@STRENGTH";

namespace {

// Held for the whole process and never released: the TLS library's own
// exit-time clean-up may run before static destructors would.
Poco::Net::Context::Ptr* g_verifying = nullptr;
Poco::Net::Context::Ptr* g_noVerify = nullptr;

Poco::Net::Context::Ptr makeClientContext(Poco::Net::Context::VerificationMode mode) {
    Poco::Net::Context::Params params;
    params.verificationMode = mode;
    params.verificationDepth = 9;
    params.loadDefaultCAs = true;
    params.cipherList = kClientCipherList;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // OpenSSL 3 reports a close without close_notify as an error; peers do
    // that all the time, and it must read as an ordinary close.
    SSL_CTX_set_options(context->sslContext(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return context;
}

// The peer's name, checked by OpenSSL itself during the chain's
// verification: the name the connection asked for (its server name
// indication) or else the peer's address. Poco's own check after the
// handshake lets loopback names pass whatever the certificate says.
std::string peerAddressText(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
    }
    return text;
}

int verifyChainAndPeerName(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) {
        const char* requested = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::string name = requested != nullptr ? requested : peerAddressText(SSL_get_fd(ssl));
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
        // An address literal must be among the certificate's IP entries, a
        // host name among its DNS names; with neither the chain cannot pass.
        if (name.empty() || (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1 &&
                             X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
            return 0;
        }
        ERR_clear_error();  // a failed address parse of a host name
    }
    return X509_verify_cert(store);
}

// Adds every certificate and CRL of the built-in bundle to the context's store.
void addCaBundle(Poco::Net::Context& context) {
    std::string bundle;
    try {
        if (!readStaticFile("ca_bundle", bundle)) exitProcess("could not read ca cert bundle");
    } catch (const std::exception&) {
        exitProcess("could not read ca cert bundle");
    }
    BIO* reader = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
    if (!reader) exitProcess("failed to get cert store");
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(reader, nullptr, nullptr, nullptr);
    BIO_free(reader);
    if (!items) exitProcess("could not parse ca cert bundle");
    X509_STORE* store = SSL_CTX_get_cert_store(context.sslContext());
    if (!store) {
        sk_X509_INFO_pop_free(items, X509_INFO_free);
        exitProcess("failed to get cert store");
    }
    for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items, i);
        // A certificate already present (from the default paths) is refused; harmless.
        if (item->x509) X509_STORE_add_cert(store, item->x509);
        if (item->crl) X509_STORE_add_crl(store, item->crl);
    }
    ERR_clear_error();
    sk_X509_INFO_pop_free(items, X509_INFO_free);
}

// OpenSSL would otherwise free its locks and tables in an exit handler of
// its own while threads that left their dispatcher on their own (or any
// thread still running at exit) take them as they end; nothing orders the
// two. It stays set up until the process is gone instead. This must be the
// first OpenSSL call of the process: the first one decides, so it runs while
// the program loads, before any code could make another.
[[maybe_unused]] const bool g_openSslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

void initOnce() {
    Poco::Net::initializeSSL();
    // Each dispatcher thread frees OpenSSL's per-thread state (random
    // generators, error queue) as it ends.
    Dispatcher::setThreadEndHook(&OPENSSL_thread_stop);
    Poco::Net::Context::Ptr verifying = makeClientContext(Poco::Net::Context::VERIFY_RELAXED);
    addCaBundle(*verifying);
    SSL_CTX_set_cert_verify_callback(verifying->sslContext(), &verifyChainAndPeerName, nullptr);
    Poco::Net::SSLManager::instance().initializeClient(
        nullptr, new Poco::Net::RejectCertificateHandler(false), verifying);
    g_verifying = new Poco::Net::Context::Ptr(verifying);
    g_noVerify = new Poco::Net::Context::Ptr(makeClientContext(Poco::Net::Context::VERIFY_NONE));
    int result = libssh2_init(0);
    if (result != 0) {
        if (logLevel() >= 3) log(3, "libssh2 initialization failed (" + std::to_string(result) + ")");
        std::abort();
    }
}

}  // namespace

void initNetworkSecurity() {
    static std::once_flag once;
    std::call_once(once, initOnce);
}

Poco::Net::Context::Ptr clientContextVerifying() {
    SYSTEM_ASSERT(g_verifying);
    return *g_verifying;
}

Poco::Net::Context::Ptr clientContextNoVerify() {
    SYSTEM_ASSERT(g_noVerify);
    return *g_noVerify;
}
