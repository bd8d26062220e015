#include "agentlib/net/TcpSecureConnectSession.h"

#include <Poco/Net/SecureStreamSocketImpl.h>

#include "agentlib/core/Log.h"
#include "agentlib/net/NetworkSecurity.h"

template <class S>
Props TcpSecureConnectSession<S>::props(ActorRef handler, int id, bool noCertValidation) {
    return Props([handler, id, noCertValidation]() -> Actor* {
        return new TcpSecureConnectSession<S>(handler, id, noCertValidation);
    });
}

template <class S>
std::shared_ptr<S> TcpSecureConnectSession<S>::createSocket() {
    Poco::Net::Context::Ptr context = clientContextVerifying();
    if (m_noCertValidation) {
        if (logLevel() >= 7) log(7, "TLS session " + std::to_string(this->m_id) + " without certificate validation");
        context = clientContextNoVerify();
    }
    // Built over a transport of our own, which the TLS layer shares.
    m_transport = new Poco::Net::StreamSocketImpl;
    Poco::Net::StreamSocket secure(new Poco::Net::SecureStreamSocketImpl(m_transport.get(), context));
    return std::make_shared<S>(secure);
}

template <class S>
void TcpSecureConnectSession<S>::prepareTlsShutdown() {
    // A blocking transport would make the TLS shutdown close both
    // directions; the descriptor is non-blocking already.
    if (m_transport) m_transport->setBlocking(false);
}

template class TcpSecureConnectSession<Poco::Net::SecureStreamSocket>;
