/*
 * Checks ClientFilter in two table-driven tests: lists of addresses and networks are parsed, then
 * each peer address is matched against them; unparsable entries must make Parse fail with a
 * recognisable error.
 */
#include <gtest/gtest.h>

#include "ClientFilter.h"

using platform::mail::ClientFilter;

namespace {
// Loopback for both families, the three private IPv4 ranges and the IPv6 unique-local range,
// written as a list can be given.
const char* kDefault = "127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7";
}

TEST(ClientFilter, MatchesAddressesAgainstNetworks) {
  struct Case {
    const char* list;
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {kDefault, "127.0.0.1", true},
      {kDefault, "127.255.3.4", true},
      {kDefault, "::1", true},
      {kDefault, "::ffff:127.0.0.1", true},  // IPv4 reached through an IPv6 socket
      {kDefault, "10.200.0.1", true},
      {kDefault, "172.16.0.1", true},
      {kDefault, "172.31.255.255", true},
      {kDefault, "172.32.0.1", false},
      {kDefault, "192.168.1.20", true},
      {kDefault, "192.169.0.1", false},
      {kDefault, "fd12:3456::1", true},
      {kDefault, "fe80::1", false},
      {kDefault, "8.8.8.8", false},
      {kDefault, "2001:db8::1", false},
      {kDefault, "::2", false},
      {kDefault, "not an address", false},
      {kDefault, "", false},
      {" 203.0.113.7 , 198.51.100.0/24 ", "203.0.113.7", true},
      {"203.0.113.7", "203.0.113.8", false},
      {"198.51.100.0/24", "198.51.100.99", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"", "127.0.0.1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto filter = ClientFilter::Parse(c.list, error);
    ASSERT_TRUE(filter) << c.list << ": " << error;
    EXPECT_EQ(filter->Allows(c.address), c.allowed) << c.list << " / " << c.address;
  }
}

TEST(ClientFilter, RefusesEntriesThatAreNoNetwork) {
  // One bad entry refuses the whole list, including a prefix past 32 or 128, a host name, an
  // empty, negative or trailing-junk prefix.
  for (const char* list : {"127.0.0.1/33", "::1/129", "localhost", "10.0.0.0/", "10.0.0.0/8x", "1.2.3",
                           "127.0.0.1,bad", "10.0.0.0/-1"}) {
    std::string error;
    EXPECT_FALSE(ClientFilter::Parse(list, error)) << list;
    EXPECT_NE(error.find("not an address or network"), std::string::npos) << list;
  }
}
