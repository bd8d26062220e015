// One upgrade attempt of a 100 MB zip release (download of the release and
// its signature from a loopback HTTPS server through the HTTP manager,
// signature check, unpack, link) beside `curl` of the same two files then
// `openssl dgst -sha512 -verify` (and, timed apart, `unzip` of the archive),
// each first in every other round, in one run. Prints each round, the ratio
// of the medians (ours / curl + openssl; below 1: faster) and the peak
// resident memory.
//
//   build/bench/bench/bench_release_release_download [rounds] [megabytes] [keys folder] [split rounds]
//
// After the rounds it times the attempt's steps one by one (split rounds,
// default 3): both downloads through the download child, the signature
// check, the unpack; and curl and openssl apart. A smoke run
// (KESTO_BENCH_SMOKE=1) takes a release of 5 MB and one split round unless
// told otherwise.
//
// Run from the source folder, or name the folder of the test keys
// (tests/fixtures/keys) as the third argument; the build must embed them
// or the local key setting below names them.

#include "../support/BenchSmoke.h"
#include "../support/BenchTiming.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/Selecter.h"
#include "agentlib/proxy/HttpManagerBase.h"
#include "agentlib/proxy/ProxyServiceProps.h"
#include "agentlib/release/BaseReleaseManager.h"
#include "agentlib/release/ReleaseKeys.h"
#include "agentlib/release/ReleaseUnpack.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/URI.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string kKeys = "tests/fixtures/keys/";

int run(const std::string& program, const std::vector<std::string>& args) {
    Poco::Pipe out;
    Poco::ProcessHandle handle = Poco::Process::launch(program, args, nullptr, &out, &out);
    Poco::PipeInputStream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int status = handle.wait();
    if (status != 0) std::fprintf(stderr, "%s failed: %s\n", program.c_str(), text.c_str());
    return status;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Serves files of one folder by path.
class FileServer : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit FileServer(std::map<std::string, std::string> files) : m_files(std::move(files)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(m_files);
    }

private:
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(const std::map<std::string, std::string>& files) : m_files(files) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            auto found = m_files.find(Poco::URI(request.getURI()).getPath());
            if (found == m_files.end()) {
                response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
                response.send();
                return;
            }
            response.setContentType("application/octet-stream");
            response.sendBuffer(found->second.data(), found->second.size());
        }

    private:
        const std::map<std::string, std::string>& m_files;
    };
    std::map<std::string, std::string> m_files;
};

std::mutex g_lock;
std::condition_variable g_changed;
int g_exits = 0;

class BenchReleaseManager : public BaseReleaseManager {
public:
    BenchReleaseManager() : BaseReleaseManager("KestoService", "KestoAgentService", ActorRef()) {}
    void exitProcess(int) override {
        std::lock_guard<std::mutex> guard(g_lock);
        ++g_exits;
        g_changed.notify_all();
    }
    Props httpWorkerProps() override { return HttpManager::props(); }
};

class BenchRoot : public Actor {
public:
    void preStart() override { Selecter::installGlobal(); }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const long megabytes = argc > 2 ? std::atol(argv[2]) : fullOrSmoke(100L, 5L);
    if (argc > 3) kKeys = std::string(argv[3]) + "/";
    const int splitRounds = argc > 4 ? std::atoi(argv[4]) : fullOrSmoke(3, 1);
    std::signal(SIGPIPE, SIG_IGN);
    const fs::path work = fs::temp_directory_path() / ("kesto-release-bench-" + std::to_string(::getpid()));
    const std::string install = (work / "install").string();
    fs::create_directories(install);

