// Open connections per client address: an address holds at most its share once the
// server is pressed, places are given back with their connections, and IPv6 clients
// count by their /64.
#include "http/address_counts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/connection_bounds.h"

namespace brindlewick::http {
namespace {

boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(AddressCounts, AnAddressOverItsShareIsRefusedOnlyWhenPressed) {
  AddressCounts counts;
  std::vector<AddressCounts::Hold> held;
  for (int i = 0; i < 3; ++i) {
    auto h = counts.try_enter(ip("10.0.0.1"), 3, true);
    ASSERT_TRUE(h);
    held.push_back(std::move(*h));
  }
  EXPECT_FALSE(counts.try_enter(ip("10.0.0.1"), 3, true));
  EXPECT_TRUE(counts.try_enter(ip("10.0.0.2"), 3, true));  // another address: its own count
  auto unpressed = counts.try_enter(ip("10.0.0.1"), 3, false);
  ASSERT_TRUE(unpressed);
  EXPECT_EQ(counts.count(ip("10.0.0.1")), 4u);
}

TEST(AddressCounts, PlacesAreGivenBackWithTheirConnections) {
  AddressCounts counts;
  {
    auto a = counts.try_enter(ip("10.0.0.1"), 1, true);
    ASSERT_TRUE(a);
    EXPECT_FALSE(counts.try_enter(ip("10.0.0.1"), 1, true));
    AddressCounts::Hold moved(std::move(*a));  // a move hands the place on, not twice
  }
  EXPECT_EQ(counts.count(ip("10.0.0.1")), 0u);
  EXPECT_TRUE(counts.try_enter(ip("10.0.0.1"), 1, true));
}

TEST(AddressCounts, AddressesThatCountTogether) {
  struct Case {
    const char* a;
    const char* b;
    bool together;
  };
  const Case cases[] = {
      {"192.0.2.7", "::ffff:192.0.2.7", true},       // IPv4 as it arrives on a dual-stack socket
      {"192.0.2.7", "192.0.2.8", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"0.0.0.4", "::", false},                      // the IPv4 key never equals an IPv6 prefix
  };
  for (const auto& c : cases) {
    AddressCounts counts;
    auto first = counts.try_enter(ip(c.a), 1, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(!counts.try_enter(ip(c.b), 1, true).has_value(), c.together) << c.a << " / " << c.b;
  }
}

TEST(ConnectionBounds, FollowDescriptorsAndMemory) {
  struct Case {
    size_t descriptor_limit;
    ConnectionBounds want;
  };
  const size_t fit = kConnectionsMemory / kConnectionCost;
  const Case cases[] = {
      // Few descriptors: idle connections go before the reserve is touched; no address
      // is ever short of its share.
      {256, {192, 224, 112, kMinAddressShare}},
      {1024, {896, 960, 480, kMinAddressShare}},
      // Many: memory bounds the count, and an address holds an eighth once pressed.
      {20000, {fit - fit / 8, fit, fit / 2, fit / 8}},
      {0, {fit - fit / 8, fit, fit / 2, fit / 8}},
  };
  for (const auto& c : cases) {
    const ConnectionBounds got = connection_bounds(c.descriptor_limit);
    EXPECT_EQ(got.evict_above, c.want.evict_above) << c.descriptor_limit;
    EXPECT_EQ(got.refuse_at, c.want.refuse_at) << c.descriptor_limit;
    EXPECT_EQ(got.pressed_at, c.want.pressed_at) << c.descriptor_limit;
    EXPECT_EQ(got.address_share, c.want.address_share) << c.descriptor_limit;
  }
}

}  // namespace
}  // namespace brindlewick::http
