// The installed program as an operator runs it, as root in a scratch folder:
// the registry, the service records and the run files live under a temporary
// folder named by the KESTO_* overrides, so the machine's own are untouched.

#include "BuildPaths.h"
#include "platform/ServiceTestFolders.h"
#include "platform/TestRegistryRoot.h"
#include "service/ChildProcess.h"
#include "net/SilentPeer.h"

#include "agentlib/core/TestKeyBuild.h"
#include "cloudsim/lib/CloudSim.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"
#include "platform/ServiceManager.h"
#include "service/AgentRegistry.h"
#include "service/UsageText.h"
#include "FileText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The program's argument vector, made before the fork: only exec runs in
// the child (the test cloud's threads may hold locks a child would wait on).
class ProgramArgs {
public:
    explicit ProgramArgs(const std::vector<std::string>& args) : m_texts(args) {
        m_texts.insert(m_texts.begin(), build_paths::serviceProgram());
        for (auto& text : m_texts) m_argv.push_back(text.data());
        m_argv.push_back(nullptr);
    }
    int exec() const {
        ::execv(m_argv[0], m_argv.data());
        return 127;
    }

private:
    std::vector<std::string> m_texts;
    std::vector<char*> m_argv;
};

class ScratchInstall : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "installing services needs root";
        m_registry = std::make_unique<TestRegistryRoot>();
        m_services = std::make_unique<ServiceTestFolders>();
        m_dir = m_registry->folder();
        m_sim.bootstrap().setLogin("ops@example.com", "api-key", "provisioned-secret");
        // The tenant checks the secret of each request, as a real one does.
        m_sim.setSecret("s3cret");
        m_installDir = m_dir + "/opt/kesto";
        // The services' standard error goes nowhere: a sanitizer report of
        // theirs lands in a file that a failing test prints.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        m_savedAsanOptions = sanitizer ? std::optional<std::string>(sanitizer) : std::nullopt;
        const std::string logPath = "log_path=" + m_dir + "/sanitizer.log";
        ::setenv("ASAN_OPTIONS", (sanitizer && *sanitizer ? std::string(sanitizer) + ":" + logPath : logPath).c_str(), 1);
    }
    void TearDown() override {
        if (!m_services) return;
        stopLeftovers();
        if (HasFailure()) printServiceLogs();
        if (m_savedAsanOptions) {
            ::setenv("ASAN_OPTIONS", m_savedAsanOptions->c_str(), 1);
        } else {
            ::unsetenv("ASAN_OPTIONS");
        }
        m_services.reset();
        m_registry.reset();
    }

    // Service processes a failing test left running, ended by their pid once
    // it is clear the pid still runs our installed executable; then every
    // service this test process adopted is reaped.
    void stopLeftovers() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_services->folder() + "/run", ec)) {
            if (entry.path().extension() != ".pid") continue;
            const int pid = std::atoi(readFileText(entry.path()).c_str());
            if (pid <= 0) continue;
            const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
            if (ec || exe.rfind(m_dir, 0) != 0) continue;
            ::kill(pid, SIGKILL);
            reapProcess(pid);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // What the services wrote about themselves: why one of them ended early
    // shows only there.
    void printServiceLogs() {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(m_dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || name.find("log") == std::string::npos) continue;
            std::string text = readFileText(entry.path());
            if (text.size() > 8000) text = "..." + text.substr(text.size() - 8000);
            std::cerr << "---- " << entry.path().string() << "\n" << text << "\n";
        }
    }

    ChildResult run(const std::vector<std::string>& args, const std::string& input = "") {
        const ProgramArgs program(args);
        return runInChild([&program] { return program.exec(); }, input, std::chrono::seconds(120));
    }

    ServiceStatus status(const std::string& name) {
        ServiceStatus result;
        serviceManager()->query(name, result);
        return result;
    }

    std::vector<std::string> installArgs() {
        return {"-install", "-noprompt", "-tenant", m_sim.baseUrl(), "-secret", "s3cret", "-dir", m_installDir};
    }

    std::unique_ptr<TestRegistryRoot> m_registry;
    std::unique_ptr<ServiceTestFolders> m_services;
    std::string m_dir;
    std::string m_installDir;
    cloudsim::CloudSim m_sim;
    std::optional<std::string> m_savedAsanOptions;
};

