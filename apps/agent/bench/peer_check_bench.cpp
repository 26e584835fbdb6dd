// Cost of the peer-account check that every new connection pays, on a real loopback
// connection: the kernel's socket-diagnostics lookup that the agent uses, and for
// comparison the text tables of /proc/net/tcp that it falls back to (their cost grows
// with every socket on the machine, TIME_WAIT ones included).
#include "platform/peer_table.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// One established TCP connection with both ends in this process, so the peer of `accepted` belongs
// to the account that runs the benchmark. The object owns all three descriptors until its
// destructor closes them.
struct Loopback {
  int listener = -1, client = -1, accepted = -1;
  Loopback() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 4);
    // The bind used port 0, so the kernel picked a free port; reading the name back puts that port
    // into `addr` for the connect below.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // One thread can play both sides: the kernel completes the handshake from the listen backlog,
    // so this blocking connect returns before accept is called.
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    accepted = ::accept(listener, nullptr, nullptr);
  }
  ~Loopback() {
    ::close(accepted);
    ::close(client);
    ::close(listener);
  }
};

void BM_PeerIsOwnAccount(benchmark::State& state) {
  Loopback conn;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orv::platform::peer_is_own_account(static_cast<std::uintptr_t>(conn.accepted)));
  }
  // Asked once more outside the timed loop, so that a time measured on refusals is reported as an
  // error.
  if (!orv::platform::peer_is_own_account(static_cast<std::uintptr_t>(conn.accepted))) {
    state.SkipWithError("own connection refused");
  }
}
BENCHMARK(BM_PeerIsOwnAccount);

void BM_ProcNetTcpFallback(benchmark::State& state) {
  Loopback conn;
  sockaddr_in ours{}, theirs{};
  socklen_t len = sizeof ours;
  ::getsockname(conn.accepted, reinterpret_cast<sockaddr*>(&ours), &len);
  len = sizeof theirs;
  ::getpeername(conn.accepted, reinterpret_cast<sockaddr*>(&theirs), &len);
  orv::platform::SocketEnd local, remote;
  local.addr_len = remote.addr_len = 4;
  std::memcpy(local.addr.data(), &ours.sin_addr, 4);
  std::memcpy(remote.addr.data(), &theirs.sin_addr, 4);
  // Ports are converted to host order, while the address bytes above stay in network order.
  local.port = ntohs(ours.sin_port);
  remote.port = ntohs(theirs.sin_port);
  std::size_t lines = 0;
  for (auto _ : state) {
    // The table is read afresh in every iteration, so the time covers the kernel producing the
    // text as well as the search.
    std::string text;
    const int fd = ::open("/proc/net/tcp", O_RDONLY);
    char buf[16384];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // `remote` goes before `local` because the socket sought is the client's: its own address is
    // what `accepted` sees as the peer.
    benchmark::DoNotOptimize(orv::platform::find_socket_owner(text, remote, local));
  }
  state.counters["sockets"] = static_cast<double>(lines);
}
BENCHMARK(BM_ProcNetTcpFallback)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
