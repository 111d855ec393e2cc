// What an HTTP/2 connection holds beside its requests: counted from a small allowance
// on, in whole steps, and the session's own allocations with it, so that a header block
// left unfinished cannot hold memory the budget does not see.
#include "http/h2_memory.h"

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace brindlewick {
namespace {

using http::ConnectionMemory;
using memory_budget::Budget;

constexpr size_t kFree = ConnectionMemory::kUncounted;
constexpr size_t kStep = ConnectionMemory::kStep;

TEST(ConnectionMemory, CountsPastTheAllowanceInStepsAndKeepsOneStepSlack) {
  Budget budget(4 * kStep);
  ConnectionMemory m(budget);
  struct Case {
    long change;  // bytes added (positive) or removed (negative)
    bool fits;
    size_t covered;
  } cases[] = {
      {static_cast<long>(kFree), true, 0},  // the allowance costs the budget nothing
      {1, true, kStep},                     // a byte past it takes a whole step
      {static_cast<long>(kStep) - 1, true, kStep},
      {1, true, 2 * kStep},
      {-1, true, 2 * kStep},                     // within a step of what is needed: kept
      {-static_cast<long>(kStep), true, kStep},  // two steps spare: one goes, one stays
      {-static_cast<long>(kFree), true, kStep},
      {static_cast<long>(kFree + 5 * kStep), false, kStep},  // no room: counted, not covered
      {-static_cast<long>(kFree + 5 * kStep), true, kStep},
      {static_cast<long>(kFree + kStep), true, kStep},
  };
  size_t counted = 0;
  for (const auto& c : cases) {
    if (c.change >= 0) {
      EXPECT_EQ(m.add(static_cast<size_t>(c.change)), c.fits) << c.change;
      counted += static_cast<size_t>(c.change);
    } else {
      m.remove(static_cast<size_t>(-c.change));
      counted -= static_cast<size_t>(-c.change);
    }
    EXPECT_EQ(m.bytes(), counted) << c.change;
    EXPECT_EQ(m.covered(), c.covered) << c.change;
    EXPECT_EQ(budget.in_use(), c.covered) << c.change;
  }
  EXPECT_FALSE(m.session_refused());  // only the session's own allocations set it
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  const size_t n = payload.size();
  f += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  f += {static_cast<char>(type), static_cast<char>(flags)};
  f += {static_cast<char>(stream >> 24), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
        static_cast<char>(stream)};
  return f + payload;
}

// HEADERS opening a literal field whose Huffman-coded name announces 60,000 bytes, of
// which only `sent` come: the block is never finished.
std::string unfinished_block(size_t sent) {
  std::string block = "\x83\x86\x84";  // :method GET, :scheme http, :path /
  block += '\x00';                     // literal field, new name
  size_t len = 60000 - 127;            // Huffman, length as a 7-bit-prefix integer
  block += '\xff';
  while (len >= 128) {
    block += static_cast<char>((len & 0x7f) | 0x80);
    len >>= 7;
  }
  block += static_cast<char>(len);
  block += std::string(sent, '\x18');  // 'a' (00011) and the start of the next
  return frame(1, 0, 1, block);        // no END_HEADERS
}

struct Session {
  explicit Session(ConnectionMemory& memory) {
    nghttp2_session_callbacks* cbs = nullptr;
    EXPECT_EQ(nghttp2_session_callbacks_new(&cbs), 0);
    EXPECT_EQ(nghttp2_session_server_new3(&session, cbs, nullptr, nullptr, memory.allocator()), 0);
    nghttp2_session_callbacks_del(cbs);
  }
  ~Session() { nghttp2_session_del(session); }
  ssize_t receive(const std::string& bytes) {
    return nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  nghttp2_session* session = nullptr;
};

const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, "");

TEST(ConnectionMemory, CountsAHeaderBlockInProgressInsideTheSession) {
  Budget budget(64 * 1024 * 1024);
  ConnectionMemory m(budget);
  {
    Session s(m);
    ASSERT_GT(s.receive(kPreface), 0);
    const size_t idle = m.bytes();
    EXPECT_GT(idle, 0u);
    EXPECT_LE(idle, ConnectionMemory::kUncounted);  // an idle session costs the budget nothing
    EXPECT_EQ(budget.in_use(), 0u);

    ASSERT_GT(s.receive(unfinished_block(1000)), 0);
    EXPECT_GT(m.bytes(), idle + 60000);  // the name's room, taken before its bytes come
    EXPECT_GE(budget.in_use() + ConnectionMemory::kUncounted, m.bytes());
    EXPECT_FALSE(m.session_refused());
  }
  EXPECT_EQ(m.bytes(), 0u);  // everything the session took came back through the allocator
  EXPECT_LE(budget.in_use(), ConnectionMemory::kStep);
}

TEST(ConnectionMemory, ASessionWithoutRoomIsRefused) {
  Budget budget(32 * 1024);  // far less than the block takes
  ConnectionMemory m(budget);
  {
    Session s(m);
    s.receive(kPreface);
    s.receive(unfinished_block(1000));
    EXPECT_TRUE(m.session_refused());
    EXPECT_LE(budget.in_use(), budget.capacity());
  }
  EXPECT_EQ(m.bytes(), 0u);
}

}  // namespace
}  // namespace brindlewick