    // A release of random (incompressible) bytes, zipped, signed.
    std::string binary(static_cast<std::size_t>(megabytes) * 1000 * 1000, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= binary.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(&binary[i], &value, 8);
    }
    fs::create_directories(work / "src" / "bin");
    std::ofstream(work / "src" / "bin" / "KestoService", std::ios::binary) << binary;
    binary.clear();
    binary.shrink_to_fit();
    const std::string zip = (work / "release.zip").string();
    if (run("sh", {"-c", "cd " + (work / "src").string() + " && zip -q -1 -r " + zip + " bin"}) != 0) return 1;
    if (run("openssl", {"dgst", "-sha512", "-sign", kKeys + "pubkey_private.pem", "-out", zip + ".sig", zip}) != 0) return 1;
    if (run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (work / "server.key").string(), "-out", (work / "server.crt").string()}) != 0) {
        return 1;
    }

    // The configuration: built-in defaults and what the attempt needs.
    auto storage = std::make_shared<StorageVolatile>();
    Config::global().addStorage(storage);
    StorageMemFile defaults("agent_config");
    defaults.forEachKey([&](const std::string& key) { storage->set(key, defaults.getString(key)); });
    storage->set("install-dir", install);
    storage->set("build-version", "1.0");
    storage->set("ReleaseManager.unzip-path", "bin");
    storage->set("ReleaseManager.purge-old-versions", "0");
    storage->set("DiskReserve.max-bytes", "0");
    setLogLevel(3);
    const std::string pubkey = readAll(kKeys + "pubkey.pem");
    ReleaseKeys::setLocalSettingSource(
        [pubkey](const std::string& name) { return name == "ReleaseManager.pubkey" ? pubkey : std::string(); });
    // The attempt verifies the release server's certificate, as curl does
    // below: both trust the bench's own self-signed server certificate.
    const std::string serverCertificate = (work / "server.crt").string();
    ::setenv("SSL_CERT_FILE", serverCertificate.c_str(), 1);
    initNetworkSecurity();
    registerProxyServiceProps();

    const std::string path = "/releases/2.0/" + releaseTarget() + "/KestoService";
    Poco::Net::HTTPServer server(
        new FileServer({{path, readAll(zip)}, {path + ".sig", readAll(zip + ".sig")}}),
        [&] {
            Poco::Net::SecureServerSocket socket(new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE,
                                                                        (work / "server.key").string(),
                                                                        (work / "server.crt").string(), "",
                                                                        Poco::Net::Context::VERIFY_NONE));
            socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
            socket.listen(16);
            return socket;
        }(),
        new Poco::Net::HTTPServerParams());
    server.start();
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port()) + "/releases";

    startActorSystem(Props::props<BenchRoot>());
    const ActorRef manager =
        Actor::actorOf(Props([]() -> Actor* { return new BenchReleaseManager(); }), rootActor(), "ReleaseManager",
                       defaultDispatcher());

    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> unzipTimes;
    // Each side goes first in every other round; both verify the server's
    // certificate and the release's signature.
    for (int round = 0; round < rounds; ++round) {
        double a = 0, b = 0, c = 0;
        const std::string download = (work / "curl.zip").string();
        alternated(
            round,
            [&] {
                fs::remove_all(fs::path(install) / "KestoService-2.0");
                a = seconds([&] {
                    auto message = newMessage(Message::kInternalId);
                    ReleaseManagerMessage* request =
                        message->protocol.mutable_v1()->mutable_internal()->mutable_release_manager();
                    request->set_request(ReleaseManagerMessage::MUST_UPGRADE);
                    request->set_release_url(base);
                    request->set_release_spec("2.0");
                    std::unique_lock<std::mutex> lock(g_lock);
                    const int before = g_exits;
                    manager->tell(ActorRef(), message);
                    if (!g_changed.wait_for(lock, std::chrono::minutes(5), [&] { return g_exits > before; })) {
                        std::fprintf(stderr, "attempt did not complete\n");
                    }
                });
            },
            [&] {
                fs::remove(download);
                fs::remove(download + ".sig");
                b = seconds([&] {
                    run("curl", {"-sS", "--cacert", serverCertificate, "-o", download, base + "/2.0/" + releaseTarget() + "/KestoService"});
                    run("curl", {"-sS", "--cacert", serverCertificate, "-o", download + ".sig", base + "/2.0/" + releaseTarget() + "/KestoService.sig"});
                    run("openssl",
                        {"dgst", "-sha512", "-verify", kKeys + "pubkey.pem", "-signature", download + ".sig", download});
                });
                fs::remove_all(work / "unzipped");
                c = seconds([&] { run("unzip", {"-q", download, "-d", (work / "unzipped").string()}); });
            });
        ours.push_back(a);
        theirs.push_back(b);
        unzipTimes.push_back(c);
        std::printf("round %d (%s first): attempt %.3f s, curl + openssl %.3f s (unzip after them %.3f s), load %.1f\n",
                    round + 1, round % 2 == 0 ? "attempt" : "curl", a, b, c, loadAverage());
    }
    // Where the attempt's time goes: each step on its own, as the attempt
    // runs it (both downloads through the download child at once, the
    // signature check over the body, the unpack), beside the peers' steps.
    std::vector<double> downloads, checks, unpacks, curls, verifies;
    const ActorRef http = Actor::actorOf(HttpManager::props(), rootActor(), "SplitHttp", defaultDispatcher());
    const auto ask = [&](const std::string& uri) {
        auto message = newMessage(Message::kInternalId);
        HttpCreateRequestSession* create =
            message->protocol.mutable_v1()->mutable_http_proxy_control()->mutable_create_request_session();
        create->set_create_for(Message::kInternalId);
        create->set_use_proxy(true);
        create->mutable_request()->set_method(HttpRequest::METHOD_GET);
        create->mutable_request()->set_protocol(HTTP_1_1);
        create->mutable_request()->set_uri(uri);
        return Actor::ask(http, message, 300000);
    };
    const std::string url = base + "/2.0/" + releaseTarget() + "/KestoService";
    for (int round = 0; round < splitRounds; ++round) {
        std::shared_ptr<Message const> release;
        std::shared_ptr<Message const> signature;
        downloads.push_back(seconds([&] {
            auto signatureAnswer = ask(url + ".sig");
            auto releaseAnswer = ask(url);
            release = releaseAnswer->result(300000);
            signature = signatureAnswer->result(300000);
        }));
        const std::string& body = release->v1().http_message().response().entity().data();
        const std::string& sig = signature->v1().http_message().response().entity().data();
        checks.push_back(seconds([&] {
            if (!ReleaseKeys::verifyRelease(body, sig)) std::fprintf(stderr, "split: the signature does not verify\n");
        }));
        const fs::path folder = work / "split";
        fs::remove_all(folder);
        fs::create_directories(folder);
        unpacks.push_back(seconds([&] { ReleaseUnpack::unpackZip(body, folder.string(), uint64_t(1) << 31); }));
        release.reset();
        signature.reset();
        const std::string download = (work / "curl.zip").string();
        fs::remove(download);
        fs::remove(download + ".sig");
        curls.push_back(seconds([&] {
            run("curl", {"-sS", "--cacert", serverCertificate, "-o", download, url});
            run("curl", {"-sS", "--cacert", serverCertificate, "-o", download + ".sig", url + ".sig"});
        }));
        verifies.push_back(seconds([&] {
            run("openssl", {"dgst", "-sha512", "-verify", kKeys + "pubkey.pem", "-signature", download + ".sig", download});
        }));
        std::printf("split %d: download %.3f s, check %.3f s, unpack %.3f s; curl %.3f s, openssl %.3f s\n", round + 1,
                    downloads.back(), checks.back(), unpacks.back(), curls.back(), verifies.back());
    }
    if (splitRounds > 0) {
        std::printf("split medians: download %.3f s, check %.3f s, unpack %.3f s; curl %.3f s, openssl %.3f s\n",
                    median(downloads), median(checks), median(unpacks), median(curls), median(verifies));
    }

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("median: attempt %.3f s, curl + openssl %.3f s, ratio %.2f (target <= 1.5); with unzip %.2f\n",
                median(ours), median(theirs), median(ours) / median(theirs),
                median(ours) / (median(theirs) + median(unzipTimes)));
    std::printf("peak resident memory of this process (server's copy of the release included): %ld MB\n",
                usage.ru_maxrss / 1024);
    shutdownActorSystem();
    awaitActorSystem();
    server.stopAll(true);
    fs::remove_all(work);
    return 0;
}
