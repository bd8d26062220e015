// Host interface discovery: the choice of address and of the primary
// interface through a fixed source, and the machine's own list against
// Poco's independent reading of it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <Poco/Net/NetworkInterface.h>

#include "actor/ActorTestSupport.h"
#include "agentlib/cloud/NetworkInterfaces.h"

namespace {

using Poco::Net::IPAddress;

HostInterface host(const std::string& name, std::vector<std::pair<std::string, std::string>> addresses,
                   bool loopback = false) {
    HostInterface made;
    made.name = name;
    made.loopback = loopback;
    made.up = true;
    made.hardwareAddress = std::string("\x02\x00\x5e\x10\x20\xAB", 6);
    for (const auto& [address, mask] : addresses) made.addresses.push_back({IPAddress(address), IPAddress(mask)});
    return made;
}

class NetworkInterfacesTest : public ActorTest {
protected:
    void TearDown() override {
        setInterfaceSource(nullptr);
        ActorTest::TearDown();
    }
    void use(std::vector<HostInterface> hosts) {
        setInterfaceSource([hosts] { return hosts; });
    }
};

} // namespace

TEST_F(NetworkInterfacesTest, AddressAndPrimaryRules) {
    struct Case {
        const char* what;
        std::vector<HostInterface> hosts;
        std::vector<std::string> addresses; // one per record
        int primary;
    };
    const std::string m24 = "255.255.255.0";
    const std::vector<Case> cases = {
        {"public first, private second", {host("eth0", {{"203.0.113.9", m24}}), host("eth1", {{"192.168.1.10", m24}})},
         {"203.0.113.9", "192.168.1.10"}, 1},
        {"link-local then private", {host("eth0", {{"169.254.3.4", "255.255.0.0"}, {"10.1.2.3", "255.0.0.0"}})},
         {"10.1.2.3"}, 0},
        {"only link-local", {host("eth0", {{"169.254.3.4", "255.255.0.0"}})}, {}, -1},
        {"public then private on one", {host("eth0", {{"203.0.113.5", m24}, {"172.20.0.7", "255.240.0.0"}})},
         {"172.20.0.7"}, 0},
        {"no private anywhere", {host("eth0", {{"203.0.113.5", m24}}), host("eth1", {{"198.51.100.1", m24}})},
         {"203.0.113.5", "198.51.100.1"}, 0},
        {"loopback and IPv6 only", {host("lo", {{"127.0.0.1", "255.0.0.0"}}, true), host("eth0", {{"fe80::1", "ffff:ffff:ffff:ffff::"}})},
         {}, -1},
        {"172.32 is not private", {host("eth0", {{"172.32.0.1", m24}}), host("eth1", {{"172.31.0.1", m24}})},
         {"172.32.0.1", "172.31.0.1"}, 1},
    };
    for (const Case& c : cases) {
        use(c.hosts);
        std::vector<NetworkInterfaceInfo> out;
        int primary = -2;
        listInterfaces(out, primary);
        std::vector<std::string> addresses;
        for (const auto& info : out) addresses.push_back(info.address.toString());
        EXPECT_EQ(addresses, c.addresses) << c.what;
        EXPECT_EQ(primary, c.primary) << c.what;
        NetworkInterfaceInfo chosen;
        EXPECT_EQ(primaryInterface(chosen), c.primary >= 0) << c.what;
    }
}

TEST_F(NetworkInterfacesTest, PrimaryValuesAreStored) {
    use({host("eth0", {{"10.1.2.3", "255.255.252.0"}})});
    NetworkInterfaceInfo chosen;
    ASSERT_TRUE(primaryInterface(chosen));
    EXPECT_EQ(chosen.name, "eth0");
    EXPECT_EQ(chosen.prefix, 22);
    EXPECT_EQ(chosen.mac, "02-00-5e-10-20-ab");
    EXPECT_EQ(config().getString("kesto-ipv4-address"), "10.1.2.3");
    EXPECT_EQ(config().getString("kesto-ipv4-subnet"), "22");
    EXPECT_EQ(config().getString("kesto-mac-address"), "02-00-5e-10-20-ab");
    EXPECT_EQ(defaultInterfacesName(), "KestoDefault");
}

// The agent actor layers its domain prefix over the configuration; a
// listing made inside it still stores the values, and says nothing.
TEST_F(NetworkInterfacesTest, PrimaryValuesAreStoredFromAnActorWithItsOwnLayer) {
    use({host("eth0", {{"192.168.7.9", "255.255.255.0"}})});
    startSystem();
    Probe probe;
    spawn(scripted([&probe](ScriptedActor& actor) {
              actor.onStart = [&probe] {
                  config().addStorage(std::make_shared<StorageVolatile>(
                      StorageVolatile::Values{{"domain-prefix", "acme"}}));
                  NetworkInterfaceInfo chosen;
                  probe.record(primaryInterface(chosen) ? "listed" : "none");
              };
          }),
          "Lister");
    ASSERT_TRUE(probe.waitFor("listed"));
    std::string stored;
    EXPECT_TRUE(m_storage->tryGetString("kesto-ipv4-address", stored));
    EXPECT_EQ(stored, "192.168.7.9");
    EXPECT_TRUE(m_storage->tryGetString("kesto-ipv4-subnet", stored));
    EXPECT_EQ(stored, "24");
    EXPECT_EQ(m_logger->countContaining("interface values not stored"), 0u);
}

TEST_F(NetworkInterfacesTest, SimulatedBehaviourListsNothing) {
    use({host("eth0", {{"10.1.2.3", "255.0.0.0"}})});
    setKey("com.kesto.agent.behavior", "simulated");
    EXPECT_TRUE(allInterfaces().empty());
}

// The machine's list as read here agrees with Poco's reading (getifaddrs
// and its own netlink/ioctl code) in names, addresses, masks, MACs and state.
TEST_F(NetworkInterfacesTest, MachineInterfacesMatchAnIndependentReading) {
    std::map<std::string, HostInterface> mine;
    for (const HostInterface& h : machineInterfaces()) mine[h.name] = h;
    ASSERT_FALSE(mine.empty());
    bool sawLoopback = false;
    for (const auto& [index, poco] : Poco::Net::NetworkInterface::map(false, false)) {
        auto found = mine.find(poco.name());
        ASSERT_NE(found, mine.end()) << poco.name();
        const HostInterface& h = found->second;
        sawLoopback = sawLoopback || h.loopback;
        EXPECT_EQ(h.loopback, poco.isLoopback()) << poco.name();
        EXPECT_EQ(h.up, poco.isUp()) << poco.name();
        const std::vector<unsigned char>& mac = poco.macAddress();
        if (!mac.empty()) {
            EXPECT_EQ(h.hardwareAddress, std::string(mac.begin(), mac.end())) << poco.name();
        }
        for (const auto& entry : poco.addressList()) {
            const IPAddress& address = entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>();
            if (address.family() != IPAddress::IPv4) continue;
            bool matched = false;
            for (const auto& mine4 : h.addresses) {
                matched = matched || (mine4.address == address &&
                                      mine4.mask == entry.get<Poco::Net::NetworkInterface::SUBNET_MASK>());
            }
            EXPECT_TRUE(matched) << poco.name() << " " << address.toString();
        }
    }
    EXPECT_TRUE(sawLoopback);
}
