#include "http/limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
// returns a value. On bad text the test is marked failed, the text is printed, and a
// default-constructed address keeps the caller running.
http::IPAddress Addr(const std::string& text) {
  auto a = http::IPAddress::Parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(http::IPAddress());
}

struct AddressCase {
  // Forms the test name, so it has to be unique within its table and made of letters, digits and
  // underscores, as googletest demands.
  const char* name;
  std::string text;
  std::optional<std::string> normalised;  // nullopt: not an address
};

class IPAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(IPAddressTest, ParsesAndPrints) {
  const auto a = http::IPAddress::Parse(GetParam().text);
  // Fatal on a mismatch, because the body below dereferences normalised whenever a is present;
  // equality here proves that both are.
  ASSERT_EQ(a.has_value(), GetParam().normalised.has_value());
  if (a) {
    EXPECT_EQ(a->ToString(), *GetParam().normalised);
  }
}

// Accepted text prints in one canonical form: "2001:DB8:0:0::1" is lower-cased and its zero run
// shortened to "2001:db8::1", and a mapped v4 address loses its prefix. Rejected are forms that
// hold an address plus something else (port, brackets, zone, leading blank) and the short "10.1",
// which looser parsers such as inet_aton accept.
INSTANTIATE_TEST_SUITE_P(
    Texts, IPAddressTest,
    testing::Values(AddressCase{"V4", "203.0.113.9", "203.0.113.9"},
                    AddressCase{"V6", "2001:DB8:0:0::1", "2001:db8::1"},
                    AddressCase{"V4Mapped", "::ffff:203.0.113.9", "203.0.113.9"},
                    AddressCase{"Loopback6", "::1", "::1"},
                    AddressCase{"WithPort", "203.0.113.9:4711", std::nullopt},
                    AddressCase{"Bracketed", "[2001:db8::1]", std::nullopt},
                    AddressCase{"Zone", "fe80::1%eth0", std::nullopt},
                    AddressCase{"ShortV4", "10.1", std::nullopt},
                    AddressCase{"Blank", " 10.0.0.1", std::nullopt},
                    AddressCase{"Word", "unknown", std::nullopt},
                    AddressCase{"Empty", "", std::nullopt},
                    AddressCase{"Long", std::string(100, '1'), std::nullopt}),
    [](const testing::TestParamInfo<AddressCase>& i) { return std::string(i.param.name); });

// Runs as the suite IPAddressTest, while the table runs as Texts/IPAddressTest, so the two fixture
// kinds do not clash.
TEST(IPAddressTest, MappedAndPlainV4AreOneAddress) {
  EXPECT_EQ(Addr("192.0.2.1"), Addr("::ffff:192.0.2.1"));
  EXPECT_TRUE(Addr("::ffff:192.0.2.1").IsV4());
  EXPECT_FALSE(Addr("::1").IsV4());
  // Equal keys must hash alike; otherwise a hash table could hold two entries for one host that
  // shows up in both spellings.
  EXPECT_EQ(http::IPAddressHash{}(Addr("192.0.2.1")), http::IPAddressHash{}(Addr("::ffff:192.0.2.1")));
}

struct NetworkCase {
  const char* name;
  std::string network;
  std::string address;
  bool contains;
};

class IPNetworkTest : public testing::TestWithParam<NetworkCase> {};

TEST_P(IPNetworkTest, Contains) {
  const auto n = http::IPNetwork::Parse(GetParam().network);
  // Guards the dereference below, and names the network text if it fails to parse.
  ASSERT_TRUE(n) << GetParam().network;
  EXPECT_EQ(n->Contains(Addr(GetParam().address)), GetParam().contains);
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, IPNetworkTest,
    testing::Values(NetworkCase{"SingleV4", "10.0.0.5", "10.0.0.5", true},
                    NetworkCase{"SingleV4Other", "10.0.0.5", "10.0.0.6", false},
                    NetworkCase{"Slash8Inside", "10.0.0.0/8", "10.255.1.2", true},
                    NetworkCase{"Slash8Outside", "10.0.0.0/8", "11.0.0.1", false},
                    NetworkCase{"OddPrefixInside", "192.168.0.0/23", "192.168.1.255", true},
                    NetworkCase{"OddPrefixOutside", "192.168.0.0/23", "192.168.2.0", false},
                    NetworkCase{"HostBitsIgnored", "10.1.2.3/8", "10.9.9.9", true},
                    NetworkCase{"AllV4", "0.0.0.0/0", "198.51.100.1", true},
                    NetworkCase{"AllV4NotV6", "0.0.0.0/0", "2001:db8::1", false},
                    NetworkCase{"V6Prefix", "2001:db8::/32", "2001:db8:ffff::1", true},
                    NetworkCase{"V6PrefixOutside", "2001:db8::/32", "2001:db9::1", false},
                    NetworkCase{"V6AllHosts", "::/0", "10.3.3.3", true}),
    [](const testing::TestParamInfo<NetworkCase>& i) { return std::string(i.param.name); });

