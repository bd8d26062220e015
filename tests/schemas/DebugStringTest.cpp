#include <gtest/gtest.h>

#include <string>

#include "agent/protocol.pb.h"
#include "agent/v1/agent.pb.h"
#include "agent/v1/internal.pb.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/schemas/Redaction.h"

namespace {

// An EchoRequest whose one-line text is exactly `length` characters:
// `echo: "` + text + `" ` (the printer's trailing blank).
agent::v2::EchoRequest echoOfTextLength(size_t length) {
    agent::v2::EchoRequest echo;
    echo.set_echo(std::string(length - 9, 'x'));
    return echo;
}

} // namespace

TEST(ShortDebugString, KeepsTheTrailingBlankOfTheSingleLinePrinter) {
    AgentMsg message;
    message.mutable_gate()->set_session_closed(5);
    EXPECT_EQ(shortDebugString(message, -1), "gate { session_closed: 5 } ");
}

TEST(ShortDebugString, CutsAtMaxLen) {
    struct Case {
        size_t textLength;
        int32_t maxLen;
        size_t resultLength;
        bool cut;
    };
    for (const Case& c : {Case{79, 80, 79, false}, Case{80, 80, 80, true}, Case{100, 80, 80, true},
                          Case{100, -1, 100, false}, Case{100, 0, 100, false}, Case{100, 120, 100, false}}) {
        auto echo = echoOfTextLength(c.textLength);
        ASSERT_EQ(shortDebugString(echo, -1).size(), c.textLength);
        std::string text = shortDebugString(echo, c.maxLen);
        EXPECT_EQ(text.size(), c.resultLength) << c.textLength << "/" << c.maxLen;
        EXPECT_EQ(text.size() >= 3 && text.substr(text.size() - 3) == "...", c.cut) << text;
        if (c.cut) {
            EXPECT_EQ(text.substr(0, c.resultLength - 3), shortDebugString(echo, -1).substr(0, c.resultLength - 3));
        }
    }
}

TEST(ShortDebugString, TinyMaxLenGivesThatManyCharactersWithoutDots) {
    auto echo = echoOfTextLength(30);
    EXPECT_EQ(shortDebugString(echo, 1), "e");
    EXPECT_EQ(shortDebugString(echo, 2), "ec");
    EXPECT_EQ(shortDebugString(echo, 3), "ech");
    EXPECT_EQ(shortDebugString(echo, 4), "e...");
}

TEST(DebugString, IsTheMultiLineTextFormat) {
    AgentMsg message;
    message.mutable_gate()->mutable_try_later()->set_delayinmillis(250);
    EXPECT_EQ(debugString(message), "gate {\n  try_later {\n    delayInMillis: 250\n  }\n}\n");
}

TEST(Redaction, TenantSecretsNeverAppear) {
    DomainInfo domain;
    domain.set_op(DomainInfo::ADD_DOMAIN);
    domain.set_domain("tenant.example");
    domain.set_secret("tenant-secret-value");
    AgentMsg child;
    auto* info = child.mutable_gate()->mutable_launch_child_agent();
    info->set_domain("child.example");
    info->set_parent("tenant.example");
    info->set_secret("child-secret-value");

    for (const std::string& text : {debugString(domain), shortDebugString(domain, -1), debugString(child),
                                    shortDebugString(child, -1)}) {
        EXPECT_EQ(text.find("secret-value"), std::string::npos) << text;
        EXPECT_NE(text.find("secret: \"<redacted>\""), std::string::npos) << text;
        EXPECT_NE(text.find(".example"), std::string::npos) << text;
    }
}

