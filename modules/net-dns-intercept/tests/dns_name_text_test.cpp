#include "net-dns-intercept/dns_name_text.h"

#include <gtest/gtest.h>

#include "fixtures/dns_packets.h"

namespace brindlewick {

namespace {

using net_dns_intercept::name_text;

TEST(DnsNameText, Rendering) {
  struct Case {
    std::string wire;
    std::string text;
  };
  const Case cases[] = {
      {dns_packets::name({}), "."},
      {dns_packets::name({"Www", "Example", "COM"}), "Www.Example.COM."},  // no case change here
      {dns_packets::name({"-a-", "b-c"}), "\\-a-.b-c."},
      {dns_packets::name({"*", "a*", "**"}), "*.a\\*.*\\*."},
      {dns_packets::name({"_srv", "_tcp"}), "_srv._tcp."},
      {dns_packets::name({std::string("\0\x1f \x7f\x80\xff", 6)}), "\\000\\037\\040\\177\\200\\377."},
      {dns_packets::name({"!#$%&'()+,/:;<=>?@[\\]^`{|}~\"."}),
       "\\!\\#\\$\\%\\&\\'\\(\\)\\+\\,\\/\\:\\;\\<\\=\\>\\?\\@\\[\\\\\\]\\^\\`\\{\\|\\}\\~\\\"\\.."},
      {dns_packets::name({"xn--bcher-kva", "xn--zca"}), "b\xC3\xBC" "cher.\xC3\x9F."},
      {dns_packets::name({"xn--abc-"}), "xn--abc-."},
      {dns_packets::name({"xn--a.b"}), "xn--a\\.b."},  // a dot inside never converts
      {dns_packets::name({"xn--bcher-kv\xC3\xA4"}), "xn--bcher-kv\\303\\244."},
      // A length byte that overruns the bytes: the labels before it only.
      {std::string("\x01" "a" "\x05" "bc", 5), "a."},
  };
  for (const auto& c : cases) EXPECT_EQ(name_text(c.wire), c.text) << c.text;
}

}  // namespace

}  // namespace brindlewick
