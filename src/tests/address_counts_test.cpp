// Open connections per client address and what the server admits from them: an address
// under its fair share is never refused, at the bound it takes a place from the address
// holding the most, places are given back with their connections, and IPv6 clients count
// by their /64.
#include "http/address_counts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/connection_bounds.h"

namespace brindlewick::http {
namespace {

boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(AddressCounts, PlacesAreGivenBackWithTheirConnections) {
  AddressCounts counts;
  {
    auto a = counts.enter(ip("10.0.0.1"));
    auto b = counts.enter(ip("10.0.0.1"));
    auto c = counts.enter(ip("10.0.0.2"));
    EXPECT_EQ(counts.count(ip("10.0.0.1")), 2u);
    EXPECT_EQ(counts.holders(), 2u);
    AddressCounts::Hold moved(std::move(a));  // a move hands the place on, not twice
    EXPECT_EQ(counts.count(ip("10.0.0.1")), 2u);
  }
  EXPECT_EQ(counts.count(ip("10.0.0.1")), 0u);
  EXPECT_EQ(counts.holders(), 0u);
  EXPECT_FALSE(counts.most());
}

TEST(AddressCounts, MostFindsTheAddressHoldingTheMost) {
  AddressCounts counts;
  std::vector<AddressCounts::Hold> held;
  const std::pair<const char*, int> crowd[] = {{"10.0.0.1", 3}, {"10.0.0.2", 7}, {"2001:db8::1", 5}};
  for (const auto& [address, n] : crowd) {
    for (int i = 0; i < n; ++i) held.push_back(counts.enter(ip(address)));
  }
  auto top = counts.most();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->held, 7u);
  EXPECT_EQ(top->key, AddressCounts::key_of(ip("10.0.0.2")));
  EXPECT_EQ(counts.count(top->key), 7u);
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
    auto first = counts.enter(ip(c.a));
    EXPECT_EQ(counts.count(ip(c.b)), c.together ? 1u : 0u) << c.a << " / " << c.b;
    EXPECT_EQ(AddressCounts::key_of(ip(c.a)) == AddressCounts::key_of(ip(c.b)), c.together) << c.a << " / " << c.b;
  }
}

TEST(ConnectionBounds, FollowDescriptorsAndMemory) {
  struct Case {
    size_t descriptor_limit;
    ConnectionBounds want;
  };
  const size_t fit = kConnectionsMemory / kConnectionCost;
  const Case cases[] = {
      // The soft limit less an eighth, never less than what the database and its cancels
      // need beside the listener, files and outbound calls.
      {256, {160, 80, 140}},
      {1024, {896, 448, 784}},
      {4096, {3584, 1792, 3136}},
      // Many: memory bounds the count.
      {20000, {fit, fit / 2, fit - fit / 8}},
      {0, {fit, fit / 2, fit - fit / 8}},
  };
  for (const auto& c : cases) {
    const ConnectionBounds got = connection_bounds(c.descriptor_limit);
    EXPECT_EQ(got.refuse_at, c.want.refuse_at) << c.descriptor_limit;
    EXPECT_EQ(got.pressed_at, c.want.pressed_at) << c.descriptor_limit;
    EXPECT_EQ(got.evict_above, c.want.evict_above) << c.descriptor_limit;
    if (c.descriptor_limit > 0) {
      EXPECT_LE(got.refuse_at + kPlaceTakersPastBound + 64, c.descriptor_limit)
          << "room for the database's connections and their cancels";
    }
  }
}

TEST(ConnectionBounds, FairShare) {
  const ConnectionBounds b = connection_bounds(0);  // 16,384
  struct Case {
    size_t holders;
    size_t share;
  };
  const Case cases[] = {
      {1, 8192},              // alone, an address still leaves room for one more
      {9, 1638},              // nine attackers
      {10, 1489},             // and the newcomer
      {31, 512},              // never below the minimum, a lab's worth
      {1000, kMinAddressShare},
  };
  for (const auto& c : cases) EXPECT_EQ(fair_share(b, c.holders), c.share) << c.holders;
}

TEST(ConnectionBounds, Admission) {
  const ConnectionBounds b = connection_bounds(0);  // pressed at 8,192, bound 16,384
  const size_t bound = b.refuse_at;
  struct Case {
    const char* what;
    Crowd crowd;
    Admission want;
  };
  const Case cases[] = {
      {"not pressed: anyone", {100, 5000, 1, 0}, Admission::Admit},
      {"the first address takes half before the shares start", {b.pressed_at - 1, b.pressed_at - 1, 1, 0},
       Admission::Admit},
      {"pressed: at its share, refused", {b.pressed_at, 1638, 9, 0}, Admission::Refuse},
      {"pressed: under its share, admitted", {b.pressed_at, 1637, 9, 0}, Admission::Admit},
      {"a lab behind one address keeps its minimum", {bound - 1, 511, 40, 0}, Admission::Admit},
      {"past the minimum when many addresses hold connections", {bound - 1, 512, 40, 0}, Admission::Refuse},
      {"at the bound a newcomer takes a place from one over its share", {bound, 0, 10, 8192},
       Admission::TakePlace},
      {"at the bound, one under its share too", {bound, 1000, 10, 8192}, Admission::TakePlace},
      {"nobody holds more than the share: nothing to take", {bound, 0, 10, 1489}, Admission::Full},
      {"an address at its share takes nothing", {bound, 1489, 10, 8192}, Admission::Refuse},
      {"places taken but not yet given back are bounded",
       {bound + kPlaceTakersPastBound, 0, 10, 8192}, Admission::Full},
  };
  for (const auto& c : cases) EXPECT_EQ(admission(b, c.crowd), c.want) << c.what;
}

}  // namespace
}  // namespace brindlewick::http
