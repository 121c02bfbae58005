// The real client under a file-descriptor store (the in-process emulator of
// systemd's), against the development gate and the test's relay peer: a restart
// hands the ports and the live plain tunnels to the store, and the next instance
// takes them back. The relay peer echoes, so that what the local program reads back
// is checked against what it sent: both directions at once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client_sandbox.h"
#include "demo_gate.h"
#include "fd_store_emulator.h"
#include "log_text.h"
#include "peer_process.h"
#include "port_for_the_client.h"
#include "process/fd_store_client.h"
#include "process/sealed_memfd.h"
#include "process/util.h"
#include "relay_peer.h"
#include "text_file.h"
#include "tunnel_traffic.h"
#include "wait_until.h"

namespace {

using namespace client_test;
using namespace std::chrono_literals;
using devkit::relay_peer;
using devkit::relay_step;

const char* const kPassword = "demo-password";

// One local program that sends patterned bytes at a steady pace and reads back the
// echo, checking each byte as it comes: a byte lost, doubled or reordered in either
// direction shows as the first offset where the echo differs.
class EchoStream {
public:
    EchoStream(int port, std::size_t total, unsigned seed) : total(total), seed(seed) {
        fd = connectTo(port);
        if (fd < 0) return;
        writer = std::thread([this] { write(); });
        reader = std::thread([this] { read(); });
    }
    ~EchoStream() {
        done = true;
        wakeReader();
        if (writer.joinable()) writer.join();
        if (reader.joinable()) reader.join();
        if (fd >= 0) ::close(fd);
    }
    bool connected() const { return fd >= 0; }
    // The program closes its socket (after finish).
    void closeNow() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // The program sends nothing more (and reads on). A send that meets a reset takes
    // the socket's error, and the read after it sees a plain end: a test that asks how
    // the read side ended stops the writes first.
    void stopWriting() {
        writesDone = true;
        if (writer.joinable()) writer.join();
    }
    // Waits for every byte to come back (or the stream to fail).
    bool finish(std::chrono::milliseconds limit) {
        const bool whole = waitUntil([&] { return received >= total || failed; }, limit);
        done = true;
        wakeReader();
        if (writer.joinable()) writer.join();
        reader.join();
        return whole && !failed && received == total;
    }
    std::atomic<std::size_t> sent{0};
    std::atomic<std::size_t> received{0};
    // The program stops reading while set; writeBlocked: its socket has taken nothing
    // for 100 ms (every queue on the way is full).
    std::atomic<bool> holdReading{false};
    void hold(bool on) {
        holdReading = on;
        wakeReader();
    }
    std::atomic<bool> writeBlocked{false};
    std::atomic<bool> failed{false};
    // How the read side ended: 0 still open, else the errno (or -1 for a clean end).
    std::atomic<int> readEnd{0};
    std::string why;

private:
    void wakeReader() {
        std::lock_guard<std::mutex> lock(holdMutex);
        holdChanged.notify_all();
    }
    void write() {
        std::vector<char> chunk(kChunk);
        while (!done && !writesDone && sent < total) {
            const std::size_t n = std::min(kChunk, total - sent);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = patternByte(sent + i, seed);
            std::size_t off = 0;
            while (off < n && !done && !writesDone) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 100) <= 0) {
                    writeBlocked = true;
                    continue;
                }
                writeBlocked = false;
                const ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
                if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (w <= 0) return;
                off += static_cast<std::size_t>(w);
            }
            sent += off;
            std::this_thread::sleep_for(kPace);
        }
    }
    void read() {
        std::vector<char> buf(65536);
        while (!done || received < sent) {
            {
                // Held: no read until the test lets go or the stream is finished.
                std::unique_lock<std::mutex> lock(holdMutex);
                holdChanged.wait(lock, [&] { return !holdReading || done; });
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                if (done) return;
                continue;
            }
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                readEnd = n == 0 ? -1 : errno;
                if (received < total) failed = true;
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != patternByte(received + i, seed)) {
                    why = "echo differs at offset " + std::to_string(received + i);
                    failed = true;
                    return;
                }
            }
            received += static_cast<std::size_t>(n);
        }
    }

    static constexpr std::size_t kChunk = 32768;
    static constexpr std::chrono::milliseconds kPace{4};
    const std::size_t total;
    const unsigned seed;
    int fd = -1;
    std::atomic<bool> done{false};
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    std::atomic<bool> writesDone{false};
    std::thread writer;
    std::thread reader;
};

