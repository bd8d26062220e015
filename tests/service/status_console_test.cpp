#include "platform/TestRegistryRoot.h"
#include "service/ChildProcess.h"

#include "platform/RegistryStore.h"
#include "platform/Terminal.h"
#include "service/AgentRegistry.h"
#include "service/StatusConsole.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

namespace {

class FakeServices : public ConsoleServices {
public:
    bool canControl() override { return admin; }
    ConsoleServiceLookup lookup(const std::string& name) override {
        const auto found = states.find(name);
        if (found == states.end()) return {};
        return {true, true, found->second, 0};
    }
    void installAndStart() override {
        std::printf("<install>");
        std::fflush(stdout);
        states["KestoAgent"] = kServiceRunning;
        states["KestoWatchdog"] = kServiceRunning;
    }
    void uninstall() override {
        std::printf("<uninstall>");
        std::fflush(stdout);
        states.clear();
    }

    bool admin = true;
    std::map<std::string, uint32_t> states;
};

const ConsoleServiceRow kAgent{"KestoAgent", "agent-upgrade"};
const ConsoleServiceRow kWatchdog{"KestoWatchdog", "watchdog-upgrade"};

// The screen as the operator reads it: escapes taken out, the clock as well.
std::string plainScreen(const std::string& drawn) {
    std::string text = drawn.substr(0, drawn.find(ansi::kSaveCursor));
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
}

class StatusScreen : public testing::Test {
protected:
    void SetUp() override {
        m_services = std::make_shared<FakeServices>();
        setRegistryString("kesto-mac-address", "02:00:00:00:00:01");
        setRegistryString("kesto-ipv4-address", "192.0.2.10");
        setRegistryDword("kesto-ipv4-subnet", 24);
        setRegistryString("tenant-url", "https://acme.kesto.cloud");
        setRegistryString("agent-id", "0f8e1c3a-0000-4000-8000-000000000001");
        setRegistryString("kesto-version", "release-2026-w50.git.0123abcd");
    }
    void install() {
        const std::string dir = m_root.folder() + "/install";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/KestoAgentService") << "x";
        std::ofstream(dir + "/KestoWatchdogService") << "x";
        setRegistryString("install-dir", dir);
    }
    void status(const std::string& name, uint32_t value) {
        registryStore()->setValue(std::string(kAgentRegistryKey) + "\\acme\\status", RegistryValue::number(name, value));
    }
    std::string draw() {
        StatusConsole console(kAgent, kWatchdog, m_services);
        return console.drawStatusScreen();
    }

