#include "platform/peer_table.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

namespace orv::platform {
namespace {

SocketEnd v4(const char* ip, std::uint16_t port) {
  SocketEnd e;
  e.addr_len = 4;
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  std::memcpy(e.addr.data(), &a, 4);
  e.port = port;
  return e;
}

SocketEnd v6(const char* ip, std::uint16_t port) {
  SocketEnd e;
  e.addr_len = 16;
  in6_addr a{};
  inet_pton(AF_INET6, ip, &a);
  std::memcpy(e.addr.data(), &a, 16);
  e.port = port;
  return e;
}

// Lines as a little-endian Linux prints them: the address words as numbers, so
// 127.0.0.1 reads 0100007F; ports 8791 = 2257 and 40000 = 9C40.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2257 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:2257 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:2257 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:9C41 0100007F:2257 06 00000000:00000000 03:00000F2E 00000000     0        0 0 3 0\n"
    "   4: 0200007F:9C42 0100007F:2257 01 00000000:00000000 00:00000000 00000000 65534        0 4 1 0 20 4 30 10 -1\n";

constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:2257 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 5 1 0 20 4 30 10 -1\n"
    "   1: 00000000000000000000000001000000:9C44 00000000000000000000000001000000:2257 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 6 1 0 20 4 30 10 -1\n";

TEST(PeerTable, FindsTheOwnerOfThePeersSocket) {
  if (htonl(1) == 1) GTEST_SKIP() << "the fixture is written as a little-endian kernel prints it";
  struct Case {
    const char* name;
    const char* table;
    SocketEnd local, remote;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"the peer's end, not the agent's", kTcp, v4("127.0.0.1", 40000), v4("127.0.0.1", 8791), 1000},
      {"the agent's own accepted socket", kTcp, v4("127.0.0.1", 8791), v4("127.0.0.1", 40000), 0},
      {"TIME_WAIT belongs to nobody", kTcp, v4("127.0.0.1", 40001), v4("127.0.0.1", 8791), std::nullopt},
      {"another loopback address", kTcp, v4("127.0.0.2", 40002), v4("127.0.0.1", 8791), 65534},
      {"no such connection", kTcp, v4("127.0.0.1", 40009), v4("127.0.0.1", 8791), std::nullopt},
      {"a dual-stack peer (v4-mapped)", kTcp6, v6("::ffff:127.0.0.1", 40003), v6("::ffff:127.0.0.1", 8791), 1001},
      {"an IPv6 peer", kTcp6, v6("::1", 40004), v6("::1", 8791), 1002},
      {"v4 ends are not looked up in tcp6 form", kTcp6, v4("127.0.0.1", 40003), v4("127.0.0.1", 8791),
       std::nullopt},
      {"empty table", "", v4("127.0.0.1", 40000), v4("127.0.0.1", 8791), std::nullopt},
      {"header only", "  sl  local_address\n", v4("127.0.0.1", 40000), v4("127.0.0.1", 8791), std::nullopt},
      {"cut short after the addresses", "h\n 1: 0100007F:9C40 0100007F:2257", v4("127.0.0.1", 40000),
       v4("127.0.0.1", 8791), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_socket_owner(c.table, c.local, c.remote), c.uid) << c.name;
  }
}

}  // namespace
}  // namespace orv::platform
