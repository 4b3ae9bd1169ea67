/*
 * Parses a comma-separated list of IPv4 and IPv6 addresses or networks and answers whether a
 * peer's numeric address falls in any of them. Both the list entries and the peer go through
 * ToBytes, which stores IPv4 in its IPv4-mapped IPv6 form, and IPv4 prefixes are shifted by 96
 * bits. That way one bitwise comparison over 128 bits serves both families, and a peer written as
 * mapped IPv6 matches IPv4 entries.
 */
#include "ClientFilter.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace platform::mail {

namespace {

// Numeric text to the 128-bit form; `v4` tells which family it was written in.
bool ToBytes(const std::string& text, std::array<unsigned char, 16>& bytes, bool& v4) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    bytes.fill(0);
    // Bytes 0–9 stay zero and 10–11 become 0xFF, the ::ffff:0:0/96 mapped prefix; the four IPv4
    // bytes follow in network order.
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(bytes.data(), &a6, 16);
    v4 = false;
    return true;
  }
  return false;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<ClientFilter> ClientFilter::Parse(std::string_view list, std::string& error) {
  ClientFilter filter;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = Trimmed(list.substr(0, comma));
    // Without a further comma the rest of the list was the last entry; a trailing or doubled comma
    // yields an empty entry, which is skipped below.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;

    const auto slash = entry.find('/');
    Network network;
    bool v4 = false;
    bool ok = ToBytes(std::string(entry.substr(0, slash)), network.bytes, v4);
    if (ok) {
      int prefix = v4 ? 32 : 128;
      if (slash != std::string_view::npos) {
        const std::string_view digits = entry.substr(slash + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        ok = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && prefix >= 0 &&
             prefix <= (v4 ? 32 : 128);
      }
      network.prefix = v4 ? prefix + 96 : prefix;
    }
    if (!ok) {
      error = "not an address or network: \"" + std::string(entry) + "\"";
      return std::nullopt;
    }
    filter.FNetworks.push_back(network);
  }
  return filter;
}

bool ClientFilter::Allows(std::string_view address) const {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
  if (!ToBytes(std::string(address), bytes, v4)) return false;
  for (const auto& network : FNetworks) {
    int bits = network.prefix;
    bool match = true;
    for (size_t i = 0; i < 16 && bits > 0 && match; ++i, bits -= 8) {
      const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
      match = (bytes[i] & mask) == (network.bytes[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

}  // namespace platform::mail