// Sends n patterned bytes on fd and reads them back from the echo, within 10 s.
bool echoOnce(int fd, std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = patternByte(i, seed);
    std::size_t sentBytes = 0;
    std::size_t got = 0;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, static_cast<short>(POLLIN | (sentBytes < n ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if ((p.revents & POLLOUT) && sentBytes < n) {
            const ssize_t w = ::send(fd, out.data() + sentBytes, n - sentBytes, MSG_NOSIGNAL);
            if (w > 0) sentBytes += static_cast<std::size_t>(w);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) return false;
            for (ssize_t i = 0; i < r; ++i) {
                if (buf[i] != out[got + i]) return false;
            }
            got += static_cast<std::size_t>(r);
        }
    }
    return got == n;
}

// Whether the peer of fd has reset it: a read that fails with ECONNRESET, within limit.
bool seesReset(int fd, std::chrono::milliseconds limit) {
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return errno == ECONNRESET;
        if (n == 0) return false;
    }
    return false;
}

// Puts fd in the store under name in place of what the stopped client left there,
// as a writer of the store's other than the client, and closes it.
::testing::AssertionResult replaceStored(FdStoreEmulator& store, const std::string& name, int fd) {
    fd_store_client writer(store.address(), 8);
    std::string error;
    const bool stored = writer.remove(name, error) && writer.store(name, fd, error);
    ::close(fd);
    store.settle();
    if (!stored) return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
}

// The client under a store, with devgate handing out flags for one mapping and the
// relay peer echoing every tunnel.
class UnderStore : public ::testing::Test {
protected:
    void SetUp() override {
        relay.setScript({relay_step::Send(relay_peer::answer('b', "R")), relay_step::Echo()});
        static const int port = portForTheClient();
        mappedPort = port;
        writeFile(box.dir + "/gate.ini", demoGateIni(0, relay.port(), kPassword, mappedPort, 9));
        startGate();
    }
    // devgate on a port of its own, and the client's configuration pointed at it.
    void startGate() {
        gate = std::make_unique<PeerProcess>(box.dir, "devgate",
                                             std::vector<std::string>{"-c", box.dir + "/gate.ini"});
        ASSERT_TRUE(gate->waitOutput("devgate listening on")) << gate->output();
        box.port = gate->listenPort();
        gate->command("startconn external R-");
        box.writeConfig();
    }
    void TearDown() override {
        if (client > 0) stopChild(client);
    }
    // The next instance, as the store's restart job starts it (the first: an empty store).
    void startClient(FdStoreEmulator& store, std::vector<std::string> env = {}) {
        ChildOptions options = foregroundOptions(box);
        options.env = std::move(env);
        client = store.startNext({box.exe(), "-d", "demo", kPassword}, options);
        ++starts;
    }
    // A start with or without the store's variables.
    void startPlain(std::vector<std::string> env) {
        ChildOptions options = foregroundOptions(box);
        options.env = std::move(env);
        client = spawnChild({box.exe(), "-d", "demo", kPassword}, options);
        ++starts;
    }
    std::string clientOut() const { return foregroundOutput(box); }
    bool waitReady() const { return opensPort(box, mappedPort, starts, 10s); }
    int stopClient() {
        const int status = stopChild(client, 10s);
        client = -1;
        return status;
    }

    ClientSandbox box;
    relay_peer relay;
    std::unique_ptr<PeerProcess> gate;
    int mappedPort = 0;
    pid_t client = -1;
    std::size_t starts = 0;
};

