// Black-box tests of the built programs: command-line messages and exit codes, the READY
// line, binding, and the parent watch. Everything talks over loopback only.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/process_status.h"
#include "tests/tts-server/support/speech_server_fixture.h"

namespace tts_server_testing {
namespace {

namespace fs = std::filesystem;

// Runs the built executables as child processes and checks their exit codes, their exact output
// and their replies over loopback. The command-line tests go through run(), which waits for the
// program to end; the ProgramTest cases work beside a server that the fixture has already started,
// and most start more of their own. Such a server's first line must parse as a READY line before a
// test uses it, since the port and token for later requests come from there. Refused command lines
// exit with 2, a port that cannot be bound with 1, and a vanished parent with 0.
const std::string k_usage = "usage: quillmarsh-tts --root <dir> [--port 0] [--parent-pid <pid>]\n";

// A listening socket on a port the system chose; the port stays taken while it lives.
class TakenPort {
public:
    TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address went in with port zero, so bind lets the system pick one and getsockname
        // writes the choice back into the same struct. If a call fails, the chain stops and port()
        // stays 0.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~TakenPort() { ::close(fd_); }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;

    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

struct Finished {
    // Empty when wait_exit has no exit code to give. An empty optional equals no number, so the
    // comparisons with 2 and 0 then fail instead of passing by accident.
    std::optional<int> code;
    std::string out;
    std::string err;
};

// Collects the output only after the exit, so the texts are compared whole. Meant for command
// lines that end by themselves, not for one that starts serving.
Finished run(const std::string& executable, const std::vector<std::string>& args) {
    ServerProcess process(executable, args);
    Finished result;
    result.code = process.wait_exit();
    result.out = process.standard_output();
    result.err = process.standard_error();
    return result;
}

TEST(ProgramCommandLine, RefusalsPrintTheReasonAndTheUsageAndExitTwo) {
    TemporaryRoot root;
    const std::string file = root.write("file", "x");
    // Arguments are taken from left to right: --bogus is refused before the --version behind it is
    // seen. A flag that lacks its value is reported as unknown, not as missing a value. 4294967296
    // is 2^32, which cut to 32 bits would be 0 and pass as a valid port. In the last case the
    // second root is the one judged, so a good first one does not help.
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{}, "--root is required"},
        {{"--port", "0"}, "--root is required"},
        {{"--root", ""}, "--root is required"},
        {{"--bogus", "--version"}, "unknown argument --bogus"},
        {{"--root"}, "unknown argument --root"},
        {{"--root", root.path(), "--port"}, "unknown argument --port"},
        {{"--root", root.path(), "--parent-pid"}, "unknown argument --parent-pid"},
        {{"--root", root.path(), "--Root", root.path()}, "unknown argument --Root"},
        {{"--root", root.path(), "--port", "-1"}, "--port must be 0 to 65535"},
        {{"--root", root.path(), "--port", "70000"}, "--port must be 0 to 65535"},
        {{"--root", root.path(), "--port", "4294967296"}, "--port must be 0 to 65535"},
        {{"--root", file}, "--root must be an existing directory"},
        {{"--root", root.path() + "/missing"}, "--root must be an existing directory"},
        {{"--root", root.path(), "--root", root.path() + "/missing"}, "--root must be an existing directory"},
    };
    for (const auto& c : cases) {
        const Finished result = run(QUILLMARSH_TTS, c.args);
        std::string shown;
        // The brackets make an empty argument visible: --root with an empty value shows as
        // [--root][].
        for (const std::string& arg : c.args) shown += "[" + arg + "]";
        EXPECT_EQ(result.code, 2) << shown;
        EXPECT_EQ(result.err, "quillmarsh-tts: " + c.reason + "\n" + k_usage) << shown;
        EXPECT_EQ(result.out, "") << shown;
    }
}

TEST(ProgramCommandLine, VersionIsAnsweredBeforeTheRootIsLookedAt) {
    // The bad directory and the port 70000 would each be refused with exit code 2 if they were
    // checked while the arguments are read. --bogus stands behind --version and is never reached.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                                 std::vector<std::string>{"--root", "/no/such/dir", "--version"},
                                                 std::vector<std::string>{"--port", "70000", "--version", "--bogus"}}) {
        const Finished result = run(QUILLMARSH_TTS, args);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.out, "0.9.5-qm.3\n");
        EXPECT_EQ(result.err, "");
    }
}

