// SPDX-License-Identifier: MIT
// relay: a link with round trips, for the benchmark. Listens on a loopback
// port and relays each connection to another loopback port, holding every
// chunk it carries for a set time in each direction, as a network between
// two hosts holds each packet: a round trip costs twice the hold, however
// little is sent. sshfs through it to a local sshd is a share some way off.
// Not part of fileeq.
//
//   relay LISTEN_PORT TARGET_PORT HOLD_USEC
//
// It prints "ready" on standard output once it listens, and runs until
// killed.
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// One direction of a connection: a reader takes chunks in as they come,
// a writer sends each one once it has been held long enough.
struct Direction {
    int from, to;
    std::chrono::microseconds hold;
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<std::pair<Clock::time_point, std::string>> chunks;
    bool ended = false;

    void readAll()
    {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = read(from, buffer, sizeof buffer);
            std::lock_guard<std::mutex> held(lock);
            if (n <= 0) {
                ended = true;
                arrived.notify_one();
                return;
            }
            chunks.emplace_back(Clock::now() + hold, std::string(buffer, static_cast<size_t>(n)));
            arrived.notify_one();
        }
    }

    void writeAll()
    {
        for (;;) {
            std::unique_lock<std::mutex> held(lock);
            arrived.wait(held, [this] { return ended || !chunks.empty(); });
            if (chunks.empty()) {
                shutdown(to, SHUT_WR);
                return;
            }
            auto [due, data] = std::move(chunks.front());
            chunks.pop_front();
            held.unlock();
            std::this_thread::sleep_until(due);
            for (size_t sent = 0; sent < data.size();) {
                const ssize_t n = write(to, data.data() + sent, data.size() - sent);
                if (n <= 0)
                    return;
                sent += static_cast<size_t>(n);
            }
        }
    }
};

void relay(int client, int target, std::chrono::microseconds hold)
{
    Direction up{client, target, hold, {}, {}, {}, false};
    Direction down{target, client, hold, {}, {}, {}, false};
    std::thread threads[] = {std::thread([&] { up.readAll(); }), std::thread([&] { up.writeAll(); }),
                             std::thread([&] { down.readAll(); }), std::thread([&] { down.writeAll(); })};
    for (std::thread &t : threads)
        t.join();
    close(client);
    close(target);
}

int loopbackSocket(int port, bool listening)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const sockaddr *a = reinterpret_cast<const sockaddr *>(&address);
    if (listening ? bind(s, a, sizeof address) != 0 || listen(s, 16) != 0 : connect(s, a, sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: relay LISTEN_PORT TARGET_PORT HOLD_USEC\n");
        return 2;
    }
    const int listenPort = std::atoi(argv[1]), targetPort = std::atoi(argv[2]);
    const std::chrono::microseconds hold(std::atol(argv[3]));
    const int listener = loopbackSocket(listenPort, true);
    if (listener < 0) {
        std::perror("relay: listen");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int target = loopbackSocket(targetPort, false);
        if (target < 0) {
            close(client);
            continue;
        }
        std::thread(relay, client, target, hold).detach();
    }
}
