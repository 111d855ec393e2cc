#include "url_host.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlewick {

namespace {

struct HostCase {
  std::string url;
  std::string host;
};

TEST(UrlHost, LookupHost) {
  const HostCase cases[] = {
      {"HTTP://WWW.Bet365.COM:8080/p", "www.bet365.com"},
      {"bet365.com/p", "bet365.com"},
      {"  bet365.com \t", "bet365.com"},
      {"\u00a0bet365.com\u3000", "bet365.com"},  // non-ASCII white space trims too
      {"", ""},
      {"a://b://c", "b"},
      // The host ends at the query, fragment and backslash as well as at "/".
      {"bet365.com?x=1", "bet365.com"},
      {"bet365.com#top", "bet365.com"},
      {"http://bet365.com\\evil.org", "bet365.com"},
      // User information is dropped up to the last "@" of the authority only.
      {"http://user:pw@bet365.com/", "bet365.com"},
      {"http://a@b:p@ss@bet365.com:443/", "bet365.com"},
      {"http://example.org/path@bet365.com", "example.org"},
      {"http://example.org?u=a@bet365.com", "example.org"},
      // One trailing dot goes, after the port is cut; a second one stays.
      {"bet365.com.", "bet365.com"},
      {"http://bet365.com.:80/", "bet365.com"},
      {"bet365.com..", "bet365.com."},
      {"HTTPS://Www.X.COM:443/p?q ", "www.x.com"},
      {"http://ÄBC.example/", "äbc.example"},
      {"http://[::1]/", "["},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host::lookup_host(c.url), c.host) << c.url;
}

}  // namespace

}  // namespace brindlewick
