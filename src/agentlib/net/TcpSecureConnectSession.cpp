#include "agentlib/net/TcpSecureConnectSession.h"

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
    if (m_noCertValidation) {
        if (logLevel() >= 7) log(7, "TLS session " + std::to_string(this->m_id) + " without certificate validation");
        return std::make_shared<S>(clientContextNoVerify());
    }
    return std::make_shared<S>(clientContextVerifying());
}

template class TcpSecureConnectSession<Poco::Net::SecureStreamSocket>;
