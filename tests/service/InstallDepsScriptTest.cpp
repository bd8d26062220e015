// scripts/install-deps.sh with the package tools replaced by stubs and the
// machine's folders under a scratch folder (KESTO_DEPS_ROOT): the daemons of
// the packages it installs are left disabled without systemd too, and the
// policy-rc.d that keeps them from starting during the install goes on
// every way out.

#include "BuildPaths.h"
#include "TempFolder.h"
#include "service/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void writeExecutable(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

class InstallDepsScript : public testing::Test {
protected:
    void SetUp() override {
        m_root = m_scratch.file("root");
        m_bin = m_scratch.file("bin");
        // Every package is there but snmpd.
        writeExecutable(m_bin + "/dpkg-query",
                        "#!/bin/sh\nfor last; do :; done\n"
                        "[ \"$last\" = snmpd ] && exit 1\nprintf 'install ok installed'\n");
        // The install: notes whether starts are refused, makes the links the
        // package's scripts make, then does as the case says.
        writeExecutable(m_bin + "/apt-get",
                        "#!/bin/sh\n[ \"$1\" = update ] && exit 0\n"
                        "[ -x \"$KESTO_DEPS_ROOT/usr/sbin/policy-rc.d\" ] && : > \"$KESTO_DEPS_ROOT/refused\"\n"
                        "mkdir -p \"$KESTO_DEPS_ROOT/etc/systemd/system/multi-user.target.wants\" "
                        "\"$KESTO_DEPS_ROOT/etc/rc2.d\" \"$KESTO_DEPS_ROOT/etc/rc0.d\"\n"
                        "ln -s /lib/systemd/system/snmpd.service "
                        "\"$KESTO_DEPS_ROOT/etc/systemd/system/multi-user.target.wants/snmpd.service\"\n"
                        "ln -s ../init.d/snmpd \"$KESTO_DEPS_ROOT/etc/rc2.d/S01snmpd\"\n"
                        "ln -s ../init.d/snmpd \"$KESTO_DEPS_ROOT/etc/rc0.d/K01snmpd\"\n"
                        "case \"$STUB_END\" in fail) exit 100 ;; term) kill -TERM $PPID ;; esac\nexit 0\n");
        writeExecutable(m_bin + "/sudo", "#!/bin/sh\nexec \"$@\"\n");
        // The syslog-ng peer is there already.
        writeExecutable(m_root + "/opt/kesto-peers/syslog-ng/usr/sbin/syslog-ng", "#!/bin/sh\n");
        fs::create_directories(m_root + "/usr/sbin");
    }

    ChildResult runScript(const std::string& end) {
        return runInChild([this, end] {
            ::setenv("KESTO_DEPS_ROOT", m_root.c_str(), 1);
            ::setenv("STUB_END", end.c_str(), 1);
            ::setenv("PATH", (m_bin + ":/usr/bin:/bin").c_str(), 1);
            const std::string script = std::string(build_paths::sourceDir()) + "/scripts/install-deps.sh";
            ::execl("/bin/sh", "sh", script.c_str(), nullptr);
            return 127;
        });
    }

    TempFolder m_scratch{"install-deps"};
    std::string m_root;
    std::string m_bin;
};

TEST_F(InstallDepsScript, StartsAreRefusedDuringTheInstallAndThePolicyGoesOnEveryWayOut) {
    struct Case {
        const char* end;
        int status;
    };
    for (const Case& c : {Case{"ok", 0}, Case{"fail", 1}, Case{"term", 143}}) {
        fs::remove_all(m_root + "/etc");
        fs::remove(m_root + "/refused");
        const ChildResult result = runScript(c.end);
        EXPECT_EQ(result.status, c.status) << c.end << "\n" << result.output;
        EXPECT_TRUE(fs::exists(m_root + "/refused")) << c.end << ": starts were allowed during the install";
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_root + "/usr/sbin/policy-rc.d"))) << c.end;
    }
}

// No systemd here (no run/systemd/system under the root): the package's
// enable links go, so no later boot starts its daemon; stop links stay.
TEST_F(InstallDepsScript, WithoutSystemdTheNewDaemonsEnableLinksAreRemoved) {
    const ChildResult result = runScript("ok");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(fs::exists(
        fs::symlink_status(m_root + "/etc/systemd/system/multi-user.target.wants/snmpd.service")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_root + "/etc/rc2.d/S01snmpd")));
    EXPECT_TRUE(fs::exists(fs::symlink_status(m_root + "/etc/rc0.d/K01snmpd")));
}

// A machine with a policy of its own keeps it as it was.
TEST_F(InstallDepsScript, AMachinesOwnPolicyStays) {
    writeExecutable(m_root + "/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 0\n");
    const ChildResult result = runScript("ok");
    ASSERT_EQ(result.status, 0) << result.output;
    std::ifstream in(m_root + "/usr/sbin/policy-rc.d");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "#!/bin/sh\nexit 0\n");
}

}  // namespace
