// What finding the user behind a connection costs the accept loop, with N loopback connections
// open on this machine: one connection looked up alone and all N in one call; then what the
// registry's admit costs with a cap of N: up to the cap (from half the cap on each looks up its
// newcomer, the first of them those before it too), the first at the cap, and each later one at
// the cap (it looks up its newcomer and chooses among N), with and without users.
// Usage: peer_user_bench [connections...]   (default: 1 64 1024; needs 2 descriptors each)
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/limits.h"
#include "service/hub/listener/connection/connection_registry.h"
#include "service/hub/listener/peer_user.h"

#include "bench_timing.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void run(std::size_t count) {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::vector<tcp::socket> clients;
    std::vector<tcp::socket> accepted;
    std::vector<zerlo::PeerEndpoints> ends;
    for (std::size_t i = 0; i < count; ++i) {
        boost::system::error_code error;
        clients.emplace_back(context).connect(acceptor.local_endpoint(), error);
        if (!error) accepted.push_back(acceptor.accept(error));
        if (error) {
            std::printf("%zu connections: stopped at %zu: %s\n", count, i, error.message().c_str());
            return;
        }
        auto endpoints = zerlo::read_endpoints(accepted.back().native_handle());
        if (!endpoints) {
            std::printf("read_endpoints failed: %u\n", endpoints.error());
            return;
        }
        ends.push_back(*endpoints);
    }
    std::map<std::string, std::size_t> answers;
    for (const auto& found : zerlo::find_peer_users(ends)) {
        ++answers[found ? *found : "error " + std::to_string(found.error())];
    }
    const int repeats = 5;
    const double one = best_seconds(repeats, [&] {
        for (const zerlo::PeerEndpoints& end : ends) zerlo::find_peer_users({&end, 1});
    });
    const double all = best_seconds(repeats, [&] { zerlo::find_peer_users(ends); });
    std::printf("%5zu connections: one alone %8.1f us, all %5zu at once %9.1f us (%.1f us each); answers:", count,
                one / static_cast<double>(count) * 1e6, count, all * 1e6, all / static_cast<double>(count) * 1e6);
    for (const auto& [answer, times] : answers) std::printf(" %s x%zu", answer.c_str(), times);
    std::printf("\n");
    for (const bool users : {false, true}) {
        zerlo::ConnectionRegistry registry(count, users ? zerlo::peer_user_lookup() : zerlo::PeerUserLookup());
        std::vector<zerlo::ConnectionTicket> tickets;
        tickets.reserve(3 * count);
        using Clock = std::chrono::steady_clock;
        auto began = Clock::now();
        for (const zerlo::PeerEndpoints& end : ends) tickets.push_back(registry.admit(end));
        const double below = std::chrono::duration<double>(Clock::now() - began).count();
        began = Clock::now();
        tickets.push_back(registry.admit(ends[0]));
        const double first = std::chrono::duration<double>(Clock::now() - began).count();
        // A slow batch pauses lookups for ten times as long: the later ones are measured after.
        std::this_thread::sleep_for(std::chrono::duration<double>(11 * first));
        began = Clock::now();
        for (const zerlo::PeerEndpoints& end : ends) tickets.push_back(registry.admit(end));
        const double later = std::chrono::duration<double>(Clock::now() - began).count();
        std::printf("      admit, %-18s up to the cap %6.2f us, first at the cap %9.1f us, each later one %7.1f us\n",
                    users ? "with users:" : "by activity alone:", below / static_cast<double>(count) * 1e6, first * 1e6,
                    later / static_cast<double>(count) * 1e6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (counts.empty()) counts = {1, 64, 1024};
    for (std::size_t count : counts) run(count);
    return 0;
}