// Both data paths: spliced (the bytes held at the stop are in the move's pipe) and
// buffered (relay_splice=0: a buffer's bytes go into a pipe of their own); and a
// program that reads on all along, or one that has stopped reading, so that at the
// stop every queue is full and both directions hold bytes in the client.
class UnderStorePaths : public UnderStore,
                        public ::testing::WithParamInterface<std::tuple<bool, bool>> {
protected:
    bool spliced() const { return std::get<0>(GetParam()); }
    bool fullQueues() const { return std::get<1>(GetParam()); }
};

TEST_P(UnderStorePaths, ATunnelCarriesDataWithoutPauseThroughARestart) {
    if (!spliced()) {
        writeFile(box.dir + "/client.conf", readFile(box.dir + "/client.conf") + "relay_splice=0\n");
    }
    FdStoreEmulator store(64);
    startClient(store);
    ASSERT_TRUE(waitReady()) << clientOut();

    EchoStream stream(mappedPort, 24u << 20, 7);
    ASSERT_TRUE(stream.connected());
    ASSERT_TRUE(waitUntil([&] { return stream.received > (1u << 20); }, 10s));
    // The program stops reading until every queue on the way is full: at the stop both
    // directions then hold bytes in the client, in a pipe or a buffer.
    if (fullQueues()) {
        stream.hold(true);
        ASSERT_TRUE(waitUntil([&] { return stream.writeBlocked.load(); }, 20s));
    }

    ASSERT_EQ(stopClient(), 0) << box.workerLog();
    store.settle();
    const std::vector<std::string> kept = store.names();
    EXPECT_EQ(kept.size(), store.count());
    // The first tunnel's descriptors are named in turn: its sockets, then its pipes.
    for (const char* name : {"state", "0", "1"}) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end()) << name;
    }
    if (fullQueues()) {
        for (const char* name : {"2", "3"}) {
            EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end()) << name;
        }
    }
    EXPECT_NE(std::find(kept.begin(), kept.end(), "port-" + std::to_string(mappedPort)),
              kept.end());
    const std::size_t atStop = stream.received;

    startClient(store);
    stream.hold(false);
    EXPECT_TRUE(stream.finish(60s)) << stream.why << " received " << stream.received;
    EXPECT_GT(stream.received, atStop) << "the tunnel moved on after the restart";
    EXPECT_EQ(relay.connectionCount(), 1u) << "the relay saw one connection all along";
    EXPECT_FALSE(relay.info(0).client_closed);
    // Every name taken back has left the store, so that the tunnel's end reaches the
    // relay when it comes.
    EXPECT_TRUE(waitUntil([&] { return store.count() == 0; }, 5s)) << store.names().size();
    const std::string log = box.workerLog();
    EXPECT_NE(log.find("handOver| ports=1| tunnels=1|"), std::string::npos) << log;
    EXPECT_NE(log.find("takeBack| ports=1| tunnels=1|"), std::string::npos) << log;
    // The program's end now reaches the relay as a clean one: nothing else holds the
    // tunnel's sockets.
    stream.closeNow();
    EXPECT_TRUE(relay.waitDone(0, 10s));
    EXPECT_EQ(relay.info(0).client_end, "eof");
}

INSTANTIATE_TEST_SUITE_P(Paths, UnderStorePaths,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                             return std::string(std::get<0>(info.param) ? "splice" : "buffered") +
                                    (std::get<1>(info.param) ? "_fullQueues" : "_flowing");
                         });

TEST_F(UnderStore, NewConnectionsEveryFewMillisecondsThroughARestartAreAllServed) {
    FdStoreEmulator store(64);
    startClient(store);
    ASSERT_TRUE(waitReady()) << clientOut();

    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::atomic<int> failed{0};
    // Set while no instance runs: connections made then wait in the handed-over queue.
    std::atomic<bool> gap{false};
    std::atomic<int> madeInGap{0};
    std::vector<std::thread> programs;
    std::thread opener([&] {
        for (unsigned i = 0; !stop; ++i) {
            if (gap) ++madeInGap;
            programs.emplace_back([&, i] {
                if (roundTrip(mappedPort, 4096, 100 + i)) {
                    ++served;
                } else {
                    ++failed;
                }
            });
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return served >= 20; }, 10s));
    ::kill(client, SIGTERM);
    ASSERT_EQ(ClientSandbox::waitExit(client, 10s), 0);
    gap = true;
    // A few programs connect while no instance runs.
    ASSERT_TRUE(waitUntil([&] { return madeInGap >= 3; }, 5s));
    startClient(store);
    ASSERT_TRUE(waitReady()) << clientOut();
    gap = false;
    const int before = served;
    EXPECT_TRUE(waitUntil([&] { return served >= before + 20; }, 10s));
    stop = true;
    opener.join();
    for (std::thread& t : programs) t.join();
    EXPECT_EQ(failed, 0) << "of " << served + failed;
}

