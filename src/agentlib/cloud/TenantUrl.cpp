#include "agentlib/cloud/TenantUrl.h"

#include <stdexcept>

#include <Poco/URI.h>

#include "agent/v1/agent.pb.h"
#include "agent/v1/internal.pb.h"

namespace {

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Where the host's first label starts and ends ("." excluded), or npos when
// the URL is not http(s)://label.… with a label of letters and digits only.
std::pair<std::size_t, std::size_t> firstHostLabel(std::string const& url) {
    constexpr auto none = std::make_pair(std::string::npos, std::string::npos);
    std::size_t pos;
    if (url.rfind("https:", 0) == 0) {
        pos = 6;
    } else if (url.rfind("http:", 0) == 0) {
        pos = 5;
    } else {
        return none;
    }
    if (pos >= url.size() || url[pos] != '/') return none;
    ++pos;
    if (pos < url.size() && url[pos] == '/') ++pos;
    std::size_t const start = pos;
    while (pos < url.size() && isAsciiAlnum(url[pos])) ++pos;
    if (pos >= url.size() || url[pos] != '.') return none;
    return {start, pos};
}

} // namespace

std::string replaceTenantPrefix(char const* url, std::string const& prefix) {
    std::string const text = url ? url : "";
    auto const [start, end] = firstHostLabel(text);
    if (start == std::string::npos) return prefix.empty() ? std::string() : text;
    if (prefix.empty()) return text.substr(start, end - start);
    return text.substr(0, start) + prefix + text.substr(end);
}

std::string tenantUrlForDomain(std::string const& baseUrl, std::string const& domain) {
    if (domain.empty()) return {};
    Poco::URI uri(baseUrl);
    std::string const host = uri.getHost();
    std::size_t const dot = host.find('.');
    if (dot == std::string::npos) throw std::out_of_range("tenant URL host has no domain part: " + baseUrl);
    uri.setHost(domain + host.substr(dot));
    return uri.toString();
}

std::shared_ptr<Message> makeDomainInfoMessage(int op, std::string const& domain, std::string const& secret,
                                               std::string const& parent, std::string const& parentUuid) {
    auto message = makeRootDomainInfoMessage(op, domain, secret);
    DomainInfo* info = message->protocol.mutable_v1()->mutable_internal()->mutable_domain_info();
    info->set_parent(parent);
    info->set_parent_uuid(parentUuid);
    return message;
}

std::shared_ptr<Message> makeRootDomainInfoMessage(int op, std::string const& domain, std::string const& secret) {
    if (!DomainInfo::Op_IsValid(op)) throw std::invalid_argument("domain message op out of range: " + std::to_string(op));
    auto message = newMessage(Message::kInternalId);
    DomainInfo* info = message->protocol.mutable_v1()->mutable_internal()->mutable_domain_info();
    info->set_op(static_cast<DomainInfo::Op>(op));
    info->set_domain(domain);
    info->set_secret(secret);
    return message;
}
