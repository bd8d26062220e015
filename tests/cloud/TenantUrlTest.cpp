#include "agentlib/cloud/TenantUrl.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "agent/v1/agent.pb.h"
#include "agent/v1/internal.pb.h"

namespace {

struct PrefixCase {
    char const* url;
    char const* prefix;
    char const* expected;
};

TEST(TenantUrlTest, ReplaceTenantPrefixExtractsOrReplacesTheFirstHostLabel) {
    PrefixCase const cases[] = {
        {"https://abc.example.com/path/x", "", "abc"},
        {"https://abc.example.com/path/x", "def", "https://def.example.com/path/x"},
        {"http://abc.example.com", "", "abc"},
        {"https:/abc.example.com/p", "", "abc"},
        {"https:/abc.example.com/p", "def", "https:/def.example.com/p"},
        {"https://a-b.example.com/p", "def", "https://a-b.example.com/p"},
        {"https://a-b.example.com/p", "", ""},
        {"ftp://abc.example.com", "def", "ftp://abc.example.com"},
        {"ftp://abc.example.com", "", ""},
        {"https://localhost:8443/", "", ""},
        {"https://abc", "def", "https://abc"},
        {"", "", ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(replaceTenantPrefix(c.url, c.prefix), c.expected) << c.url << " / " << c.prefix;
    }
    EXPECT_EQ(replaceTenantPrefix(nullptr, "x"), "");
}

TEST(TenantUrlTest, TheTenantsOwnLabelGivesTheTenantUrlBack) {
    std::string const url = "https://acme.cloud.example.net/api";
    EXPECT_EQ(replaceTenantPrefix(url.c_str(), replaceTenantPrefix(url.c_str(), "")), url);
}

TEST(TenantUrlTest, TenantUrlForDomainReplacesTheHostLabel) {
    EXPECT_EQ(tenantUrlForDomain("https://abc.example.com:443/x?q=1", ""), "");
    EXPECT_EQ(tenantUrlForDomain("https://abc.example.com:443/x?q=1", "def"), "https://def.example.com/x?q=1");
    EXPECT_EQ(tenantUrlForDomain("https://abc.example.com:8443/x", "def"), "https://def.example.com:8443/x");
    EXPECT_THROW(tenantUrlForDomain("https://localhost/x", "def"), std::out_of_range);
}

TEST(TenantUrlTest, DomainInfoMessagesCarryTheirFields) {
    auto child = makeDomainInfoMessage(DomainInfo::ADD_DOMAIN, "kid", "s3", "acme", "uuid-1");
    EXPECT_EQ(child->id, Message::kInternalId);
    EXPECT_EQ(child->ctx.gate_session().id(), Message::kInternalId);
    DomainInfo const& info = child->protocol.v1().internal().domain_info();
    EXPECT_EQ(info.op(), DomainInfo::ADD_DOMAIN);
    EXPECT_EQ(info.domain(), "kid");
    EXPECT_EQ(info.secret(), "s3");
    EXPECT_EQ(info.parent(), "acme");
    EXPECT_EQ(info.parent_uuid(), "uuid-1");

    auto root = makeRootDomainInfoMessage(DomainInfo::REMOVE_DOMAIN, "acme", "s");
    DomainInfo const& rootInfo = root->protocol.v1().internal().domain_info();
    EXPECT_EQ(rootInfo.op(), DomainInfo::REMOVE_DOMAIN);
    EXPECT_FALSE(rootInfo.has_parent());
    EXPECT_FALSE(rootInfo.has_parent_uuid());

    EXPECT_THROW(makeRootDomainInfoMessage(0, "acme", "s"), std::invalid_argument);
    EXPECT_THROW(makeRootDomainInfoMessage(4, "acme", "s"), std::invalid_argument);
}

} // namespace
