// DB_HOST with several nodes: how the list reads, and that a pool uses one
// node at a time and moves every connection when it fails. The two "nodes"
// are the one test server under two names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "db/pool.hpp"
#include "db/testdb.hpp"

namespace {

TEST(ParseNodesTest, ReadsHostListsWithOwnPorts) {
  using db::Node;
  struct Case {
    const char* hosts;
    const char* port;
    std::vector<Node> want;
  } cases[] = {
      {"db1", "3306", {{"db1", 3306}}},
      {"::1", "3307", {{"::1", 3307}}},  // one host is taken as given
      {"", "", {{"", 0}}},
      {"a,b", "3306", {{"a", 3306}, {"b", 3306}}},
      {"127.0.0.1:4001, 127.0.0.1:4002,c", "3306",
       {{"127.0.0.1", 4001}, {"127.0.0.1", 4002}, {"c", 3306}}},
      {"[::1]:4001,::2", "5", {{"::1", 4001}, {"::2", 5}}},
  };
  for (const Case& c : cases) {
    auto got = db::ParseNodes(c.hosts, c.port);
    ASSERT_TRUE(got) << c.hosts << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.hosts;
  }
  for (const char* bad : {"a,,b", "a,", "a:x,b", "a:70000,b"}) {
    auto got = db::ParseNodes(bad, "3306");
    EXPECT_FALSE(got) << bad;
  }
}

class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override { VELTO_REQUIRE_DB(); }

  std::unique_ptr<db::Pool> Open(const std::string& hosts) {
    db::Settings s = app::LoadSettingsOrExit().database;
    s.host = hosts;
    auto pool = db::Pool::Open(s);
    EXPECT_TRUE(pool) << pool.error().message;
    return pool ? std::move(*pool) : nullptr;
  }
  static std::string Port() { return std::getenv("DB_PORT"); }
};

TEST_F(NodesTest, FirstNodeThatAnswersIsUsed) {
  // Nothing listens on port 1.
  auto pool = Open("127.0.0.1:1,localhost:" + Port());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Ping());
  EXPECT_EQ(pool->CurrentNode(), "localhost:" + Port());
  EXPECT_TRUE(pool->QueryInt("SELECT COUNT(*) FROM aiChatBots"));
}

TEST_F(NodesTest, AFailedNodeMovesEveryConnection) {
  auto pool = Open("127.0.0.1:" + Port() + ",localhost:" + Port());
  ASSERT_TRUE(pool);
  std::vector<db::Lease> leases;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    auto rows = lease->Query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(rows);
    db::Row row;
    ASSERT_TRUE(rows->Next(row).value_or(false));
    ids.push_back(*row.Cell(0));
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(pool->CurrentNode(), "127.0.0.1:" + Port());
  // Two go back healthy and idle; the third's server side ends.
  leases.pop_back();
  leases.pop_back();
  ASSERT_TRUE(testdb::Exec("KILL CONNECTION " + ids[0]));
  auto failed = leases[0].Exec("SELECT 1");
  ASSERT_FALSE(failed);
  leases.clear();
  EXPECT_EQ(pool->CurrentNode(), "localhost:" + Port());
  // The idle ones were opened on the node left behind: none is reused.
  auto lease = pool->Acquire();
  ASSERT_TRUE(lease);
  auto rows = lease->Query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(rows);
  db::Row row;
  ASSERT_TRUE(rows->Next(row).value_or(false));
  for (const std::string& old : ids) EXPECT_NE(*row.Cell(0), old);
  EXPECT_EQ(pool->OpenConnections(), 1);
}

}  // namespace
