// Request heads whose body framing is in doubt are refused; sound ones pass.
#include "http/http1_framing.h"

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

using http::framing_error;
using http::HeadFields;

TEST(Http1Framing, TransferEncodingAndLength) {
  const struct {
    HeadFields fields;
    std::optional<int> answer;
  } cases[] = {
      {{{"Host", "x"}}, std::nullopt},
      {{{"Host", "x"}, {"Content-Length", "2"}}, std::nullopt},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
      {{{"Host", "x"}, {"transfer-encoding", " Chunked "}}, std::nullopt},
      // The last coding is not chunked: the body's end is unknown.
      {{{"Host", "x"}, {"Transfer-Encoding", "gzip"}}, 400},
      {{{"Host", "x"}, {"Transfer-Encoding", "xchunked"}}, 400},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked, gzip"}}, 400},
      {{{"Host", "x"}, {"Transfer-Encoding", ""}}, 400},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}, 400},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked, chunked"}}, 400},
      // Both framings.
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, 400},
      // A coding under chunked that is not decoded here.
      {{{"Host", "x"}, {"Transfer-Encoding", "gzip, chunked"}}, 501},
      {{{"Host", "x"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, 501},
      // Host: exactly one in HTTP/1.1.
      {{}, 400},
      {{{"Host", "x"}, {"Host", "y"}}, 400},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [n, v] : c.fields) shown += std::string(n) + ": " + std::string(v) + "; ";
    EXPECT_EQ(framing_error(11, c.fields, "GET / HTTP/1.1\r\n\r\n"), c.answer) << shown;
  }
  // HTTP/1.0 clients need not send Host.
  EXPECT_EQ(framing_error(10, {}, "GET / HTTP/1.0\r\n\r\n"), std::nullopt);
}

TEST(Http1Framing, FoldedFieldLines) {
  const HeadFields host{{"Host", "x"}};
  EXPECT_EQ(framing_error(11, host, "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n"), 400);
  EXPECT_EQ(framing_error(11, host, "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n"), 400);
  EXPECT_EQ(framing_error(11, host, "GET / HTTP/1.1\r\nHost: x\r\nX-A: a b\r\n\r\n"), std::nullopt);
}

TEST(Http1Framing, OriginForm) {
  const struct {
    const char* target;
    const char* origin;
  } cases[] = {
      {"/api/v1/x?q=1", "/api/v1/x?q=1"},
      {"http://localhost:8090/api/v1/x?q=1", "/api/v1/x?q=1"},
      {"HTTPS://h/a", "/a"},
      {"http://h", "/"},
      {"http://h?q", "/?q"},
      {"*", "*"},
      {"h:443", "h:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::origin_form(c.target), c.origin) << c.target;
}

}  // namespace

}  // namespace brindlewick