struct ProxyListCase {
  const char* name;
  std::string list;
  bool ok;
  std::string error;  // part of the message when !ok
};

class TrustedProxiesParseTest : public testing::TestWithParam<ProxyListCase> {};

TEST_P(TrustedProxiesParseTest, Parses) {
  auto p = http::TrustedProxies::Parse(GetParam().list);
  // error() may be read only when there is no value, hence the conditional in the failure message.
  ASSERT_EQ(p.has_value(), GetParam().ok) << (p ? "" : p.error().message);
  if (!p) {
    EXPECT_EQ(p.error().code, common::Code::invalid_argument);
    EXPECT_NE(p.error().message.find(GetParam().error), std::string::npos) << p.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, TrustedProxiesParseTest,
    testing::Values(ProxyListCase{"Empty", "", true, ""}, ProxyListCase{"Blank", "  ", true, ""},
                    ProxyListCase{"Several", "127.0.0.1, 10.0.0.0/8,2001:db8::/32 ", true, ""},
                    ProxyListCase{"Junk", "127.0.0.1, nginx", false, "\"nginx\""},
                    ProxyListCase{"EmptyEntry", "127.0.0.1,,10.0.0.1", false, "an empty entry"},
                    ProxyListCase{"PrefixTooLong", "10.0.0.0/33", false, "\"10.0.0.0/33\""},
                    ProxyListCase{"PrefixNotANumber", "10.0.0.0/x", false, "10.0.0.0/x"},
                    ProxyListCase{"PrefixMissing", "10.0.0.0/", false, "10.0.0.0/"}),
    [](const testing::TestParamInfo<ProxyListCase>& i) { return std::string(i.param.name); });

// The address per-client limits use, from the peer and its X-Forwarded-For.
struct ClientIPCase {
  const char* name;
  std::string trusted;
  std::string peer;
  std::vector<std::string> forwarded_for;  // one element per field
  std::string client;
};

class ClientIPTest : public testing::TestWithParam<ClientIPCase> {};

TEST_P(ClientIPTest, IsTheRightMostUntrustedHop) {
  auto proxies = http::TrustedProxies::Parse(GetParam().trusted);
  ASSERT_TRUE(proxies) << proxies.error().message;
  EXPECT_EQ(proxies->ClientIP(Addr(GetParam().peer), GetParam().forwarded_for), GetParam().client);
}

INSTANTIATE_TEST_SUITE_P(
    Forwarding, ClientIPTest,
    testing::Values(
        // A peer that is not trusted is the client, whatever it claims.
        ClientIPCase{"NothingTrusted", "", "198.51.100.7", {"203.0.113.9"}, "198.51.100.7"},
        ClientIPCase{"UntrustedPeerForging", "10.0.0.1", "198.51.100.7", {"203.0.113.9"},
                     "198.51.100.7"},
        ClientIPCase{"TrustedWithoutField", "10.0.0.1", "10.0.0.1", {}, "10.0.0.1"},
        ClientIPCase{"ProxyNamesClient", "10.0.0.1", "10.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
        // A client's own X-Forwarded-For is kept by nginx on the left.
        ClientIPCase{"ClientForgeryOnTheLeft", "10.0.0.1", "10.0.0.1", {"1.2.3.4, 203.0.113.9"},
                     "203.0.113.9"},
        ClientIPCase{"TwoProxies", "10.0.0.0/8", "10.0.0.1", {"203.0.113.9, 10.0.0.2"},
                     "203.0.113.9"},
        ClientIPCase{"SeveralFields", "10.0.0.0/8", "10.0.0.1",
                     {"1.2.3.4, 203.0.113.9", "10.0.0.3"}, "203.0.113.9"},
        ClientIPCase{"AllTrusted", "10.0.0.0/8", "10.0.0.1", {"10.0.0.7, 10.0.0.2"}, "10.0.0.7"},
        ClientIPCase{"BlanksAndEmptyElements", "10.0.0.1", "10.0.0.1", {" 203.0.113.9 ,  "},
                     "203.0.113.9"},
        ClientIPCase{"JunkRightOfClient", "10.0.0.0/8", "10.0.0.1", {"203.0.113.9, unknown"},
                     "10.0.0.1"},
        ClientIPCase{"JunkBehindSecondProxy", "10.0.0.0/8", "10.0.0.1",
                     {"203.0.113.9, junk, 10.0.0.2"}, "10.0.0.2"},
        ClientIPCase{"PortIsNotAnAddress", "10.0.0.1", "10.0.0.1", {"203.0.113.9:4711"},
                     "10.0.0.1"},
        ClientIPCase{"V6Client", "::1", "::1", {"2001:DB8::7"}, "2001:db8::7"},
        ClientIPCase{"MappedV4Client", "127.0.0.1", "::ffff:127.0.0.1", {"::ffff:203.0.113.9"},
                     "203.0.113.9"}),
    [](const testing::TestParamInfo<ClientIPCase>& i) { return std::string(i.param.name); });

TEST(ConnectionsPerAddressTest, CapsEachAddressAlone) {
  http::ConnectionsPerAddress open(2);
  const auto a = Addr("192.0.2.1"), b = Addr("192.0.2.2");
  EXPECT_TRUE(open.TryAdd(a));
  EXPECT_TRUE(open.TryAdd(a));
  EXPECT_FALSE(open.TryAdd(a));
  // The refused TryAdd left the count at 2, so it must not be paired with a Remove, which would
  // free a slot that is still held.
  EXPECT_EQ(open.Count(a), 2u);
  EXPECT_TRUE(open.TryAdd(b));  // another address is not affected
  open.Remove(a);
  EXPECT_EQ(open.Count(a), 1u);
  EXPECT_TRUE(open.TryAdd(a));
  open.Remove(a);
  open.Remove(a);
  open.Remove(a);  // one too many: ignored
  EXPECT_EQ(open.Count(a), 0u);
  // Shows that the surplus Remove did not wrap the count below zero; a huge unsigned count would
  // refuse this address.
  EXPECT_TRUE(open.TryAdd(a));
}

// IPv6 clients are counted by their /64: one subscriber picking a new
// address per connection is still one client.
TEST(ConnectionsPerAddressTest, CountsIPv6ByItsSlash64) {
  struct Row {
    const char* name;
    const char* address;
    const char* network;
  };
  const Row rows[] = {
      {"V4", "192.0.2.1", "192.0.2.1"},
      {"V4Mapped", "::ffff:192.0.2.1", "192.0.2.1"},
      {"V6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"V6Loopback", "::1", "::"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(http::ClientNetwork(Addr(row.address)).ToString(), row.network) << row.name;
  }
  http::ConnectionsPerAddress open(2);
  EXPECT_TRUE(open.TryAdd(Addr("2001:db8:1:2::a")));
  EXPECT_TRUE(open.TryAdd(Addr("2001:db8:1:2::b")));
  EXPECT_FALSE(open.TryAdd(Addr("2001:db8:1:2:ffff::c")));
  EXPECT_EQ(open.Count(Addr("2001:db8:1:2::d")), 2u);
  EXPECT_TRUE(open.TryAdd(Addr("2001:db8:1:3::a")));  // the next /64
  open.Remove(Addr("2001:db8:1:2::a"));
  EXPECT_TRUE(open.TryAdd(Addr("2001:db8:1:2::e")));
}

struct CodingCase {
  const char* name;
  // One element per header field, in order of arrival. The views point at string literals, so they
  // stay valid for the whole run.
  std::vector<std::string_view> values;
  int version;
  http::TransferEncodingCheck check;
};

class TransferEncodingTest : public testing::TestWithParam<CodingCase> {};

TEST_P(TransferEncodingTest, OnlyPlainChunkedIsUnderstood) {
  EXPECT_EQ(http::CheckTransferEncoding(GetParam().values, GetParam().version), GetParam().check);
}

using TE = http::TransferEncodingCheck;
// An absent field (none) differs from a field that names no coding, such as "" or ", ,", which is
// a bad request. Empty list elements are skipped, so " , chunked ," is just chunked. Fields are
// judged together: "chunked" in two fields is refused like a repeated coding. The version, 11 for
// HTTP/1.1 and 10 for HTTP/1.0, decides as well, since chunked is invalid in the older one.
INSTANTIATE_TEST_SUITE_P(
    Values, TransferEncodingTest,
    testing::Values(CodingCase{"Absent", {}, 11, TE::none},
                    CodingCase{"Chunked", {"chunked"}, 11, TE::chunked},
                    CodingCase{"ChunkedAnyCase", {"Chunked"}, 11, TE::chunked},
                    CodingCase{"EmptyElementsIgnored", {" , chunked ,"}, 11, TE::chunked},
                    CodingCase{"XChunked", {"xchunked"}, 11, TE::not_implemented},
                    CodingCase{"ChunkedThenIdentity", {"chunked, identity"}, 11, TE::not_implemented},
                    CodingCase{"GzipChunked", {"gzip, chunked"}, 11, TE::not_implemented},
                    CodingCase{"Identity", {"identity"}, 11, TE::not_implemented},
                    CodingCase{"ChunkedTwice", {"chunked", "chunked"}, 11, TE::not_implemented},
                    CodingCase{"SecondFieldGzip", {"chunked", "gzip"}, 11, TE::not_implemented},
                    CodingCase{"WithParameter", {"chunked;q=1"}, 11, TE::not_implemented},
                    CodingCase{"Empty", {""}, 11, TE::bad_request},
                    CodingCase{"OnlyCommas", {", ,"}, 11, TE::bad_request},
                    CodingCase{"Http10", {"chunked"}, 10, TE::bad_request}),
    [](const testing::TestParamInfo<CodingCase>& i) { return std::string(i.param.name); });

TEST(HeadLineCounterTest, CountsFieldsUntilTheBlankLineInAnyPieces) {
  const std::string head = "GET / HTTP/1.1\r\nHost: t\r\nA: 1\r\nB: 2\r\n\r\nGET /next\r\nC: 3\r\n";
  // One byte at a time splits every CRLF; two at a time splits the blank line, whose CR is at
  // offset 37; seven straddles the end of the head; the full size feeds it in one go. The field C
  // after the blank line must stay uncounted, so the answer is 3 each time.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, head.size()}) {
    http::HeadLineCounter lines;
    for (std::size_t at = 0; at < head.size(); at += piece) {
      lines.Feed(std::string_view(head).substr(at, piece));
    }
    EXPECT_TRUE(lines.Complete()) << "pieces of " << piece;
    EXPECT_EQ(lines.Fields(), 3u) << "pieces of " << piece;
  }
}

// A field line that starts with a blank continues the line before
// (obs-fold) or, first after the request line, hides a field: either is
// refused, however the bytes arrive.
TEST(HeadLineCounterTest, SeesFoldedLines) {
  struct Row {
    const char* name;
    std::string head;
    bool folded;
  };
  const Row rows[] = {
      {"Plain", "GET / HTTP/1.1\r\nHost: t\r\nA: 1 2\t3\r\n\r\n", false},
      {"FoldBySpace", "GET / HTTP/1.1\r\nHost: t\r\nA: 1\r\n 2\r\n\r\n", true},
      {"FoldByTab", "GET / HTTP/1.1\r\nA: 1\r\n\t2\r\nHost: t\r\n\r\n", true},
      {"BareLineFeeds", "GET / HTTP/1.1\nA: 1\n 2\n\n", true},
      {"BlankBeforeFirstField", "GET / HTTP/1.1\r\n Host: t\r\n\r\n", true},
      {"BodyAfterHeadNotLookedAt", "POST / HTTP/1.1\r\nHost: t\r\n\r\n x\r\n y", false},
  };
  for (const Row& row : rows) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, row.head.size()}) {
      http::HeadLineCounter lines;
      for (std::size_t at = 0; at < row.head.size(); at += piece) {
        lines.Feed(std::string_view(row.head).substr(at, piece));
      }
      EXPECT_EQ(lines.Folded(), row.folded) << row.name << ", pieces of " << piece;
    }
  }
}

TEST(HeadLineCounterTest, IncompleteHeadCountsWhatArrived) {
  http::HeadLineCounter lines;
  lines.Feed("GET / HTTP/1.1\r\n");
  EXPECT_EQ(lines.Fields(), 0u);
  // Ends on a lone CR: the third field line counts once its LF arrives, so the count is 2 here.
  lines.Feed("a:\r\nb:\r\nc:\r");
  EXPECT_FALSE(lines.Complete());
  EXPECT_EQ(lines.Fields(), 2u);
  // The LF finishes the third field and the CR opens the blank line, which completes the head only
  // with the next LF.
  lines.Feed("\n\r");
  EXPECT_EQ(lines.Fields(), 3u);
  EXPECT_FALSE(lines.Complete());
  lines.Feed("\n");
  EXPECT_TRUE(lines.Complete());
  EXPECT_EQ(lines.Fields(), 3u);
}

}  // namespace
