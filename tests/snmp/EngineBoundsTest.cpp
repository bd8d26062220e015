// The engine against many devices and devices that get in each other's way:
// sockets of idle sessions, the session cap, running out of descriptors, two
// devices that share a v3 engine id, and a device whose clock went back.

#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>

#include "Sanitizers.h"
#include "snmp/EngineTestSupport.h"
// net-snmp's headers after the project's: their macros clash with the
// generated message headers.
#include "agentlib/snmp/NetSnmpInternal.h"

namespace {

const std::string kSysDescr = ".1.3.6.1.2.1.1.1.0";
constexpr int64_t kSecondUs = 1000000;

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The sessions' sockets alone: a sanitizer's runtime opens short-lived pipes
// on whatever thread it checks, which a count of every descriptor would see.
size_t openSockets() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.native().starts_with("socket:")) ++count;
    }
    return count;
}

SnmpTarget shaAesTarget(const InetAddr& host, const std::string& authPass) {
    SnmpTarget target;
    *target.mutable_host() = host;
    SnmpUserSecurity* security = target.mutable_user();
    security->set_security_name("shaaes");
    security->set_auth_protocol(SnmpTarget::SNMP_AUTH_SHA);
    security->set_auth_passphrase(authPass);
    security->set_privacy_protocol(SnmpTarget::SNMP_PRIVACY_AES);
    security->set_privacy_passphrase(SnmpdPeer::kPrivPass);
    return target;
}

// Descriptors taken up to the process's limit, lowered for the test, and
// given back with the old limit at the end.
class DescriptorsTaken {
public:
    DescriptorsTaken() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = openDescriptors() + 64;
        setrlimit(RLIMIT_NOFILE, &lowered);
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) m_taken.push_back(null);
        for (;;) {
            int fd = dup(null);
            if (fd < 0) break;
            m_taken.push_back(fd);
        }
    }
    ~DescriptorsTaken() {
        for (int fd : m_taken) close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_taken;
};

}  // namespace

class EngineBoundsTest : public EngineTest {
protected:
    // A v2c GET of sysDescr; each retry count is a profile, and so a session, of its own.
    SnmpRequest profileRequest(int profile) {
        SnmpRequest get = request(SnmpRequest::GET, communityTarget(0, "public", SnmpTarget::SNMP_VER_2C), {kSysDescr});
        setTimeout(get, 5000, profile);
        return get;
    }

    size_t sessions() {
        return onHost<size_t>([](NetSnmpEngine& engine) { return engine.sessionCount(); });
    }
    size_t closeIdleAfter(int64_t idleUs) {
        return onHost<size_t>(
            [idleUs](NetSnmpEngine& engine) { return engine.closeIdleSessionsAt(nowUs() + idleUs); });
    }
};

TEST_F(EngineBoundsTest, IdleSessionsGiveTheirSocketsBack) {
    // The library's own first-use descriptors are not the sessions'.
    ASSERT_TRUE(ask(profileRequest(0), 1).has_result());
    closeIdleAfter(1000 * kSecondUs);
    const size_t before = openSockets();

    constexpr int kTargets = 1500;
    for (int profile = 0; profile < kTargets; ++profile) {
        SnmpMsg reply = ask(profileRequest(profile), 10 + profile);
        ASSERT_TRUE(reply.has_result()) << profile << ": " << reply.ShortDebugString();
    }
    EXPECT_EQ(sessions(), static_cast<size_t>(kTargets));
    // Not idle long enough yet: kept for the next request.
    EXPECT_EQ(closeIdleAfter(60 * kSecondUs), 0u);
    EXPECT_EQ(closeIdleAfter(121 * kSecondUs), static_cast<size_t>(kTargets));
    EXPECT_EQ(sessions(), 0u);
    EXPECT_EQ(openSockets(), before);
    // A closed session is opened again when its device is asked again.
    EXPECT_TRUE(ask(profileRequest(7), 2).has_result());
}

TEST_F(EngineBoundsTest, SessionCapClosesTheLeastRecentlyUsedOrRefuses) {
    setKey("SnmpService.max-sessions", "8");
    for (int profile = 0; profile < 40; ++profile) {
        SnmpMsg reply = ask(profileRequest(profile), 100 + profile);
        ASSERT_TRUE(reply.has_result()) << profile << ": " << reply.ShortDebugString();
        EXPECT_LE(sessions(), 8u);
    }
    // Sessions with requests in flight are never closed under them: past the
    // cap the request is refused and says why.
    BlackHole silent;
    InetAddr host;
    host.set_addr(std::string("\x7f\x00\x00\x01", 4));
    host.set_port(silent.port());
    for (int i = 0; i < 10; ++i) {
        SnmpTarget target;
        *target.mutable_host() = host;
        target.mutable_community()->set_community_string("c" + std::to_string(i));
        target.mutable_community()->set_version(SnmpTarget::SNMP_VER_2C);
        SnmpRequest get = request(SnmpRequest::GET, target, {kSysDescr});
        setTimeout(get, 400, 0);
        ASSERT_EQ(send(get, 200 + i), "");
    }
    for (int i = 0; i < 10; ++i) {
        SnmpMsg reply = answer(200 + i);
        if (i < 8) {
            EXPECT_TRUE(reply.has_no_result()) << i << ": " << reply.ShortDebugString();
        } else {
            ASSERT_TRUE(reply.has_failure()) << i << ": " << reply.ShortDebugString();
            EXPECT_NE(reply.failure().value().find("SnmpService.max-sessions"), std::string::npos);
        }
    }
    setKey("SnmpService.max-sessions", "2000");
}

