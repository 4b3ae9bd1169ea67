#pragma once
// Which peers may use a server: a list of addresses and networks.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mail {

class ClientFilter {
 public:
  // Reads a comma-separated list of IPv4 or IPv6 addresses, each optionally
  // with a prefix length ("127.0.0.0/8", "::1", "fc00::/7"); blanks around
  // entries are ignored. An entry that is not an address or network gives
  // nullopt and names the entry in `error`; an empty list trusts no one.
  static std::optional<ClientFilter> Parse(std::string_view list, std::string& error);

  // True when the numeric address lies in one of the networks. An IPv4 address
  // written as IPv4-mapped IPv6 matches the IPv4 networks. Text that is not an
  // address matches nothing.
  bool Allows(std::string_view address) const;

 private:
  struct Network {
    std::array<unsigned char, 16> bytes{};  // IPv4 in its mapped IPv6 form
    int prefix = 128;                       // counted over the 128-bit form
  };
  std::vector<Network> FNetworks;
};

}  // namespace platform::mail