TEST_F(UnderStore, AFlushedStoreResetsTheLocalProgramAndEndsTheRelayConnection) {
    FdStoreEmulator store(64);
    startClient(store);
    ASSERT_TRUE(waitReady()) << clientOut();
    EchoStream stream(mappedPort, 64u << 20, 3);
    ASSERT_TRUE(stream.connected());
    ASSERT_TRUE(waitUntil([&] { return stream.received > (1u << 20); }, 10s));

    ASSERT_EQ(stopClient(), 0);
    store.settle();
    ASSERT_GT(store.count(), 2u);
    stream.stopWriting();
    // The service stopped for good: the store closes what it holds.
    store.flush();
    EXPECT_TRUE(waitUntil([&] { return stream.readEnd != 0; }, 10s));
    EXPECT_EQ(stream.readEnd, ECONNRESET) << "a cut must not look like an end";
    ASSERT_TRUE(relay.waitDone(0, 10s));
    EXPECT_NE(relay.info(0).client_end, "eof") << "the relay connection ends as a reset";
    stream.finish(0ms);
}

TEST_F(UnderStore, WithoutFdstoreAStopEndsTunnelsAsBefore) {
    // A service manager without a store (or one that does not offer it): nothing
    // is handed over, and the tunnel ends at the stop as it always has.
    FdStoreEmulator store(64);
    startPlain({"NOTIFY_SOCKET=" + store.address()});
    ASSERT_TRUE(waitReady()) << clientOut();
    const int fd = connectTo(mappedPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(relay.waitConnections(1, 10s));
    ASSERT_EQ(stopClient(), 0);
    ASSERT_TRUE(relay.waitDone(0, 10s));
    store.settle();
    EXPECT_EQ(store.count(), 0u);
    EXPECT_TRUE(store.sawLine("STOPPING=1"));
    EXPECT_EQ(box.workerLog().find("handOver|"), std::string::npos);
    ::close(fd);
}

TEST_F(UnderStore, AStateOfAnOlderVersionIsRefusedAndItsTunnelsReset) {
    FdStoreEmulator store(64);
    startClient(store);
    ASSERT_TRUE(waitReady()) << clientOut();
    const int fd = connectTo(mappedPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(relay.waitConnections(1, 10s));
    ASSERT_TRUE(waitUntil([&] { return box.workerLog().find("on_startProxy|") != std::string::npos; }));
    ASSERT_EQ(stopClient(), 0);
    store.settle();

    // What an older client would have left: the same layout under version 0.
    std::string error;
    std::string old("CLHS\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    const int memfd = sealed_memfd::create("old", old, error);
    ASSERT_GE(memfd, 0) << error;
    ASSERT_TRUE(replaceStored(store, "state", memfd));

    startClient(store);
    ASSERT_TRUE(waitReady()) << clientOut();
    EXPECT_TRUE(seesReset(fd, 10s));
    EXPECT_TRUE(relay.waitDone(0, 10s));
    EXPECT_NE(box.workerLog().find("handover state version 0 is not supported"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return store.count() == 0; }, 5s));
    // The port opens again on the gate's order, as at any start.
    EXPECT_TRUE(roundTrip(mappedPort, 10000, 5));
    ::close(fd);
}

TEST_F(UnderStore, ADescriptorThatIsNotWhatItsNameSaysIsClosedAndItsTunnelReset) {
    FdStoreEmulator store(64);
    startClient(store);
    ASSERT_TRUE(waitReady()) << clientOut();
    const int fd = connectTo(mappedPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(echoOnce(fd, 1000, 9));
    ASSERT_EQ(stopClient(), 0);
    store.settle();

    // The tunnel's local socket replaced by a datagram socket under its name: the store
    // closes the real one (with SO_LINGER 0: the program sees a reset).
    const int impostor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(replaceStored(store, "0", impostor));
    EXPECT_TRUE(seesReset(fd, 5s));

    startClient(store);
    ASSERT_TRUE(waitReady()) << clientOut();
    EXPECT_TRUE(relay.waitDone(0, 10s)) << "the relay side is not left open";
    EXPECT_NE(relay.info(0).client_end, "eof");
    EXPECT_NE(box.workerLog().find("local socket is no TCP socket| msg=tunnel not resumed, reset|"),
              std::string::npos)
        << box.workerLog();
    EXPECT_TRUE(waitUntil([&] { return store.count() == 0; }, 5s));
    EXPECT_TRUE(roundTrip(mappedPort, 10000, 6)) << "the port was taken back all the same";
    ::close(fd);
}

TEST_F(UnderStore, ATunnelOutlivesARestartWhoseLoginFindsNoGate) {
    FdStoreEmulator store(64);
    startClient(store);
    ASSERT_TRUE(waitReady()) << clientOut();
    const int fd = connectTo(mappedPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(echoOnce(fd, 1000, 4));
    ASSERT_EQ(stopClient(), 0);

    // The gate is down at the restart: the first login fails (status 3) and the
    // worker ends, handing the tunnel back to the store on its way out.
    gate.reset();
    startClient(store);
    EXPECT_EQ(ClientSandbox::waitExit(client, 30s), 3) << clientOut();
    client = -1;
    store.settle();
    const std::vector<std::string> kept = store.names();
    EXPECT_NE(std::find(kept.begin(), kept.end(), "0"), kept.end());
    EXPECT_FALSE(relay.info(0).done);

    // The gate is back (on a port of its own): the tunnel still carries.
    startGate();
    startClient(store);
    EXPECT_TRUE(echoOnce(fd, 100000, 5)) << clientOut();
    EXPECT_EQ(relay.connectionCount(), 1u);
    ::close(fd);
}

TEST_F(UnderStore, TunnelsBeyondTheLimitEndAsAtAnyStopTheLongestLivedAreKept) {
    // Room for the port, the state and one idle tunnel's two sockets: the second,
    // younger tunnel ends at the stop as it would without a store.
    FdStoreEmulator store(5);
    startClient(store);
    ASSERT_TRUE(waitReady()) << clientOut();
    const int older = connectTo(mappedPort);
    ASSERT_GE(older, 0);
    ASSERT_TRUE(echoOnce(older, 1000, 1));
    const int younger = connectTo(mappedPort);
    ASSERT_GE(younger, 0);
    ASSERT_TRUE(echoOnce(younger, 1000, 2));
    ASSERT_EQ(stopClient(), 0);
    EXPECT_TRUE(relay.waitDone(1, 10s)) << "the younger tunnel ended at the stop";
    EXPECT_FALSE(relay.info(0).done) << "the older one waits in the store";
    store.settle();
    EXPECT_EQ(store.refused(), 0u) << "never more than the limit sent";
    EXPECT_EQ(store.count(), 4u);
    EXPECT_NE(box.workerLog().find("left_out=1|"), std::string::npos) << box.workerLog();
    startClient(store);
    EXPECT_TRUE(echoOnce(older, 100000, 3)) << "the older tunnel goes on";
    // Back in the table and the gauges, with what it carried before the restart.
    RunResult status;
    const std::string counts = "\"port\":" + std::to_string(mappedPort) +
                               ",\"age_s\":";
    EXPECT_TRUE(waitUntil([&] {
        status = box.run({"status", "--json"});
        return status.out.find("\"bytes_to_relay\":101000,\"bytes_from_relay\":101000") !=
               std::string::npos;
    })) << status.out << status.err;
    EXPECT_NE(status.out.find(counts), std::string::npos) << status.out;
    ::close(older);
    ::close(younger);
}

}  // namespace
