#include "platform/TestRegistryRoot.h"

#include "service/AgentRegistry.h"
#include "service/TenantDomain.h"

#include <gtest/gtest.h>

namespace {

struct TenantCase {
    const char* text;
    const char* url;  // "" when refused
};

class TenantText : public testing::TestWithParam<TenantCase> {};

TEST_P(TenantText, BecomesTheStoredUrl) {
    EXPECT_EQ(tenantUrlFromText(GetParam().text), GetParam().url) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TenantText,
    testing::Values(TenantCase{"Acme_1", "https://acme_1.kesto.cloud"},
                    TenantCase{"my-tenant", ""},
                    TenantCase{"acme.corp", ""},
                    TenantCase{"", "https://.kesto.cloud"},
                    // Plain http is upgraded on the service's own domains only.
                    TenantCase{"HTTP://X.hotfix.kesto.cloud/ /", "https://x.hotfix.kesto.cloud"},
                    TenantCase{"http://acme.kesto.cloud", "https://acme.kesto.cloud"},
                    TenantCase{"http://10.0.0.5:9000/", "http://10.0.0.5:9000"},
                    TenantCase{"https://Tenant.Example.COM:8443", "https://tenant.example.com:8443"}));

TEST(TenantDomain, StoringATenantDropsTheSecretOfTheOldOne) {
    TestRegistryRoot root;
    setRegistryString("tenant-secret", "old");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(normalizeTenantUrl("acme"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(getRegistryString("tenant-url"), "https://acme.kesto.cloud");
    EXPECT_EQ(getRegistryString("tenant-secret"), "");
}

TEST(TenantDomain, ARefusedTextChangesNothing) {
    TestRegistryRoot root;
    setRegistryString("tenant-url", "https://old.kesto.cloud");
    setRegistryString("tenant-secret", "old");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(normalizeTenantUrl("my-tenant"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "That's not a valid tenant domain URL or domain prefix. Please check your spelling.\n");
    EXPECT_EQ(getRegistryString("tenant-url"), "https://old.kesto.cloud");
    EXPECT_EQ(getRegistryString("tenant-secret"), "old");
}

TEST(TenantDomain, TheTestTenantIsASettingWithTheBuiltInDefault) {
    TestRegistryRoot root;
    EXPECT_EQ(testTenantUrl(), "http://tenant.kesto.test:9000");
    EXPECT_EQ(testTenantSecret(), "plain_value4");
    setRegistryString("WindowsService.test-tenant-url", "http://127.0.0.1:9000");
    EXPECT_EQ(testTenantUrl(), "http://127.0.0.1:9000");
    // Not one of the service's domains: stays plain http when stored.
    EXPECT_EQ(tenantUrlFromText(testTenantUrl()), "http://127.0.0.1:9000");
}

}  // namespace
