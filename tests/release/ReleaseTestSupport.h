#pragma once
// Real peers of the self-upgrade tests: RSA keys and detached signatures
// made with the openssl tool at test time (and cross-checked with it), zip
// archives made with python3's zipfile (which can also write the entries a
// release must never hold), and a loopback HTTPS release server serving
// <base>/<version>/<arch>/<target> and ".sig" with faults on request.

#include <gtest/gtest.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/URI.h>

#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackListener.h"
#include "OwnThreadsHttpServer.h"
#include "SpawnedProgram.h"
#include "cloudsim/lib/TestCertificates.h"
#include "TempFolder.h"

// Runs a program with arguments; its exit status, output (both streams) in `output`.
inline int runProgram(const std::string& program, const std::vector<std::string>& args,
                      std::string* output = nullptr) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    const int status = runProgram(argv, {}, &text);
    if (output) *output = text;
    return status;
}

// Key pairs and the server's certificate, made once per test program.
class TestKeys {
public:
    static TestKeys& shared() {
        static TestKeys keys;
        return keys;
    }
    // "current", "previous", "stranger": 2048-bit RSA pairs.
    std::string privatePath(const std::string& name) const { return m_folder.file(name + ".key"); }
    std::string publicPem(const std::string& name) const { return TempFolder::read(m_folder.file(name + ".pub")); }
    std::string certPath() const { return m_folder.file("server.crt"); }
    std::string certKeyPath() const { return m_folder.file("server.key"); }

    // The raw signature of `data` by the named key, checked with openssl's own verify.
    std::string sign(const std::string& data, const std::string& name) const {
        TempFolder work;
        TempFolder::write(work.file("data"), data);
        std::string output;
        EXPECT_EQ(runProgram("openssl", {"dgst", "-sha512", "-sign", privatePath(name), "-out", work.file("sig"),
                                          work.file("data")},
                             &output),
                  0)
            << output;
        EXPECT_EQ(runProgram("openssl", {"dgst", "-sha512", "-verify", m_folder.file(name + ".pub"), "-signature",
                                          work.file("sig"), work.file("data")},
                             &output),
                  0)
            << output;
        return TempFolder::read(work.file("sig"));
    }

private:
    TestKeys() {
        for (const char* name : {"current", "previous", "stranger"}) {
            std::string output;
            EXPECT_EQ(runProgram("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                                              privatePath(name)},
                                 &output),
                      0)
                << output;
            EXPECT_EQ(runProgram("openssl", {"pkey", "-in", privatePath(name), "-pubout", "-out",
                                              m_folder.file(std::string(name) + ".pub")},
                                 &output),
                      0)
                << output;
        }
        std::string output;
        EXPECT_EQ(runProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                                          "-subj", "/CN=127.0.0.1", "-keyout", certKeyPath(), "-out", certPath()},
                             &output),
                  0)
            << output;
    }
    TempFolder m_folder;
};

// A zip made by python3's zipfile. Each entry: name, contents, and the
// Unix mode to record (0: a regular file; 0120777: a symbolic link).
struct ZipEntry {
    std::string name;
    std::string data;
    unsigned mode = 0;
};
inline std::string makeZip(const std::vector<ZipEntry>& entries) {
    TempFolder work;
    std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
        "args = sys.argv[2:]\n"
        "for i in range(0, len(args), 3):\n"
        "    info = zipfile.ZipInfo(args[i])\n"
        "    info.compress_type = zipfile.ZIP_DEFLATED\n"
        "    mode = int(args[i + 2], 8)\n"
        "    if mode:\n"
        "        info.create_system = 3\n"
        "        info.external_attr = mode << 16\n"
        "    z.writestr(info, open(args[i + 1], 'rb').read())\n"
        "z.close()\n";
    TempFolder::write(work.file("make.py"), script);
    std::vector<std::string> args = {work.file("make.py"), work.file("out.zip")};
    int n = 0;
    for (const ZipEntry& entry : entries) {
        const std::string file = work.file("entry" + std::to_string(n++));
        TempFolder::write(file, entry.data);
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", entry.mode);
        args.insert(args.end(), {entry.name, file, mode});
    }
    std::string output;
    EXPECT_EQ(runProgram("python3", args, &output), 0) << output;
    return TempFolder::read(work.file("out.zip"));
}

// The release server. Unscripted paths answer 404. Its certificate comes
// from the test CA (trusted by the tests' clients), or is one that no client
// trusts.
class ReleaseServer {
public:
    enum class Certificate { FromTheTestCa, Untrusted };

    struct Answer {
        int status = 200;
        std::string body;
        bool hang = false;  // answers nothing until the server ends
    };

    explicit ReleaseServer(Certificate certificate = Certificate::FromTheTestCa)
        : m_server(new Factory(*this), listener(certificate), params()) {}
    ~ReleaseServer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
        // m_server, the last member, ends its connections before the rest go.
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(m_server.port()) + "/releases"; }
    void serve(const std::string& path, Answer answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[path] = std::move(answer);
    }
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paths;
    }

private:
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(ReleaseServer& owner) : m_owner(owner) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            Answer answer{404, "", false};
            // Clients may send the absolute form.
            const std::string path = Poco::URI(request.getURI()).getPathEtc();
            {
                std::unique_lock<std::mutex> lock(m_owner.m_mutex);
                m_owner.m_paths.push_back(path);
                auto found = m_owner.m_answers.find(path);
                if (found != m_owner.m_answers.end()) answer = found->second;
                if (answer.hang) {
                    m_owner.m_changed.wait(lock, [this] { return m_owner.m_released; });
                    return;
                }
            }
            response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
            response.setContentType("application/octet-stream");
            response.sendBuffer(answer.body.data(), answer.body.size());
        }

    private:
        ReleaseServer& m_owner;
    };
    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(ReleaseServer& owner) : m_owner(owner) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler(m_owner);
        }

    private:
        ReleaseServer& m_owner;
    };

    static Poco::Net::ServerSocket listener(Certificate certificate) {
        const TestKeys& keys = TestKeys::shared();
        const cloudsim::ServerCertificate& trusted = cloudsim::TestCertificates::shared()->server();
        const bool fromCa = certificate == Certificate::FromTheTestCa;
        return loopbackListener(Poco::Net::SecureServerSocket(new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, fromCa ? trusted.keyFile : keys.certKeyPath(),
            fromCa ? trusted.certFile : keys.certPath(), "", Poco::Net::Context::VERIFY_NONE)));
    }
    static Poco::Net::HTTPServerParams::Ptr params() {
        auto* p = new Poco::Net::HTTPServerParams();
        p->setMaxThreads(8);
        return p;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    std::map<std::string, Answer> m_answers;
    std::vector<std::string> m_paths;
    OwnThreadsHttpServer m_server;
};