class ProgramTest : public SpeechServerTest {};

TEST_F(ProgramTest, ReadyLineCarriesTheChosenPortAFreshTokenAndThePid) {
    // SetUp read the fixture server's line; it must name that process and answer on that port.
    EXPECT_EQ(ready_.pid, server_->pid());
    EXPECT_EQ(get("/version").status, 200);
    // Compared after a request has been answered, so output written while serving would show up
    // here too.
    EXPECT_EQ(server_->standard_output(), server_->first_line()) << "nothing but the READY line";

    // "abc" means any port; each process draws its own token.
    auto other = start(QUILLMARSH_TTS, {"--port", "abc"});
    const std::optional<Ready> ready = parse_ready_line(other->first_line());
    ASSERT_TRUE(ready);
    // Both servers are running at this point, so the system cannot have given them the same port.
    EXPECT_NE(ready->port, ready_.port);
    EXPECT_NE(ready->token, ready_.token);
    EXPECT_EQ(ready->pid, other->pid());
}

// Connections, model files and WAVs all take descriptors: the program takes what its hard
// limit allows, however low the soft limit it was started with.
TEST_F(ProgramTest, TheSoftDescriptorLimitIsRaisedToTheHardLimit) {
    // The rows cover a wide gap between soft and hard, no gap, and a gap of one.
    const struct {
        DescriptorLimit started;
        std::uint64_t soft;
    } cases[] = {
        {{256, 4096}, 4096},
        {{1024, 1024}, 1024},
        {{300, 301}, 301},
    };
    for (const auto& c : cases) {
        ServerProcess process(QUILLMARSH_TTS, {"--root", root()}, c.started);
        // Waiting for the READY line ensures that the limit is read from a program that has
        // finished starting.
        ASSERT_TRUE(parse_ready_line(process.first_line())) << process.standard_error();
        const std::optional<test_support::OpenFilesLimit> in_force = test_support::open_files_limit_of(process.pid());
        ASSERT_TRUE(in_force);
        EXPECT_EQ(in_force->soft, c.soft) << c.started.soft << "/" << c.started.hard;
    }
}

TEST_F(ProgramTest, ARequestedPortIsBoundExactly) {
    int port = 0;
    {
        // The inner scope closes the probe before the program starts; while it lived, the port
        // would count as in use.
        const TakenPort probe;
        port = probe.port();
    }
    auto other = start(QUILLMARSH_TTS, {"--port", std::to_string(port)});
    const std::optional<Ready> ready = parse_ready_line(other->first_line());
    ASSERT_TRUE(ready) << other->standard_error();
    EXPECT_EQ(ready->port, port);
    EXPECT_EQ(exchange(port, "GET", "/version", "Bearer " + ready->token).status, 200);
}

TEST_F(ProgramTest, APortInUseEndsTheProgramWithExitOne) {
    // Lives to the end of the test, so the port is still held while the blocked program tries to
    // bind it.
    const TakenPort taken;
    auto blocked = start(QUILLMARSH_TTS, {"--port", std::to_string(taken.port())});
    EXPECT_EQ(blocked->wait_exit(), 1);
    EXPECT_EQ(blocked->standard_error(), "quillmarsh-tts: cannot listen on 127.0.0.1:" + std::to_string(taken.port()) + "\n");
    EXPECT_EQ(blocked->standard_output(), "");

    // Nor may a second server share the first one's port (and so its connections).
    auto second = start(QUILLMARSH_TTS, {"--port", std::to_string(ready_.port)});
    EXPECT_EQ(second->wait_exit(), 1);
    EXPECT_EQ(second->standard_error(), "quillmarsh-tts: cannot listen on 127.0.0.1:" + std::to_string(ready_.port) + "\n");
}