TEST_F(ScratchInstall, HelpPrintsTheUsageTextExactly) {
    const ChildResult result = run({"-help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, usageText());
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 31);
}

TEST_F(ScratchInstall, InstallStopRemoveStartResetRefresh) {
    ChildResult result = run(installArgs());
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Installing " + m_installDir + "/KestoAgentService\n"), std::string::npos);
    EXPECT_NE(result.output.find("Starting KestoAgent"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Starting KestoWatchdog"), std::string::npos);
    // The install waited for the tenant's word and says it (the agent id, or
    // already the link that followed it).
    EXPECT_NE(result.output.find("The tenant " + m_sim.baseUrl() + " accepted the collector ("), std::string::npos)
        << result.output;
    for (const char* name : {"KestoAgentService", "KestoWatchdogService"}) {
        struct stat st {};
        ASSERT_EQ(::stat((m_installDir + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(st.st_uid, 0u);
    }
    // The key with the secret is root's alone.
    const auto secretFiles = [this] {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(m_dir + "/registry")) {
            if (entry.is_regular_file() && readFileText(entry.path()).find("s3cret") != std::string::npos) {
                files.push_back(entry.path());
            }
        }
        return files;
    }();
    ASSERT_FALSE(secretFiles.empty());
    for (const auto& file : secretFiles) EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << file;
    EXPECT_EQ(getRegistryString("tenant-url"), m_sim.baseUrl());
    EXPECT_EQ(getRegistryString("tenant-secret"), "s3cret");
    EXPECT_EQ(getRegistryString("install-dir"), m_installDir);
    EXPECT_EQ(getRegistryString("log-dir"), m_installDir);
    EXPECT_EQ(status("KestoAgent").state, kServiceRunning);
    EXPECT_EQ(status("KestoWatchdog").state, kServiceRunning);
    const int agentPid = status("KestoAgent").pid;
    EXPECT_GT(agentPid, 0);
    ASSERT_TRUE(waitFor([] { return !getRegistryString("agent-id").empty(); }));
    const std::string identity = getRegistryString("agent-id");

    // -stop: both services stopped and deleted.
    result = run({"-stop"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Stopping KestoAgent"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\nKestoAgent is stopped\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\nKestoWatchdog is stopped\n"), std::string::npos) << result.output;
    EXPECT_FALSE(serviceManager()->record("KestoAgent").has_value());
    // What stays, and how to bring it back or remove it.
    EXPECT_NE(result.output.find("'KestoService -start' brings the services back with the same identity"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("The install folder " + m_installDir + " stays, with both executables"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("remove it with: rm -r " + m_installDir + "\n"), std::string::npos);
    // The stopped agent ended cleanly (this test process adopted and reaps it).
    EXPECT_EQ(reapProcess(agentPid, 10000), 0);

    // -remove of what is no longer installed: one clear error.
    result = run({"-remove"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("KestoAgent is not active\n"), std::string::npos) << result.output;

    // -start: the services again, from the stored configuration.
    result = run({"-start"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(status("KestoAgent").state, kServiceRunning);
    // The same collector: its identity connected, no new one asked for.
    EXPECT_NE(result.output.find("accepted the collector (cloud link upgraded)"), std::string::npos) << result.output;
    EXPECT_EQ(getRegistryString("agent-id"), identity);

    // -refresh keeps the stored answers.
    result = run({"-refresh", "-noprompt"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(getRegistryString("tenant-secret"), "s3cret");
    EXPECT_EQ(status("KestoWatchdog").state, kServiceRunning);
    EXPECT_EQ(getRegistryString("agent-id"), identity);

    // -reset: removed and the configuration erased.
    result = run({"-reset"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(serviceManager()->record("KestoWatchdog").has_value());
    EXPECT_EQ(getRegistryString("tenant-url"), "");
    EXPECT_EQ(getRegistryString("install-dir"), "");
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    const char* output;  // a part of the output
};

class BadInput : public ScratchInstall, public testing::WithParamInterface<RefusalCase> {};

TEST_P(BadInput, OneClearErrorAndNothingHalfInstalled) {
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args) {
        std::string text = arg;
        for (auto at = text.find("<dir>"); at != std::string::npos; at = text.find("<dir>")) text.replace(at, 5, m_dir);
        for (auto at = text.find("<url>"); at != std::string::npos; at = text.find("<url>")) text.replace(at, 5, m_sim.baseUrl());
        args.push_back(text);
    }
    std::ofstream(m_dir + "/file") << "not a folder";
    const ChildResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find(GetParam().output), std::string::npos) << result.output;
    EXPECT_FALSE(serviceManager()->record("KestoAgent").has_value());
    EXPECT_FALSE(serviceManager()->record("KestoWatchdog").has_value());
    EXPECT_FALSE(fs::exists(m_installDir));
    EXPECT_EQ(getRegistryString("install-dir"), "");
    EXPECT_EQ(getRegistryString("tenant-url"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    testing::Values(
        RefusalCase{"UnknownOption", {"-instal"}, "Unknown argument: -instal\n"},
        RefusalCase{"TwoModes", {"-install", "-start"}, "Only one of install, remove, run can be specified"},
        RefusalCase{"TenantNoUrl", {"-install", "-noprompt", "-tenant", "not a url", "-dir", "<dir>/opt/kesto"},
                    "That's not a valid tenant domain URL or domain prefix."},
        // Plain http only to this machine: no packet leaves for the refused one.
        RefusalCase{"CleartextTenantElsewhere",
                    {"-install", "-noprompt", "-tenant", "http://192.0.2.7:9000", "-secret", "s", "-dir",
                     "<dir>/opt/kesto"},
                    "The tenant URL must start with https:// (plain http only reaches a tenant on this machine's "
                    "loopback address).\n"},
        RefusalCase{"SecretRefused",
                    {"-install", "-noprompt", "-tenant", "<url>", "-user", "ops@example.com", "-password", "wrong",
                     "-dir", "<dir>/opt/kesto"},
                    "\nThe email/api key you provided was not accepted\n"},
        RefusalCase{"FolderNotWritable",
                    {"-install", "-noprompt", "-tenant", "<url>", "-secret", "s", "-dir", "<dir>/file/kesto"},
                    "Failed to create path: "},
        RefusalCase{"NoTenantNoPrompt", {"-install", "-noprompt", "-secret", "s", "-dir", "<dir>/opt/kesto"},
                    "Input is required but -noprompt was specified. The installation will not proceed.\n"},
        RefusalCase{"RemoveNothing", {"-remove"}, "The Kesto service is not currently installed.\n"},
        RefusalCase{"StartNothing", {"-start"}, "The Kesto service is not currently installed. Please use -install."}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A setting that cannot be stored is said and ends the run with status 1,
// whichever option carried it.
TEST_F(ScratchInstall, ASettingThatCannotBeStoredSaysSoAndExitsOne) {
    fs::remove_all(m_dir + "/registry");
    std::ofstream(m_dir + "/registry") << "not a folder";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-set", "proxy-port", "8080"}, "Could not set registry entry proxy-port"},
        {{"-debug", "on"}, "Could not set registry entry debug"},
        {{"-secret", "s3cret"}, "Could not set registry entry tenant-secret"},
    };
    for (const auto& [args, line] : cases) {
        const ChildResult result = run(args);
        EXPECT_EQ(result.status, 1) << line;
        EXPECT_NE(result.output.find(line), std::string::npos) << result.output;
    }
}

TEST_F(ScratchInstall, FailedStartRollsBackTheWholeInstall) {
    // The first run installed; the second points at a refusing tenant and must
    // leave the first installation exactly as it was.
    ASSERT_EQ(run(installArgs()).status, 0);
    const ChildResult result =
        run({"-refresh", "-noprompt", "-tenant", m_sim.baseUrl() + "/other", "-user", "x", "-password", "y"});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("The installation did not complete; undoing its changes.\n"), std::string::npos)
        << result.output;
    EXPECT_EQ(getRegistryString("tenant-url"), m_sim.baseUrl());
    EXPECT_EQ(getRegistryString("tenant-secret"), "s3cret");
    EXPECT_TRUE(fs::exists(m_installDir + "/KestoAgentService"));
    // The services the refresh had removed run again.
    EXPECT_EQ(status("KestoAgent").state, kServiceRunning);
    EXPECT_EQ(status("KestoWatchdog").state, kServiceRunning);
    ASSERT_EQ(run({"-remove"}).status, 0);
}

// An operator's Ctrl-C, a lost SSH session or a stop at a question of a
// reinstall: the new tenant and the dropped secret go back, the terminal is
// as it was, and the run ends as the signal ends it.
TEST_F(ScratchInstall, ASignalDuringInstallUndoesItAndRestoresTheTerminal) {
    ASSERT_EQ(run(installArgs()).status, 0);
    const ChildResult removed = run({"-remove"});
    ASSERT_EQ(removed.status, 0) << removed.output;
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        const ProgramArgs program({"-refresh", "-tenant", m_sim.baseUrl() + "/other", "-dir", m_installDir});
        PtyChild child([&program] { return program.exec(); });
        ASSERT_TRUE(child.started());
        // One question for the reinstall, which says the tenant changes.
        ASSERT_TRUE(child.waitFor("Re-pointing a collector to a different tenant")) << child.output();
        ASSERT_TRUE(child.waitFor("Continue configuration changes (y/n) [default: n]? ")) << child.output();
        child.send("y\n");
        ASSERT_TRUE(child.waitFor("Would you like to provide proxy configuration (y/n) [default: n]? "))
            << child.output();
        child.send("n\n");
        ASSERT_TRUE(child.waitFor("Please enter your Kesto login email address: ")) << child.output();
        child.send("ops@example.com\n");
        ASSERT_TRUE(child.waitFor("Please enter your Kesto API key: ")) << child.output();
        ASSERT_FALSE(child.waitForEcho(false));
        child.signal(sig);
        EXPECT_EQ(child.wait(), 128 + sig) << child.output();
        EXPECT_NE(child.output().find("The installation did not complete; undoing its changes."), std::string::npos)
            << child.output();
        EXPECT_TRUE(child.canonical()) << sig;
        EXPECT_TRUE(child.echoOn()) << sig;
        EXPECT_EQ(getRegistryString("tenant-url"), m_sim.baseUrl()) << sig;
        EXPECT_EQ(getRegistryString("tenant-secret"), "s3cret") << sig;
        EXPECT_FALSE(registryStore()->keyExists(std::string(kAgentRegistryKey) + " before install")) << sig;
        EXPECT_FALSE(fs::exists(m_installDir + "/KestoAgentService.before-install")) << sig;
    }
}

// A tenant that accepts and never answers, not even the TLS hello: the
// agent waits in its agent-id request (or, with an agent id stored, in the
// TLS handshake of its cloud link) and the watchdog in its ping, yet a
// removal stops both within seconds, and their records go only then.
TEST_F(ScratchInstall, AStopWhileTheTenantStaysSilentEndsWithinSeconds) {
    for (const bool agentIdStored : {false, true}) {
        SCOPED_TRACE(agentIdStored ? "agent id stored" : "no agent id");
        SilentPeer tenant;
        // The domain is the tenant host's first label.
        if (agentIdStored) {
            RegistryKey(std::string(kAgentRegistryKey) + "\\127\\agentid")
                .setString("agent-id", "0d7c2c58-1b8e-4f0e-9d7e-3a6f5c2b9e41");
        }
        ::setenv("KESTO_INSTALL_ANSWER_WAIT", "2", 1);
        const ChildResult installed =
            run({"-install", "-noprompt", "-tenant", tenant.url("https"), "-secret", "s3cret", "-dir", m_installDir});
        ::unsetenv("KESTO_INSTALL_ANSWER_WAIT");
        // Installed, and the silence said with a status that is not success.
        EXPECT_EQ(installed.status, 2) << installed.output;
        EXPECT_NE(installed.output.find("did not answer within 2 s; the services stay installed"), std::string::npos)
            << installed.output;
        ASSERT_EQ(status("KestoAgent").state, kServiceRunning);
        ASSERT_TRUE(tenant.waitUntilSpokenTo());
        const auto started = std::chrono::steady_clock::now();
        const ChildResult removed = run({"-remove"});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(removed.status, 0) << removed.output;
        EXPECT_NE(removed.output.find("KestoAgent is stopped"), std::string::npos) << removed.output;
        // Each service ends within 5 s of its stop. A stop that waited for the
        // silent tenant would take the request's whole minute; the rest is
        // slack for the removal program and two stops on a loaded machine
        // under the sanitizers (16 s seen at 24 tests at once).
        EXPECT_LT(took, std::chrono::seconds(40)) << removed.output;
        EXPECT_FALSE(serviceManager()->record("KestoAgent").has_value());
        EXPECT_FALSE(serviceManager()->record("KestoWatchdog").has_value());
    }
}

// Each service starts the other when it finds it stopped, here every 100 ms:
// a service started by the other's last check starts its own sibling on its
// first check, before the removal's next look reaches it, so the two could
// chase each other past the removal. And the agent's check often lands while
// -start launches the watchdog: it moves the copied executable aside to link
// its own in its place, and the new watchdog runs on from the moved file.
// Once the removal begins neither starts again, and the stop reaches a
// watchdog running from the moved file: both end, both records go and no
// service process is left.
TEST_F(ScratchInstall, ARemovalEndsBothServicesThoughEachChecksTheOtherEvery100Ms) {
    ASSERT_EQ(run(installArgs()).status, 0);
    // The install starts from a fresh key; -stop keeps it for -start.
    ASSERT_EQ(run({"-stop"}).status, 0);
    setRegistryString("WindowsService.sibling-check-interval", "100");
    const ChildResult started = run({"-start"});
    ASSERT_EQ(started.status, 0) << started.output;
    // Both watch their sibling (start-up phase 4: the check timer runs).
    ASSERT_TRUE(waitFor([] { return getRegistryDword("agent-init") == 4 && getRegistryDword("watchdog-init") == 4; }));

    const ChildResult removed = run({"-remove"});
    EXPECT_EQ(removed.status, 0) << removed.output;
    for (const char* line : {"Stopping KestoAgent", "\nKestoAgent is stopped\n", "Stopping KestoWatchdog",
                             "\nKestoWatchdog is stopped\n"}) {
        EXPECT_NE(removed.output.find(line), std::string::npos) << line << "\n" << removed.output;
    }
    EXPECT_FALSE(serviceManager()->record("KestoAgent").has_value());
    EXPECT_FALSE(serviceManager()->record("KestoWatchdog").has_value());
    // An ended service may take a moment past its lock to be gone; a chase
    // always keeps one of the two running.
    EXPECT_TRUE(waitFor([] { return liveChildProcesses().empty(); }, 10000));
    EXPECT_EQ(endLeftoverChildren(), "");
}

// A build that trusts the committed test keys says so first in its log, and
// is installed only against a tenant on this machine.
TEST_F(ScratchInstall, ATestKeyBuildInstallsOnlyAgainstALoopbackTenant) {
    if (!builtWithTestKeys()) GTEST_SKIP() << "this build does not trust the test keys";
    const ChildResult refused =
        run({"-install", "-noprompt", "-tenant", "https://acme.kesto.example", "-secret", "s3cret", "-dir", m_installDir});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("installs only against a tenant on this machine, not https://acme.kesto.example"),
              std::string::npos)
        << refused.output;
    EXPECT_FALSE(serviceManager()->record("KestoAgent").has_value());
    EXPECT_FALSE(fs::exists(m_installDir + "/KestoAgentService"));

    const ChildResult installed = run(installArgs());
    ASSERT_EQ(installed.status, 0) << installed.output;
    const std::string log = m_installDir + "/KestoAgent.log";
    ASSERT_TRUE(waitFor([&] { return readFileText(log).find('\n') != std::string::npos; }));
    const std::string text = readFileText(log);
    EXPECT_NE(text.substr(0, text.find('\n')).find(kTestKeyBuildWarning), std::string::npos) << text;
    ASSERT_EQ(run({"-remove"}).status, 0);
}

TEST_F(ScratchInstall, InteractiveInstallOnATerminal) {
    m_sim.setSecret("provisioned-secret");
    const ProgramArgs program({"-install", "-dir", m_installDir});
    PtyChild child([&program] { return program.exec(); });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFor("Would you like to provide proxy configuration (y/n) [default: n]? ")) << child.output();
    child.send("n\n");
    ASSERT_TRUE(child.waitFor("Please enter your Kesto tenant domain: ")) << child.output();
    child.send("my-tenant\n");
    ASSERT_TRUE(child.waitFor("That's not a valid tenant domain URL or domain prefix. Please check your spelling."));
    ASSERT_TRUE(child.waitFor("Please enter your Kesto tenant domain: "));
    child.send(m_sim.baseUrl() + "\n");
    ASSERT_TRUE(child.waitFor("Please enter your Kesto login email address: "));
    child.send("ops@example.com\n");
    ASSERT_TRUE(child.waitFor("Please enter your Kesto API key: "));
    EXPECT_FALSE(child.waitForEcho(false));
    child.send("api-key\n");
    ASSERT_TRUE(child.waitFor("Successfully provisioned for " + m_sim.baseUrl())) << child.output();
    EXPECT_EQ(child.wait(), 0) << child.output();
    EXPECT_EQ(child.output().find("api-key"), std::string::npos) << "the API key was echoed";
    EXPECT_EQ(getRegistryString("tenant-secret"), "provisioned-secret");
    EXPECT_EQ(status("KestoAgent").state, kServiceRunning);
    ASSERT_EQ(run({"-remove"}).status, 0);
}

TEST_F(ScratchInstall, ConsoleTogglesTheServicesAndRestoresTheTerminal) {
    ASSERT_EQ(run(installArgs()).status, 0);
    const ProgramArgs program({"-console"});
    PtyChild child([&program] { return program.exec(); });
    ASSERT_TRUE(child.waitFor("Kesto status: ")) << child.output();
    ASSERT_TRUE(child.waitFor("Type 'S' to stop the service")) << child.output();
    EXPECT_FALSE(child.waitForCanonical(false));
    child.send("s");
    ASSERT_TRUE(child.waitFor("KestoWatchdog is stopped")) << child.output();
    ASSERT_TRUE(child.waitFor("Type 'S' to start the service")) << child.output();
    EXPECT_FALSE(serviceManager()->record("KestoAgent").has_value());
    child.send("S");
    ASSERT_TRUE(child.waitFor("Starting KestoWatchdog")) << child.output();
    ASSERT_TRUE(child.waitFor("Type 'S' to stop the service")) << child.output();
    EXPECT_EQ(status("KestoAgent").state, kServiceRunning);
    child.send("q");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.canonical());
    EXPECT_TRUE(child.echoOn());
    ASSERT_EQ(run({"-remove"}).status, 0);
}

// After the services start, the install waits for the tenant's first answer:
// a refused secret or a tenant nobody answers for is one line and status 2,
// and the install stays (the operator may mend the secret or the network).
TEST_F(ScratchInstall, ARefusedSecretOrAnUnreachableTenantIsSaidAndTheInstallStays) {
    struct Case {
        const char* name;
        std::function<void(cloudsim::CloudSim&)> tenant;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"wrong secret", [](cloudsim::CloudSim& sim) { sim.setSecret("the-right-one"); },
         " refused the tenant secret (401 agent secret mismatch); the services stay installed: 'KestoService "
         "-stop', then 'KestoService -start -secret -' with the right one.\n"},
        {"nothing listens", [](cloudsim::CloudSim& sim) { sim.refuseConnections(); }, " cannot be reached ("},
    };
    for (const Case& c : cases) {
        c.tenant(m_sim);
        const ChildResult result = run(installArgs());
        EXPECT_EQ(result.status, 2) << c.name << "\n" << result.output;
        EXPECT_NE(result.output.find("\nThe tenant " + m_sim.baseUrl() + c.line), std::string::npos)
            << c.name << "\n" << result.output;
        EXPECT_EQ(result.output.find("accepted"), std::string::npos) << result.output;
        EXPECT_EQ(status("KestoAgent").state, kServiceRunning) << c.name;
        EXPECT_EQ(status("KestoWatchdog").state, kServiceRunning) << c.name;
        EXPECT_TRUE(fs::exists(m_installDir + "/KestoAgentService")) << c.name;
        ASSERT_EQ(run({"-remove"}).status, 0) << c.name;
        m_sim.acceptConnections();
        m_sim.setSecret("s3cret");
    }
}

// A re-install on the same tenant asks its one question, without the
// re-pointing warning, and goes where the last install went.
TEST_F(ScratchInstall, ReinstallOnTheSameTenantAsksOnceAndKeepsTheFolder) {
    ASSERT_EQ(run(installArgs()).status, 0);
    ASSERT_EQ(run({"-remove"}).status, 0);
    const ProgramArgs program({"-install", "-tenant", m_sim.baseUrl(), "-secret", "s3cret"});
    PtyChild child([&program] { return program.exec(); });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFor("Continue configuration changes (y/n) [default: n]? ")) << child.output();
    child.send("y\n");
    ASSERT_TRUE(child.waitFor("Would you like to provide proxy configuration (y/n) [default: n]? "))
        << child.output();
    child.send("n\n");
    EXPECT_EQ(child.wait(), 0) << child.output();
    const std::string output = child.output();
    EXPECT_EQ(output.find("Re-pointing"), std::string::npos) << output;
    EXPECT_EQ(output.find("Continue configuration changes"), output.rfind("Continue configuration changes"));
    EXPECT_EQ(output.find("Please enter a folder"), std::string::npos) << output;
    EXPECT_EQ(getRegistryString("install-dir"), m_installDir);
    EXPECT_EQ(getRegistryString("log-dir"), m_installDir);
    EXPECT_EQ(status("KestoAgent").state, kServiceRunning);
    ASSERT_EQ(run({"-remove"}).status, 0);
    // Elsewhere with -dir: the logs follow the install folder they were in.
    const std::string elsewhere = m_dir + "/opt/elsewhere";
    const ChildResult moved =
        run({"-install", "-noprompt", "-tenant", m_sim.baseUrl(), "-secret", "s3cret", "-dir", elsewhere});
    ASSERT_EQ(moved.status, 0) << moved.output;
    EXPECT_EQ(getRegistryString("log-dir"), elsewhere);
    ASSERT_EQ(run({"-remove"}).status, 0);
}

// The console redraws a screen and reads single keys: without a terminal it
// says so and ends, rather than drawing for nobody for ever.
TEST_F(ScratchInstall, ConsoleWithoutATerminalSaysSoAndEnds) {
    const ChildResult result = run({"-console"}, "q");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("The console needs a terminal"), std::string::npos) << result.output;
}

TEST(SystemdUnits, AreRealUnitsWhereSystemdRuns) {
    if (!systemdIsInit()) GTEST_SKIP() << "systemd is not PID 1 here: the unit back-end cannot be tried";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Runs against the machine's own systemd: the real unit folder, the real
    // names, the real registry. Only when asked, and never over a collector
    // that is installed here: the test's -reset would remove it.
    const char* asked = std::getenv("KESTO_TEST_REAL_SYSTEMD");
    if (asked == nullptr || std::string(asked) != "1") {
        GTEST_SKIP() << "touches the machine's own services: set KESTO_TEST_REAL_SYSTEMD=1 to run it";
    }
    std::error_code ignored;
    const bool installedHere = fs::exists("/etc/systemd/system/KestoAgent.service", ignored) ||
                               fs::exists("/etc/systemd/system/KestoWatchdog.service", ignored) ||
                               (fs::exists("/var/lib/kesto/registry", ignored) &&
                                !fs::is_empty("/var/lib/kesto/registry", ignored));
    if (installedHere) GTEST_SKIP() << "a collector is installed on this machine: left as it is";
    const ProgramArgs installing(
        {"-install", "-noprompt", "-tenant", "http://127.0.0.1:9", "-secret", "s", "-dir", "/tmp/kesto-systemd-test"});
    const ChildResult install = runInChild([&installing] { return installing.exec(); });
    // Nothing listens on port 9: installed, and the tenant said unreachable.
    EXPECT_EQ(install.status, 2) << install.output;
    const ChildResult shown = runInChild([] {
        ::execlp("systemctl", "systemctl", "status", "--no-pager", "KestoAgent.service", nullptr);
        return 127;
    });
    EXPECT_NE(shown.output.find("KestoAgent.service"), std::string::npos) << shown.output;
    const ProgramArgs resetting({"-reset"});
    const ChildResult removed = runInChild([&resetting] { return resetting.exec(); });
    EXPECT_EQ(removed.status, 0) << removed.output;
    std::error_code ec;
    fs::remove_all("/tmp/kesto-systemd-test", ec);
}

}  // namespace
