#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/PipeStream.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "agentlib/core/FileOperations.h"
#include "agentlib/core/Narrow.h"
#include "agentlib/actor/PlatformHooks.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/core/ProcessLaunch.h"
#include "agentlib/core/SecretKeys.h"
#include "agentlib/schemas/StringPairs.h"
#include "agentlib/core/SystemError.h"

namespace {

std::string systemErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const SystemError& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(SystemErrorText, PrefixColonTextOrTextAlone) {
    errno = ENOENT;
    EXPECT_EQ(lastErrorText(), "No such file or directory");
    try {
        errno = EACCES;
        throwSystemError("opening x");
    } catch (const SystemError& e) {
        EXPECT_EQ(std::string(e.what()), "opening x: Permission denied");
        EXPECT_EQ(e.code(), EACCES);
    }
    EXPECT_EQ(systemErrorOf([] { throwSystemError("", ENOENT); }), "No such file or directory");
    EXPECT_EQ(systemErrorText(123456), "Unknown error 123456");
}

TEST(MoveFile, ReplacesTheTargetAndFreesTheSource) {
    TempFolder folder;
    TempFolder::write(folder.file("new"), "new content");
    TempFolder::write(folder.file("old"), "old content");
    moveFile(folder.file("new"), folder.file("old"));
    EXPECT_EQ(TempFolder::read(folder.file("old")), "new content");
    EXPECT_FALSE(std::filesystem::exists(folder.file("new")));
}

TEST(MoveFile, FailureNamesBothPaths) {
    TempFolder folder;
    const std::string from = folder.file("absent");
    const std::string to = folder.file("target");
    EXPECT_EQ(systemErrorOf([&] { moveFile(from, to); }),
              "failed to move file " + from + " -> " + to + ": No such file or directory");
}

TEST(MoveFile, CopiesAcrossFilesystems) {
    TempFolder folder;
    const std::string shm = "/dev/shm";
    struct stat a {}, b {};
    if (stat(shm.c_str(), &a) != 0 || stat(folder.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second filesystem to move across";
    }
    const std::string from = shm + "/kesto-move-" + std::to_string(getpid());
    TempFolder::write(from, "across");
    chmod(from.c_str(), 0640);
    TempFolder::write(folder.file("target"), "before");
    moveFile(from, folder.file("target"));
    EXPECT_EQ(TempFolder::read(folder.file("target")), "across");
    EXPECT_FALSE(std::filesystem::exists(from));
    struct stat moved {};
    ASSERT_EQ(stat(folder.file("target").c_str(), &moved), 0);
    EXPECT_EQ(moved.st_mode & 0777, 0640u);
    // Nothing temporary is left beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(RemoveFile, RemovesEvenAnOpenFile) {
    TempFolder folder;
    const std::string path = folder.file("busy");
    TempFolder::write(path, "x");
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    removeFile(path);
    EXPECT_FALSE(std::filesystem::exists(path));
    close(fd);
    EXPECT_EQ(systemErrorOf([&] { removeFile(path); }), "No such file or directory");
}

TEST(Symlinks, CreateAndReadBack) {
    TempFolder folder;
    const std::string target = folder.file("KestoService-2");
    const std::string link = folder.file("KestoService");
    TempFolder::write(target, "binary");
    createSymlink(target, link);
    EXPECT_EQ(readLink(link), target);
    EXPECT_EQ(TempFolder::read(link), "binary");
    // A plain file is its own target.
    EXPECT_EQ(readLink(target), target);
    // A link to something missing still reads.
    createSymlink("nowhere", folder.file("dangling"));
    EXPECT_EQ(readLink(folder.file("dangling")), "nowhere");

    EXPECT_EQ(systemErrorOf([&] { createSymlink(target, link); }),
              "failed to create symlink '" + link + "' -> '" + target + "': File exists");
    EXPECT_EQ(systemErrorOf([&] { readLink(folder.file("missing")); }),
              "failed to create file handle: No such file or directory");
}

TEST(FsyncFd, SyncsFilesAndReportsBadDescriptors) {
    TempFolder folder;
    const int fd = open(folder.file("f").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(fsyncFd(fd), 0);
    close(fd);

    errno = 0;
    EXPECT_EQ(fsyncFd(-1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(fsyncFd(fd), -1);
    EXPECT_EQ(errno, EBADF);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_EQ(fsyncFd(pipeFds[1]), 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(PlatformInfo, IdentificationStrings) {
    EXPECT_EQ(compilerName(), "gcc");
    EXPECT_EQ(exeSuffix(), "");
#if defined(__x86_64__)
    EXPECT_EQ(buildArch(), "x86_64");
#endif
    EXPECT_FALSE(machineArch().empty());
    EXPECT_GT(uptimeSeconds(), 0u);
    const std::string os = osName();
    EXPECT_FALSE(os.empty());
    for (char c : os) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << os;
    }
    EXPECT_EQ(isElevated(), geteuid() == 0);
}

TEST(PlatformInfo, MachineArchitectureNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x86_64", "x86_64"}, {"aarch64", "arm64"}, {"armv7l", "arm"}, {"armv6l", "arm"},
        {"i686", "i686"},     {"i386", "i686"},     {"mips", buildArch()}, {"", buildArch()}};
    for (const auto& [machine, name] : cases) {
        EXPECT_EQ(archNameForMachine(machine), name) << machine;
    }
}

TEST(PlatformInfo, OsReleaseNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single Quoted'\n", "Single Quoted"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"PRETTY_NAME=Bare\n", "Bare"},
        {"# PRETTY_NAME=comment\nNAME=Alpine\nVERSION=3.19\n", "Alpine 3.19"},
        {"NAME=OnlyName\n", "OnlyName"},
        {"", ""},
    };
    for (const auto& [text, name] : cases) {
        EXPECT_EQ(osNameFromOsRelease(text), name) << text;
    }
}

TEST(LaunchProcess, RunsTheProgramWithArgumentsAndFolder) {
    Poco::Pipe out;
    auto handle = launchProcess("/bin/sh", {"-c", "echo \"$0\"; pwd", "one arg; not split"}, "/tmp", nullptr, &out,
                                nullptr);
    Poco::PipeInputStream stream(out);
    std::string first, second;
    std::getline(stream, first);
    std::getline(stream, second);
    EXPECT_EQ(handle.wait(), 0);
    EXPECT_EQ(first, "one arg; not split");
    EXPECT_EQ(second, "/tmp");

    auto plain = launchProcess("/bin/true", {}, nullptr, nullptr, nullptr);
    EXPECT_EQ(plain.wait(), 0);
}

TEST(PlatformHooks, EmptyOnLinux) {
    EXPECT_EQ(platformHelperActor(nullptr), nullptr);
    EXPECT_TRUE(validateHeap());
    installCrtHandlers();
    platformSystemStartedHook();
    platformWorkersCreatedHook();
    platformWorkersReadyHook();
}

TEST(Narrow, KeepsTheLowByteOfEachUnit) {
    EXPECT_EQ(narrow(u"Share$"), "Share$");
    EXPECT_EQ(narrow(u""), "");
    EXPECT_EQ(narrow(std::u16string{0x0141, 0x00e9, 0x0000, 0x2041}), std::string("\x41\xe9\x00\x41", 4));
}

TEST(AddStringPair, AppendsOwnedPairs) {
    google::protobuf::RepeatedPtrField<StringStringPair> pairs;
    addStringPair(&pairs, "Host", "router1");
    addStringPair(&pairs, "Accept", "");
    ASSERT_EQ(pairs.size(), 2);
    EXPECT_EQ(pairs[0].key(), "Host");
    EXPECT_EQ(pairs[0].value(), "router1");
    EXPECT_EQ(pairs[1].key(), "Accept");
    EXPECT_TRUE(pairs[1].has_value());
}

TEST(SecretKeys, NamesThatHoldSecrets) {
    for (const char* key : {"tenant-secret", "FtpService.password", "com.kesto.qmx.agent.tenantInfo.test1.secret",
                            "ssh.PassPhrase", "snmp.community", "auth-token"}) {
        EXPECT_TRUE(isSecretKeyName(key)) << key;
        EXPECT_EQ(displayValueForKey(key, "v"), "<redacted>");
    }
    for (const char* key : {"log-dir", "ping.interval", "Logger.default.rotation"}) {
        EXPECT_FALSE(isSecretKeyName(key)) << key;
        EXPECT_EQ(displayValueForKey(key, "v"), "v");
    }
}

}  // namespace
