// The idle connections of one loop: a newcomer's place is taken from the longest-waiting
// connection of the address chosen, whatever waits longer from other addresses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/connection.h"

namespace brindlewick::http {
namespace {

struct Waiting : IdleList::Member, std::enable_shared_from_this<Waiting> {
  Waiting(IdleList& list, std::string name, const char* address) : list(list), name(std::move(name)) {
    key = AddressCounts::key_of(boost::asio::ip::make_address(address));
  }
  void join() { at = list.add(weak_from_this(), key); }
  void close_idle() override {
    list.remove(at);
    closed = true;
  }
  IdleList& list;
  std::string name;
  AddressCounts::Key key;
  IdleList::Position at;
  bool closed = false;
};

TEST(IdleList, ClosesTheLongestWaitingOfAnAddress) {
  IdleList list;
  std::vector<std::shared_ptr<Waiting>> all;
  for (auto [name, address] : {std::pair{"a1", "10.0.0.1"}, {"b1", "10.0.0.2"}, {"b2", "10.0.0.2"}, {"a2", "10.0.0.1"}}) {
    all.push_back(std::make_shared<Waiting>(list, name, address));
    all.back()->join();
  }
  const auto b = AddressCounts::key_of(boost::asio::ip::make_address("10.0.0.2"));
  const auto closed = [&] {
    std::string names;
    for (const auto& w : all) names += w && w->closed ? w->name + " " : "";
    return names;
  };
  all[0].reset();  // a1 gone without leaving the list: passed over
  EXPECT_TRUE(list.close_oldest_of(b));
  EXPECT_EQ(closed(), "b1 ");
  EXPECT_TRUE(list.close_oldest_of(b));
  EXPECT_EQ(closed(), "b1 b2 ");
  EXPECT_FALSE(list.close_oldest_of(b));
  EXPECT_FALSE(list.close_oldest_of(AddressCounts::key_of(boost::asio::ip::make_address("10.0.0.3"))));
  EXPECT_TRUE(list.close_oldest_of(all[3]->key));
  EXPECT_EQ(closed(), "b1 b2 a2 ");
}

}  // namespace
}  // namespace brindlewick::http