TEST(Redaction, SecretsInsideTheProtocolEnvelopeAndCredentialsAreHidden) {
    agent::Protocol protocol;
    auto* credential = protocol.mutable_v1()->mutable_ssh()->mutable_create_session()->add_targets()->mutable_credentials();
    credential->set_username("admin");
    credential->set_password("pw-value");
    credential->set_passphrase("pp-value");
    credential->set_private_key("key-value");
    std::string text = shortDebugString(protocol, -1);
    EXPECT_NE(text.find("admin"), std::string::npos);
    for (const char* secret : {"pw-value", "pp-value", "key-value"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
}

TEST(Redaction, SnmpCommunitiesPassphrasesAndTokensAreHidden) {
    AgentMsg v1;
    auto* target = v1.mutable_snmp()->mutable_request()->mutable_target();
    target->mutable_community()->set_community_string("public-community");
    AgentMsg v3;
    auto* user = v3.mutable_snmp()->mutable_request()->mutable_target()->mutable_user();
    user->set_security_name("monitor");
    user->set_auth_passphrase("auth-pass");
    user->set_privacy_passphrase("priv-pass");
    agent::v2::AgentMsg v2;
    v2.mutable_snmp()->mutable_request()->mutable_target()->mutable_method()->mutable_community()->set_community_string(
        "v2-community");
    AgentMsg flow;
    flow.mutable_flowdex()->mutable_config()->set_token("flow-token");
    flow.mutable_flowdex()->mutable_config()->set_new_token("new-flow-token");

    std::string all = debugString(v1) + debugString(v3) + debugString(v2) + debugString(flow);
    for (const char* secret : {"public-community", "auth-pass", "priv-pass", "v2-community", "flow-token"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
    }
    EXPECT_NE(all.find("monitor"), std::string::npos);
}

TEST(Redaction, AuthorizationHeaderValuesAreHiddenOtherHeadersShown) {
    AgentMsg message;
    auto* request = message.mutable_http_proxy_control()->mutable_create_request_session()->mutable_request();
    auto* auth = request->add_headers();
    auth->set_key("authorization");
    auth->set_value("Basic dXNlcjpwYXNz");
    auto* type = request->add_headers();
    type->set_key("Content-Type");
    type->set_value("text/plain");

    std::string multi = debugString(message);
    std::string single = shortDebugString(message, -1);
    for (const std::string& text : {multi, single}) {
        EXPECT_EQ(text.find("dXNlcjpwYXNz"), std::string::npos) << text;
        EXPECT_NE(text.find("key: \"authorization\""), std::string::npos) << text;
        EXPECT_NE(text.find("value: \"<redacted>\""), std::string::npos) << text;
        EXPECT_NE(text.find("text/plain"), std::string::npos) << text;
    }
    EXPECT_NE(multi.find("      headers {\n        key: \"authorization\"\n        value: \"<redacted>\"\n      }\n"),
              std::string::npos)
        << multi;
}

TEST(Redaction, AuthorizationInAStringMapIsHidden) {
    agent::v2::HttpRequest request;
    (*request.mutable_headers())["Authorization"] = "Bearer abc.def";
    (*request.mutable_headers())["Accept"] = "*/*";
    std::string text = shortDebugString(request, -1);
    EXPECT_EQ(text.find("abc.def"), std::string::npos) << text;
    EXPECT_NE(text.find("*/*"), std::string::npos) << text;
}

TEST(Redaction, RedactionChangesTextOnlyNeverWireBytes) {
    DomainInfo domain;
    domain.set_op(DomainInfo::ADD_DOMAIN);
    domain.set_domain("d");
    domain.set_secret("wire-secret");
    EXPECT_NE(domain.SerializeAsString().find("wire-secret"), std::string::npos);
}

TEST(Redaction, FieldNameList) {
    for (const char* name : {"secret", "password", "passphrase", "community", "community_string", "token", "new_token",
                             "access_token", "refresh_token", "auth_passphrase", "privacy_passphrase", "private_key"}) {
        EXPECT_TRUE(isRedactedFieldName(name)) << name;
    }
    for (const char* name : {"domain", "password_fieldname", "password_headername", "token_url", "security_name",
                             "username", "key", "value"}) {
        EXPECT_FALSE(isRedactedFieldName(name)) << name;
    }
    EXPECT_TRUE(isRedactedHeaderName("AUTHORIZATION"));
    EXPECT_TRUE(isRedactedHeaderName("Proxy-Authorization"));
    EXPECT_FALSE(isRedactedHeaderName("Authorization-Hint"));
}
