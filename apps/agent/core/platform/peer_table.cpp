/*
 * Scans the table text line by line, cutting each line into space-separated fields, turning the
 * two address fields into SocketEnd values and comparing them with the wanted pair. The first
 * matching line not in TIME_WAIT decides the result. The views point into the caller's text, so
 * nothing is copied and that text must outlive the call.
 */
#include "platform/peer_table.h"

#include <charconv>
#include <cstring>

namespace orv::platform {
namespace {

constexpr std::string_view kTimeWait = "06";

// Consumes the field from the front of `line`, so the order of calls picks the column. A line that
// runs out yields empty fields, which parse_end rejects for want of a colon.
std::string_view next_field(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// "0100007F:1F90": the address as the kernel prints it (each 32-bit word of the raw
// address as a hexadecimal number, so reading the words back as numbers on the same
// machine gives the same bytes), then the port in hexadecimal.
std::optional<SocketEnd> parse_end(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Eight digits before the colon make 4 bytes, 32 make 16; this also keeps the word reads below
  // inside the text.
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  SocketEnd end;
  end.addr_len = static_cast<std::uint8_t>(colon / 2);
  for (std::size_t word = 0; word < colon / 8; ++word) {
    std::uint32_t value = 0;
    const char* first = text.data() + word * 8;
    if (std::from_chars(first, first + 8, value, 16).ptr != first + 8) return std::nullopt;
    std::memcpy(end.addr.data() + word * 4, &value, 4);
  }
  const std::string_view port = text.substr(colon + 1);
  if (port.size() != 4 ||
      std::from_chars(port.data(), port.data() + 4, end.port, 16).ptr != port.data() + 4) {
    return std::nullopt;
  }
  return end;
}

bool same_end(const SocketEnd& a, const SocketEnd& b) {
  // Lengths must agree, so an IPv4 end never matches its IPv4-mapped form; the caller converts it
  // first for tcp6.
  return a.addr_len == b.addr_len && a.port == b.port &&
         std::memcmp(a.addr.data(), b.addr.data(), a.addr_len) == 0;
}

}  // namespace

std::optional<std::uint32_t> find_socket_owner(std::string_view table, const SocketEnd& local,
                                               const SocketEnd& remote) {
  std::size_t at = table.find('\n');  // the header line
  while (at != std::string_view::npos && at + 1 < table.size()) {
    const std::size_t end = table.find('\n', at + 1);
    std::string_view line = table.substr(at + 1, end == std::string_view::npos ? std::string_view::npos
                                                                                 : end - at - 1);
    // Advances before any `continue` below, or a skipped line would be read forever.
    at = end;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    next_field(line);
    const auto own = parse_end(next_field(line));
    const auto other = parse_end(next_field(line));
    const std::string_view state = next_field(line);
    if (!own || !other || !same_end(*own, local) || !same_end(*other, remote)) continue;
    if (state == kTimeWait) continue;
    // Skips the queue, timer and retransmit columns; each colon-joined pair counts as one field.
    next_field(line);
    next_field(line);
    next_field(line);
    const std::string_view uid = next_field(line);
    std::uint32_t value = 0;
    if (uid.empty() || std::from_chars(uid.data(), uid.data() + uid.size(), value).ptr !=
                           uid.data() + uid.size()) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace orv::platform