    TestRegistryRoot m_root;
    std::shared_ptr<FakeServices> m_services;
};

TEST_F(StatusScreen, NotInstalled) {
    EXPECT_EQ(plainScreen(draw()),
              " MAC address: 02:00:00:00:00:01\n"
              "  IP address: 192.0.2.10/24\n"
              "       Proxy: No proxy configured\n"
              "  Tenant URL: https://acme.kesto.cloud\n"
              "    Kesto ID: 0f8e1c3a-0000-4000-8000-000000000001\n"
              "     Version: release-2026-w50.git.0123abcd\n"
              "Kesto status: Not installed\n"
              "    Watchdog: Not installed\n"
              "\n"
              "Install the Kesto Service by running 'KestoService -install'\n"
              "\n"
              "Type 'Q' to quit\n");
}

TEST_F(StatusScreen, RunningAgentShowsItsLinkAndApproval) {
    install();
    m_services->states = {{"KestoAgent", kServiceRunning}, {"KestoWatchdog", kServiceStopped}};
    setRegistryString("proxy-type", "basic");
    setRegistryString("proxy-host", "proxy.lan");
    setRegistryString("proxy-port", "3128");
    setRegistryString("proxy-pass", "never-shown");
    status("connectionState", 1);
    status("approvalState", 2);
    const std::string drawn = draw();
    const std::string plain = plainScreen(drawn);
    EXPECT_NE(plain.find("       Proxy: proxy.lan:3128 (basic)\n"), std::string::npos) << plain;
    EXPECT_EQ(drawn.find("never-shown"), std::string::npos);
    EXPECT_NE(plain.find("Kesto status: Running, Connected, Approved\n    Watchdog: Stopped\n\n"
                         "Type 'S' to stop the service\nType 'Q' to quit\n"),
              std::string::npos)
        << plain;
    // No connectionQuality: green.
    EXPECT_NE(drawn.find(std::string(ansi::kGreen) + "Connected" + ansi::kDefaultColour), std::string::npos);
    EXPECT_NE(drawn.find(std::string(ansi::kGreen) + "Approved" + ansi::kDefaultColour), std::string::npos);
    // Each line clears what a longer earlier text left behind.
    EXPECT_NE(drawn.find(std::string("Type 'Q' to quit") + ansi::kClearToEndOfLine + "\n"), std::string::npos);
    // The clock at the right edge of the first row.
    EXPECT_NE(drawn.find(ansi::kSaveCursor + ansi::moveTo(1, 0).substr(0, 4)), std::string::npos);
}

TEST_F(StatusScreen, LinkQualityColoursAndUnknownStates) {
    install();
    m_services->states = {{"KestoAgent", kServiceRunning}, {"KestoWatchdog", kServiceRunning}};
    status("connectionState", 1);
    status("connectionQuality", 1);
    status("approvalState", 1);
    std::string drawn = draw();
    EXPECT_NE(drawn.find(std::string(ansi::kYellow) + "Connected"), std::string::npos);
    EXPECT_NE(drawn.find(std::string(ansi::kRed) + "Not Approved"), std::string::npos);
    status("connectionQuality", 2);
    status("connectionState", 7);
    status("approvalState", 9);
    EXPECT_NE(plainScreen(draw()).find("Running, Connection status unknown, Approval status unknown\n"),
              std::string::npos);
    status("connectionState", 1);
    EXPECT_NE(draw().find(std::string(ansi::kRed) + "Connected"), std::string::npos);
}

TEST_F(StatusScreen, ServiceStatesAndPrefixes) {
    install();
    m_services->states = {{"KestoAgent", kServiceRunning}, {"KestoWatchdog", kServiceStartPending}};
    setRegistryString("tenant-url", "acme.kesto.cloud/x");
    EXPECT_NE(plainScreen(draw()).find("Kesto status: Running, unknown tenant domain prefix\n    Watchdog: Starting\n"),
              std::string::npos);
    setRegistryString("tenant-url", "https://acme.kesto.cloud");
    EXPECT_NE(plainScreen(draw()).find("Kesto status: Running, Connection status unknown ("), std::string::npos);

    setRegistryString("agent-upgrade", "/opt/kesto/releases/next");
    m_services->states = {{"KestoAgent", kServiceStopPending}, {"KestoWatchdog", 42}};
    EXPECT_NE(plainScreen(draw()).find("Kesto status: Updating\n    Watchdog: Unknown (status 42)\n"),
              std::string::npos);
    deleteRegistryValue("agent-upgrade");
    m_services->states.clear();
    const std::string plain = plainScreen(draw());
    EXPECT_NE(plain.find("Kesto status: Not Running\n    Watchdog: Not Running\n\nType 'S' to start the service\n"),
              std::string::npos)
        << plain;
}

TEST_F(StatusScreen, WithoutAdministratorRightsTheServicesStayAsTheyAre) {
    install();
    m_services->admin = false;
    EXPECT_NE(plainScreen(draw()).find("To start and stop the service you must be running as an administrator.\n\n"),
              std::string::npos);
}

// The key loop on a terminal: S toggles the services, Q leaves with status 0
// and the terminal as it was.
TEST_F(StatusScreen, KeysOnATerminal) {
    install();
    m_services->states = {{"KestoAgent", kServiceRunning}, {"KestoWatchdog", kServiceRunning}};
    PtyChild child([this]() -> int {
        StatusConsole console(kAgent, kWatchdog, m_services);
        console.run();
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFor("Type 'S' to stop the service"));
    EXPECT_FALSE(child.waitForCanonical(false));
    EXPECT_FALSE(child.echoOn());
    child.send("x");
    child.send("s");
    ASSERT_TRUE(child.waitFor("<uninstall>"));
    ASSERT_TRUE(child.waitFor("Type 'S' to start the service"));
    child.send("S");
    ASSERT_TRUE(child.waitFor("<install>"));
    ASSERT_TRUE(child.waitFor("Type 'S' to stop the service"));
    child.send("q");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.echoOn());
    EXPECT_TRUE(child.canonical());
}

}  // namespace