TEST_F(ProgramTest, TheLastRootCounts) {
    TemporaryRoot first;
    const std::string outside = first.write("m.json", R"({"family":"qwen3_tts"})");
    const std::string inside = root_->write("m.json", R"({"family":"qwen3_tts"})");
    // Uses the test engine because the small JSON models have to load here; the shipped program
    // refuses them.
    ServerProcess two_roots(QUILLMARSH_TTS_TEST_ENGINE, {"--root", first.path(), "--root", root()});
    const std::optional<Ready> ready = parse_ready_line(two_roots.first_line());
    ASSERT_TRUE(ready);
    const auto load = [&](const std::string& path) {
        return exchange(ready->port, "POST", "/load", "Bearer " + ready->token,
                        R"({"family":"qwen3_tts","path":")" + path + R"(","sha256":")" + file_sha256(path) + R"("})");
    };
    // This file lies inside the first root, so it would be accepted if the first root counted or
    // if the roots added up.
    EXPECT_EQ(load(outside).body, R"({"error":"outside_root"})");
    EXPECT_EQ(load(inside).status, 200);
}

TEST_F(ProgramTest, EndsWithExitZeroOnceItsParentIsGone) {
    // Taken before the parent is ended, so the measured time covers the whole delay.
    const auto ended = std::chrono::steady_clock::now();
    const pid_t parent = parent_->pid();
    parent_->end();
    EXPECT_EQ(server_->wait_exit(), 0);
    // Generous against a loaded machine; a once-a-second poll would still make it.
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(3));
    EXPECT_EQ(server_->standard_error(), "quillmarsh-tts: parent " + std::to_string(parent) + " is gone, exiting\n");
}

TEST_F(ProgramTest, ParentIdsThatCannotBeWatchedAreIgnored) {
    // A child that has already gone and been reaped: its id is free.
    const pid_t gone = ::fork();
    // _exit leaves the child without running the exit handlers or flushing the buffers it
    // inherited from the test program.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // Keeps all three servers running side by side, so a single wait of 1.5 seconds covers them
    // all.
    std::vector<std::unique_ptr<ServerProcess>> servers;
    // Cut to 32 bits the third would watch the gone child and exit at once.
    for (const std::string& id : {std::string("0"), std::string("-7"), std::to_string((1LL << 32) + gone)}) {
        // With a gone id of 1234 the third argument is 4294968530, whose low 32 bits are 1234
        // again.
        servers.push_back(std::make_unique<ServerProcess>(
            QUILLMARSH_TTS, std::vector<std::string>{"--root", root(), "--parent-pid", id}));
        ASSERT_TRUE(parse_ready_line(servers.back()->first_line())) << id;
    }
    // A watch of a gone process ends the program at once; none may have.
    EXPECT_EQ(servers[0]->wait_exit(std::chrono::milliseconds(1500)), std::nullopt);
    // No further waiting is needed: the other servers had the same 1.5 seconds in which to end.
    for (const auto& server : servers) EXPECT_EQ(server->wait_exit(std::chrono::milliseconds(0)), std::nullopt);

    // The watched id of a process that is already gone ends the program at once.
    ServerProcess orphan(QUILLMARSH_TTS, {"--root", root(), "--parent-pid", std::to_string(gone)});
    EXPECT_EQ(orphan.wait_exit(), 0);
    EXPECT_EQ(orphan.standard_error(), "quillmarsh-tts: parent " + std::to_string(gone) + " is gone, exiting\n");
}

TEST_F(ProgramTest, TheShippedProgramLoadsNoScriptedModel) {
    auto shipped = start(QUILLMARSH_TTS);
    const std::optional<Ready> ready = parse_ready_line(shipped->first_line());
    ASSERT_TRUE(ready);
    // The same kind of file loads under the test engine, so the refusal below comes from the
    // program and not from the path or the digest.
    const std::string model = root_->write("m.json", R"({"family":"qwen3_tts","frames":10})");
    const Reply reply =
        exchange(ready->port, "POST", "/load", "Bearer " + ready->token,
                 R"({"family":"qwen3_tts","path":")" + model + R"(","sha256":")" + file_sha256(model) + R"("})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(reply.body.starts_with(R"({"error":"load_failed","detail":")")) << reply.body;
    const Reply status = exchange(ready->port, "GET", "/status", "Bearer " + ready->token);
    // Only the start is compared, because the memory figure that follows varies. The null shows
    // that the failed load left no model behind.
    EXPECT_TRUE(status.body.starts_with(R"({"loaded":null,"rssBytes":)")) << status.body;
}

}  // namespace
}  // namespace tts_server_testing
