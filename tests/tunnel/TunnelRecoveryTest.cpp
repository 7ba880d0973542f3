// The tunnel service and its client under hostile and unlucky conditions: a socket that is not the
// user's own, a service that stalls or restarts, a start that follows a stop, secrets and drop
// reasons on the wire.
#include "ProviderSession.h"
#include "TunnelTestSupport.h"
#include "platform/Log.h"
#include "tunnel/NimoShared.h"
#include "tunnel/TunnelProtocol.h"
#include "tunnel/TunnelServiceClient.h"

#include <QDir>
#include <QLocalServer>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace nimo;
using namespace nimo::test;
using nlohmann::json;

namespace {

constexpr uid_t kOtherUser = 65534;

std::string testProvider() {
    return extensionPackage(testPackageRoot()) + "/Contents/bin/com.nimomac.qn.sysne";
}

// A listener bound at path by this user that then runs as another user: the socket file is ours,
// the peer is not. Answers every connection with a greeting. Returns once it listens (the socket
// file alone appears before that, and a client then would only be refused), or -1.
pid_t foreignPeer(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child != 0) {
        ::close(ready[1]);
        char byte = 0;
        const bool listening = child > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!listening && child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        return listening ? child : -1;
    }
    ::close(ready[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::setgid(kOtherUser) != 0 ||
        ::setuid(kOtherUser) != 0 || ::listen(fd, 4) != 0 || ::write(ready[1], "r", 1) != 1)
        ::_exit(1);
    ::close(ready[1]);
    const char hello[] = "{\"event\":\"hello\",\"service\":\"nimo-tunneld\",\"version\":1,\"pid\":1}\n";
    for (;;) {
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer >= 0 && ::write(peer, hello, sizeof hello - 1) < 0)
            ::_exit(2);
    }
}

std::optional<TunnelError> loadAllError(TunnelServiceClient& client) {
    bool done = false;
    std::optional<TunnelError> error;
    client.loadAllFromPreferences(
        nullptr, [&](std::vector<TunnelConfiguration>, const TunnelServiceClient::MaybeError& e) {
            error = e;
            done = true;
        });
    waitUntil([&] { return done; });
    return error;
}

} // namespace

// Another local user must not be able to pose as the tunnel service: a folder or socket that is not
// the user's own, or a peer running as someone else, is refused before a byte is sent.
TEST(TunnelServiceClient, RefusesAServiceThatIsNotTheUsersOwn) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to hand files and a process to another user";
    struct Case {
        const char* name;
        std::function<void(const std::string& dir, const std::string& socket)> tamper;
        bool foreignProcess;
    };
    const Case cases[] = {
        {"folder open to others",
         [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0755); }, false},
        {"folder of another user",
         [](const std::string& dir, const std::string&) {
             ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
         },
         false},
        {"socket of another user",
         [](const std::string&, const std::string& socket) {
             ASSERT_EQ(::chown(socket.c_str(), kOtherUser, kOtherUser), 0);
         },
         false},
        {"peer running as another user", nullptr, true},
    };
    for (const auto& c : cases) {
        QTemporaryDir root;
        const std::string dir = root.path().toStdString() + "/nimo";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const std::string socket = dir + "/tunneld.sock";
        QLocalServer server;
        pid_t peer = 0;
        if (c.foreignProcess) {
            peer = foreignPeer(socket);
            ASSERT_GT(peer, 0) << c.name;
        } else {
            ASSERT_TRUE(server.listen(QString::fromStdString(socket)));
        }
        if (c.tamper)
            c.tamper(dir, socket);

        TunnelServiceClient::Options options;
        options.socketPath = socket;
        options.requestTimeoutMs = 2000;
        TunnelServiceClient client(options);
        const auto error = loadAllError(client);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code, tunnelproto::Untrusted) << c.name << ": " << error->description;
        EXPECT_FALSE(error->description.empty());
        if (QLocalSocket* accepted = server.nextPendingConnection()) {
            EXPECT_EQ(accepted->bytesAvailable(), 0) << c.name;
        }
        if (peer > 0) {
            ::kill(peer, SIGKILL);
            ::waitpid(peer, nullptr, 0);
        }
    }
}

// The service itself stood still (stopped, a suspended laptop): on resume, the provider's silence is
// judged by the time the service ran, not by the clock. A provider that really hangs still goes.
TEST(ProviderSession, AStallOfTheServiceIsNotTheProvidersSilence) {
    tunneld::SessionTimings timings;
    timings.livenessMs = 100;
    timings.silenceMs = 400;
    tunneld::ProviderSession session("cfg", timings);
    ASSERT_FALSE(session.start(testProvider(), kTunnelBundleId, json::object(), json::object()));
    ASSERT_TRUE(waitUntil([&] { return session.status() == VpnStatus::Connected; }));

    // The stall itself: this thread (the service's loop) does not run for 1.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(waitUntil([&] { return session.status() != VpnStatus::Connected; }, std::chrono::seconds(1)))
        << session.lastError();

    session.sendMessage("hang", [](std::optional<QByteArray>) {});
    EXPECT_TRUE(
        waitUntil([&] { return session.status() == VpnStatus::Disconnected; }, std::chrono::seconds(3)));
    EXPECT_EQ(session.lastError(), "隧道提供者没有响应");
}

