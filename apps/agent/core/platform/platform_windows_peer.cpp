// The peer check on Windows: the system's TCP tables name the process at the other end of
// a loopback connection, and its token names the account.
#include "platform/platform.h"

#include "platform/platform_windows_internal.h"

// After windows.h:
#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace orv::platform {
namespace {

using windows_internal::current_user_sid;
using windows_internal::UniqueHandle;

// One end of a TCP connection: the address's bytes (4 or 16) and the port in network order,
// as the system's TCP tables hold them.
struct TcpEnd {
  std::array<std::uint8_t, 16> addr{};
  std::size_t addr_len = 0;
  DWORD port = 0;
};

std::optional<TcpEnd> tcp_end(const sockaddr_storage& sa) {
  TcpEnd end;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(end.addr.data(), &in.sin_addr, 4);
    end.addr_len = 4;
    end.port = in.sin_port;
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(end.addr.data(), &in6.sin6_addr, 16);
    end.addr_len = 16;
    end.port = in6.sin6_port;
  } else {
    return std::nullopt;
  }
  return end;
}

// An IPv4 address that a dual-stack socket shows as ::ffff:a.b.c.d: the other side's
// connection is in the IPv4 table under the plain address.
void unmap_v4(TcpEnd& end) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (end.addr_len == 16 && std::memcmp(end.addr.data(), kPrefix, 12) == 0) {
    std::memmove(end.addr.data(), end.addr.data() + 12, 4);
    end.addr_len = 4;
  }
}

TcpEnd mapped_v6(const TcpEnd& v4) {
  if (v4.addr_len != 4) return v4;
  TcpEnd out = v4;
  out.addr.fill(0);
  out.addr[10] = out.addr[11] = 0xff;
  std::memcpy(out.addr.data() + 12, v4.addr.data(), 4);
  out.addr_len = 16;
  return out;
}

// The system's TCP table of one address family with each connection's owning process.
// nullopt when the system cannot give it.
std::optional<std::vector<std::byte>> tcp_table(ULONG family) {
  std::vector<std::byte> buffer(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    // Connections come and go between the two calls: some room to spare.
    buffer.resize(static_cast<std::size_t>(size) + 64 * sizeof(MIB_TCP6ROW_OWNER_PID));
  }
  return std::nullopt;
}

// The process that owns the connection whose own end is `local` and whose other end is
// `remote`. Connections in TIME_WAIT belong to nobody and are skipped.
std::optional<DWORD> tcp_owner(const TcpEnd& local, const TcpEnd& remote) {
  if (local.addr_len == 4) {
    const auto table = tcp_table(AF_INET);
    if (!table) return std::nullopt;
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = t->table[i];
      if (row.dwState == MIB_TCP_STATE_TIME_WAIT) continue;
      if ((row.dwLocalPort & 0xffff) == local.port && (row.dwRemotePort & 0xffff) == remote.port &&
          std::memcmp(&row.dwLocalAddr, local.addr.data(), 4) == 0 &&
          std::memcmp(&row.dwRemoteAddr, remote.addr.data(), 4) == 0) {
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  const auto table = tcp_table(AF_INET6);
  if (!table) return std::nullopt;
  const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = t->table[i];
    if (row.dwState == MIB_TCP_STATE_TIME_WAIT) continue;
    if ((row.dwLocalPort & 0xffff) == local.port && (row.dwRemotePort & 0xffff) == remote.port &&
        std::memcmp(row.ucLocalAddr, local.addr.data(), 16) == 0 &&
        std::memcmp(row.ucRemoteAddr, remote.addr.data(), 16) == 0) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

// True when process `pid` runs as the same account as this one. A process we may not
// even ask about (another user's, a protected one) is not ours.
bool process_is_own_account(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return true;
  if (pid == 0) return false;  // the idle process: an owner the system could not name
  const std::vector<std::byte> me = current_user_sid();
  if (me.empty()) return false;
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return false;
  const UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<std::byte> buffer(size);
  if (!::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return false;
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  return ::EqualSid(sid, const_cast<std::byte*>(me.data())) != 0;
}

}  // namespace

bool peer_is_own_account(std::uintptr_t socket) {
  const auto s = static_cast<SOCKET>(socket);
  sockaddr_storage ours{}, theirs{};
  int len = sizeof ours;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return false;
  len = sizeof theirs;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return false;
  auto local = tcp_end(ours);
  auto remote = tcp_end(theirs);
  if (!local || !remote) return false;
  // Wine names no owner for a connection from a program outside it (a Linux browser or
  // client of the same desktop), and builds its table in seconds: there the lookup cannot
  // answer, and the peer passes as on systems without one.
  static const bool under_wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (under_wine) return true;
  unmap_v4(*local);
  unmap_v4(*remote);
  if (local->addr_len != remote->addr_len) return false;
  // The peer's connection has our ends the other way round.
  std::optional<DWORD> owner = tcp_owner(*remote, *local);
  // A dual-stack peer socket lists an IPv4 connection in the IPv6 table, mapped.
  if (!owner && remote->addr_len == 4) owner = tcp_owner(mapped_v6(*remote), mapped_v6(*local));
  return owner && process_is_own_account(*owner);
}

}  // namespace orv::platform