TEST_F(EngineBoundsTest, OutOfDescriptorsSaysSo) {
#if defined(KESTO_ADDRESS_SANITIZER)
    // The undefined-behaviour checker opens a pipe to look at a type it has
    // not seen yet; with no descriptor left it reports every such type as
    // broken. The thread-checking and plain builds run this test.
    GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
#endif
    struct Case {
        const char* what;
        bool idleSessionFirst;
        bool answered;
    };
    const Case cases[] = {
        {"an idle session gives its socket to the new one", true, true},
        {"nothing to give back: the failure names the cause", false, false},
    };
    int id = 300;
    for (const Case& c : cases) {
        closeIdleAfter(1000 * kSecondUs);
        if (c.idleSessionFirst) {
            ASSERT_TRUE(ask(profileRequest(50), ++id).has_result()) << c.what;
        }
        SnmpMsg reply;
        {
            DescriptorsTaken taken;
            reply = ask(profileRequest(51), ++id);
        }
        if (c.answered) {
            EXPECT_TRUE(reply.has_result()) << c.what << ": " << reply.ShortDebugString();
        } else {
            ASSERT_TRUE(reply.has_failure()) << c.what << ": " << reply.ShortDebugString();
            EXPECT_NE(reply.failure().value().find("out of file descriptors"), std::string::npos)
                << reply.failure().value();
        }
    }
    // The engine works as before once descriptors are back.
    EXPECT_TRUE(ask(profileRequest(52), ++id).has_result());
}

TEST_F(EngineBoundsTest, DevicesSharingAnEngineIdKeepTheirOwnKeys) {
    // A cloned image: the same engine id and user name, another passphrase.
    SnmpdPeer clone(1, "otherpass456");
    clone.start("kesto-test-1");
    InetAddr cloneHost;
    cloneHost.set_addr(std::string("\x7f\x00\x00\x01", 4));
    cloneHost.set_port(clone.port(0));
    const SnmpTarget first = shaAesTarget(snmpdDevice(0), SnmpdPeer::kAuthPass);
    const SnmpTarget second = shaAesTarget(cloneHost, "otherpass456");

    int id = 400;
    for (const SnmpTarget* target : {&first, &second, &first, &second}) {
        SnmpMsg reply = ask(request(SnmpRequest::GET, *target, {kSysDescr}), ++id);
        EXPECT_TRUE(reply.has_result()) << id << ": " << reply.ShortDebugString();
    }
    // Both in flight at once: the second waits for the first's answer.
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(send(request(SnmpRequest::GET, first, {kSysDescr}), 500 + 2 * round), "");
        ASSERT_EQ(send(request(SnmpRequest::GET, second, {kSysDescr}), 501 + 2 * round), "");
    }
    for (int i = 500; i < 510; ++i) {
        SnmpMsg reply = answer(i);
        EXPECT_TRUE(reply.has_result()) << i << ": " << reply.ShortDebugString();
    }
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(EngineBoundsTest, ADeviceWhoseClockWentBackIsAskedAgainInLenientMode) {
    // The suite's snmpd's engine id: text format, net-snmp's enterprise number.
    std::string engineId = std::string("\x80\x00\x1f\x88\x04", 5) + "kesto-test-1";
    const SnmpTarget target = shaAesTarget(snmpdDevice(0), SnmpdPeer::kAuthPass);
    struct Case {
        const char* what;
        const char* lenient;
        bool answered;
    };
    const Case cases[] = {
        {"strict: answers outside the time window are dropped", "0", false},
        {"lenient: the device's time is forgotten and asked again", "1", true},
    };
    int id = 700;
    for (const Case& c : cases) {
        setKey("SnmpService.lenient-time-mode", c.lenient);
        ASSERT_TRUE(ask(request(SnmpRequest::GET, target, {kSysDescr}), ++id).has_result()) << c.what;
        // The device rebooted without counting the boot: its clock is now
        // far behind the one this process learned from it.
        ASSERT_TRUE(onHost<bool>([engineId](NetSnmpEngine& engine) mutable {
            engine.applyLenientTimeMode();
            auto* bytes = reinterpret_cast<u_char*>(engineId.data());
            u_int boots = 0;
            u_int time = 0;
            if (get_enginetime(bytes, engineId.size(), &boots, &time, TRUE) != SNMPERR_SUCCESS) return false;
            return set_enginetime(bytes, engineId.size(), boots, time + 100000, TRUE) == SNMPERR_SUCCESS;
        })) << c.what;
        SnmpRequest get = request(SnmpRequest::GET, target, {kSysDescr});
        setTimeout(get, 2000, 0);
        SnmpMsg reply = ask(get, ++id);
        if (c.answered) {
            EXPECT_TRUE(reply.has_result()) << c.what << ": " << reply.ShortDebugString();
        } else {
            // The library drops the device's answers unseen: a time-out.
            EXPECT_FALSE(reply.has_result()) << c.what << ": " << reply.ShortDebugString();
            // The library's time cache is put right for the next case.
            onHost<bool>([engineId](NetSnmpEngine&) mutable {
                free_enginetime(reinterpret_cast<u_char*>(engineId.data()), engineId.size());
                return true;
            });
        }
    }
    setKey("SnmpService.lenient-time-mode", "1");
}