// A start right after a stop waits until the old provider is gone: two providers of one tunnel
// never run side by side, even when the old one takes its time to clean up.
TEST(TunnelService, AStartAfterAStopWaitsUntilTheOldProviderIsGone) {
    ServiceHarness service;
    ASSERT_TRUE(service.start());
    RawClient control(service.socketPath());
    const std::string id = prepareTestTunnel(control);
    ASSERT_FALSE(id.empty());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(control.request({{"op", "start"}, {"configuration", id}})->value("ok", false));
        ASSERT_TRUE(control.event(statusIs(id, 3)));
        ASSERT_TRUE(control.request(
            {{"op", "message"}, {"configuration", id}, {"data", tunnelproto::toBase64("linger")}}));
        control.send({{"op", "stop"}, {"configuration", id}});
        ASSERT_TRUE(control.event(statusIs(id, 1)));
        const auto restart = control.send({{"op", "start"}, {"configuration", id}});
        std::size_t most = 0;
        std::optional<json> answer;
        waitUntil(
            [&] {
                most = std::max(most, childPids(service.servicePid()).size());
                answer = control.answer(restart, std::chrono::milliseconds(1));
                return answer.has_value();
            },
            std::chrono::seconds(5));
        ASSERT_TRUE(answer && answer->value("ok", false)) << round;
        ASSERT_TRUE(control.event(statusIs(id, 3)));
        most = std::max(most, childPids(service.servicePid()).size());
        EXPECT_EQ(most, 1u) << "round " << round;
        const auto running = childPids(service.servicePid());
        ASSERT_TRUE(control.request({{"op", "stop"}, {"configuration", id}}));
        ASSERT_TRUE(control.event(statusIs(id, 1)));
        // What is left is the provider launched ahead for the next start, never the one that ran.
        ASSERT_TRUE(waitUntil([&] {
            const auto now = childPids(service.servicePid());
            return now.size() <= 1 && std::ranges::find_first_of(now, running) == now.end();
        }));
    }
}

// Nothing the service sends back repeats a secret: start options, provider replies and error texts
// are masked. A tunnel that ends by itself says why, once; a stop that was asked for says nothing.
TEST(TunnelService, RepliesCarryNoSecretAndADropCarriesItsReason) {
    ServiceHarness service;
    ASSERT_TRUE(service.start());
    RawClient control(service.socketPath());
    const std::string id = prepareTestTunnel(control);
    ASSERT_FALSE(id.empty());
    const json options = {
        {"subuuid", "SUB-SECRET-1"}, {"host", "http://u:PW-7@127.0.0.1:1/x"}, {"nodeName", "n"}};
    ASSERT_TRUE(
        control.request({{"op", "start"}, {"configuration", id}, {"options", options}})->value("ok", false));
    ASSERT_TRUE(control.event(statusIs(id, 3)));

    auto status = control.request({{"op", "status"}, {"configuration", id}});
    ASSERT_TRUE(status);
    auto echo = control.request(
        {{"op", "message"}, {"configuration", id}, {"data", tunnelproto::toBase64("say SUB-SECRET-1")}});
    ASSERT_TRUE(echo);
    const auto reply = tunnelproto::fromBase64((*echo)["result"]["data"]);
    ASSERT_TRUE(reply);
    control.send(
        {{"op", "message"},
         {"configuration", id},
         {"data", tunnelproto::toBase64("fail.隧道主机无法连接：http://u:PW-7@h.example/x SUB-SECRET-1")}});
    auto dropped = control.event(statusIs(id, 1));
    ASSERT_TRUE(dropped);
    auto after = control.request({{"op", "status"}, {"configuration", id}});
    ASSERT_TRUE(after);

    const std::string texts[] = {status->dump(), reply->toStdString(), dropped->dump(), after->dump()};
    for (const std::string& text : texts)
        for (const char* secret : {"SUB-SECRET-1", "PW-7"})
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ((*status)["result"]["options"]["nodeName"], "n");
    EXPECT_EQ((*status)["result"]["options"]["host"], "http://127.0.0.1:1/x");
    EXPECT_NE(dropped->value("error", "").find("隧道主机无法连接：http://h.example/x"), std::string::npos)
        << dropped->dump();

    // A stop the user asked for is no failure.
    ASSERT_TRUE(control.request({{"op", "start"}, {"configuration", id}})->value("ok", false));
    ASSERT_TRUE(control.event(statusIs(id, 3)));
    ASSERT_TRUE(control.request({{"op", "stop"}, {"configuration", id}}));
    auto stopped = control.event(statusIs(id, 1));
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->contains("error")) << stopped->dump();
}

// An activation that the frozen service never answers fails by the request deadline; the result
// that comes after the service resumes finds nobody waiting.
TEST(TunnelServiceClient, ActivationHasADeadlineAndALateResultIsDropped) {
    ServiceHarness service;
    ASSERT_TRUE(service.start());
    TunnelServiceClient::Options options;
    options.socketPath = service.socketPath();
    options.requestTimeoutMs = 500;
    TunnelServiceClient client(options);
    ASSERT_TRUE(loadAllError(client) == std::nullopt);

    ::kill(static_cast<pid_t>(service.servicePid()), SIGSTOP);
    int finished = 0;
    std::optional<TunnelError> failed;
    TunnelServiceClient::ActivationCallbacks callbacks;
    callbacks.finished = [&](int) { ++finished; };
    callbacks.failed = [&](const TunnelError& e) { failed = e; };
    client.submitActivationRequest(nullptr, kTunnelBundleId, extensionPackage(testPackageRoot()), callbacks);
    EXPECT_TRUE(waitUntil([&] { return failed.has_value(); }, std::chrono::seconds(3)));
    ::kill(static_cast<pid_t>(service.servicePid()), SIGCONT);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, tunnelproto::ServiceUnavailable);
    // The service now answers and installs; the client has given up on the request.
    EXPECT_TRUE(loadAllError(client) == std::nullopt);
    EXPECT_EQ(finished, 0);
}
