/*
 * Tests which addresses a transfer may connect to, depending on whether it got there by a
 * redirect. classify() sorts a socket address into Internal or Public, and admit() applies that to
 * one hop with a State carried along the transfer. Once a hop that is not a redirect has had a
 * public address, redirects to internal addresses are refused; a transfer whose first addresses
 * were internal may be redirected to either kind.
 */
#include "redirect_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace brindlewick {

namespace {

using redirect_guard::AddressClass;

// The address as libcurl hands it over: a sockaddr of its family's full length.
struct Address {
  // Large enough and suitably aligned for both families, so get() can view it as a plain sockaddr.
  // That pointer is good only while this Address lives.
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address address(const std::string& text) {
  Address a;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    std::memcpy(&a.storage, &v4, sizeof v4);
    a.length = sizeof v4;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    std::memcpy(&a.storage, &v6, sizeof v6);
    a.length = sizeof v6;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return a;
}

AddressClass class_of(const std::string& text) {
  const Address a = address(text);
  return redirect_guard::classify(a.get(), a.length);
}

TEST(RedirectGuardTest, ClassifiesAddresses) {
  const char* internal[] = {
      "127.0.0.1", "127.255.255.254", "0.0.0.0", "0.1.2.3", "10.0.0.1", "172.16.0.1", "172.31.255.255",
      "192.168.1.1", "169.254.169.254", "100.64.0.1", "100.127.255.255", "192.0.0.8", "198.18.0.1",
      "224.0.0.1", "240.0.0.1", "255.255.255.255",
      "::", "::1", "fe80::1", "febf::1", "fc00::1", "fd12:3456::1", "fec0::1", "ff02::1",
      "::ffff:127.0.0.1", "::ffff:10.1.2.3", "::ffff:169.254.169.254", "::127.0.0.1", "64:ff9b::7f00:1",
  };
  const char* public_[] = {
      "8.8.8.8", "1.1.1.1", "11.0.0.1", "100.63.255.255", "100.128.0.1", "126.255.255.255", "128.0.0.1",
      "169.253.0.1", "172.15.255.255", "172.32.0.1", "192.167.1.1", "192.169.0.1", "198.20.0.1",
      "223.255.255.255", "2606:4700::1111", "2001:4860:4860::8888", "2a00::1",
      "::ffff:8.8.8.8", "64:ff9b::808:808",
  };
  for (const char* a : internal) EXPECT_EQ(class_of(a), AddressClass::Internal) << a;
  for (const char* a : public_) EXPECT_EQ(class_of(a), AddressClass::Public) << a;

  // Input that can't be read as an address counts as Internal, the class that redirects from a
  // public site may not reach: a length one byte short, a family other than IPv4 or IPv6, and a
  // null pointer.
  sockaddr_in short_v4{};
  short_v4.sin_family = AF_INET;
  EXPECT_EQ(redirect_guard::classify(reinterpret_cast<const sockaddr*>(&short_v4), sizeof(sockaddr_in) - 1),
            AddressClass::Internal);
  sockaddr unix_like{};
  unix_like.sa_family = AF_UNIX;
  EXPECT_EQ(redirect_guard::classify(&unix_like, sizeof unix_like), AddressClass::Internal);
  EXPECT_EQ(redirect_guard::classify(nullptr, 0), AddressClass::Internal);
}

TEST(RedirectGuardTest, RedirectsLeaveAPublicSiteOnlyForPublicAddresses) {
  struct Hop {
    bool redirect;
    const char* address;
    bool admitted;
  };
  struct Case {
    const char* name;
    std::vector<Hop> hops;
  };
  const Case cases[] = {
      {"public site to loopback", {{false, "93.184.216.34", true}, {true, "127.0.0.1", false}}},
      {"public site to mapped loopback", {{false, "93.184.216.34", true}, {true, "::ffff:127.0.0.1", false}}},
      {"public site to metadata", {{false, "2606:4700::1", true}, {true, "169.254.169.254", false}}},
      {"public site to another public", {{false, "93.184.216.34", true}, {true, "8.8.8.8", true}}},
      {"public then private first-hop addresses", {{false, "93.184.216.34", true}, {false, "10.0.0.1", true},
                                                   {true, "10.0.0.2", false}}},
      {"private then public first-hop addresses", {{false, "10.0.0.1", true}, {false, "93.184.216.34", true},
                                                   {true, "127.0.0.1", false}}},
      {"asked for loopback", {{false, "127.0.0.1", true}, {true, "127.0.0.1", true}, {true, "8.8.8.8", true}}},
      {"asked for a private site", {{false, "192.168.0.10", true}, {true, "10.0.0.1", true}}},
      // A later public hop does not turn the first hop public.
      {"private, public, private", {{false, "10.0.0.1", true}, {true, "8.8.8.8", true}, {true, "127.0.0.1", true}}},
  };
  for (const Case& c : cases) {
    redirect_guard::State state;
    for (const Hop& hop : c.hops) {
      const Address a = address(hop.address);
      EXPECT_EQ(redirect_guard::admit(state, hop.redirect, a.get(), a.length), hop.admitted)
          << c.name << ": " << hop.address;
    }
  }
}

}  // namespace

}  // namespace brindlewick
