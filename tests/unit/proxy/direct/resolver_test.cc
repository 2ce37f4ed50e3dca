// The resolver against a scripted DNS server on 127.0.0.1; nothing leaves
// the loopback interface.
#include "proxy/direct/addr_order.h"
#include "proxy/direct/resolver.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

namespace tarnwell::proxy {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;
using V = std::vector<std::string>;

// The decoded form of one received question, filled in by serve() and kept after the ldns packet
// is freed, so that tests can look at it once the run is over. Type is the numeric record type: 1
// for A, 28 for AAAA.
struct Query {
  std::uint16_t Id = 0;
  std::string Name;  // as sent, with the trailing dot
  std::uint16_t Type = 0;
  bool Rd = false, Edns = false, Do = false;
  std::uint16_t UdpSize = 0;
};

// One scripted datagram. The defaults make a successful, untruncated reply without records. A
// script returns a vector of these: an empty vector means silence, several elements mean several
// datagrams for one query.
struct Reply {
  int Rcode = 0;
  bool Aa = false, Ra = true, Tc = false;
  std::vector<std::string> Answers{};  // records in presentation form
  int IdDelta = 0;                   // nonzero: a reply to some other query
  std::string QName{};               // overrides the question's name
};

// Any Type other than 1 is written as an AAAA question. The checks are EXPECT_ and not ASSERT_
// because the latter returns without a value, which a function returning Bytes cannot do.
Bytes wireOf(const Query& q, const Reply& r) {
  ldns_pkt* pkt = ldns_pkt_new();
  // The cast wraps, so the id differs from the query's even at the top of the range: 65535 with
  // IdDelta 1 becomes 0.
  ldns_pkt_set_id(pkt, static_cast<std::uint16_t>(q.Id + r.IdDelta));
  ldns_pkt_set_qr(pkt, true);
  ldns_pkt_set_rd(pkt, true);
  ldns_pkt_set_ra(pkt, r.Ra);
  ldns_pkt_set_aa(pkt, r.Aa);
  ldns_pkt_set_tc(pkt, r.Tc);
  ldns_pkt_set_rcode(pkt, static_cast<std::uint8_t>(r.Rcode));
  ldns_rr* question = nullptr;
  const std::string qtext = (r.QName.empty() ? q.Name : r.QName) + " IN " + (q.Type == 1 ? "A" : "AAAA");
  EXPECT_EQ(ldns_rr_new_question_frm_str(&question, qtext.c_str(), nullptr, nullptr), LDNS_STATUS_OK);
  ldns_pkt_push_rr(pkt, LDNS_SECTION_QUESTION, question);
  for (const auto& text : r.Answers) {
    ldns_rr* rr = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 60, nullptr, nullptr), LDNS_STATUS_OK) << text;
    ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
  Bytes out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(pkt);
  return out;
}

// Answers each datagram with what the script says (possibly nothing) and
// keeps what it received. Replies are held back until `release` says so,
// looking at every query received so far.
class FakeDns {
 public:
  using Script = std::function<std::vector<Reply>(const Query&, int seen)>;
  using Release = std::function<bool(const std::vector<Query>&)>;

  // Port 0 lets the kernel pick a free port, which endpoint() then reports. The coroutine starts
  // in the body, after the members are built, and works through `this`, so the object has to stay
  // in place while `io` runs.
  FakeDns(boost::asio::io_context& io, Script script, Release release = nullptr)
      : sock_(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)),
        release_(std::move(release)) {
    boost::asio::co_spawn(io, serve(), [](std::exception_ptr) {});
  }
  ip::udp::endpoint endpoint() const { return sock_.local_endpoint(); }
  // Closing the socket ends the pending receive with an error, on which serve() returns. With no
  // work left, the io_context stops running well before its time limit.
  void stop() {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  std::vector<Query> Received;

  int count(std::uint16_t type) const {
    int n = 0;
    for (const auto& q : Received) n += q.Type == type;
    return n;
  }
  V names() const {
    V out;
    for (const auto& q : Received)
      if (q.Type == 1) out.push_back(q.Name);
    return out;
  }

 private:
  boost::asio::awaitable<void> serve() {
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
      // Declared inside the loop and stored with each reply, since the A and the AAAA query may
      // come from different ports and replies can wait in held_ for several rounds.
      ip::udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(boost::asio::buffer(buf), from,
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ldns_pkt* pkt = nullptr;
      if (ldns_wire2pkt(&pkt, buf.data(), n) != LDNS_STATUS_OK) continue;
      Query q;
      q.Id = ldns_pkt_id(pkt);
      q.Rd = ldns_pkt_rd(pkt);
      q.Edns = ldns_pkt_edns(pkt);
      q.Do = ldns_pkt_edns_do(pkt);
      q.UdpSize = ldns_pkt_edns_udp_size(pkt);
      // The question still belongs to `pkt`: name and type have to be copied out before
      // ldns_pkt_free.
      const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
      char* name = ldns_rdf2str(ldns_rr_owner(rr));
      q.Name = name;
      std::free(name);
      q.Type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
      ldns_pkt_free(pkt);
      // Stored before the count, so `seen` includes this query: 1 the first time a name and type
      // arrive, 2 on the first repeat. Scripts can use it to answer a retry differently.
      Received.push_back(q);
      int seen = 0;
      for (const auto& r : Received) seen += r.Name == q.Name && r.Type == q.Type;
      for (const auto& reply : script_(q, seen)) held_.push_back({wireOf(q, reply), from});
      // Held replies stay queued while `release_` says no, and the next query tests it again.
      // Without a predicate they go out at once, in the order the script gave them.
      if (release_ && !release_(Received)) continue;
      for (const auto& [wire, to] : held_) {
        co_await sock_.async_send_to(boost::asio::buffer(wire), to, boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      held_.clear();
    }
  }

  ip::udp::socket sock_;
  Script script_;
  Release release_;
  std::vector<std::pair<Bytes, ip::udp::endpoint>> held_;
};

std::string addrRecord(const Query& q, const char* addr) {
  return q.Name + (q.Type == 1 ? " IN A " : " IN AAAA ") + addr;
}

// Per test: fresh file paths (the caches are per path and process-wide).
class Resolver : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the counter is static to go on from one to the
  // next; the process id keeps test programs running side by side apart. No hosts or nsswitch.conf
  // is written here: a test that needs one writes it before its first lookup, because parsed
  // copies are cached.
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwell-resolver-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    settings_.HostsPath = (dir_ / "hosts").string();
    settings_.ResolvConfPath = (dir_ / "resolv.conf").string();
    settings_.NsswitchPath = (dir_ / "nsswitch.conf").string();
    resolvConf("nameserver 127.0.0.1\nsearch .\noptions timeout:1 attempts:1\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void hosts(const std::string& s) { std::ofstream(settings_.HostsPath) << s; }
  void resolvConf(const std::string& s) { std::ofstream(settings_.ResolvConfPath, std::ios::trunc) << s; }
  void nsswitch(const std::string& s) { std::ofstream(settings_.NsswitchPath) << s; }

  // Runs one lookup to its end against a new server and io_context, then copies what the server
  // saw into the fixture, replacing the counts and names of the call before. The settings are
  // copied so that the server's port, gone after the call, does not stay in settings_.
  LookupResult lookup(const std::string& host, FakeDns::Script script, FakeDns::Release release = nullptr) {
    boost::asio::io_context io;
    FakeDns dns(io, std::move(script), std::move(release));
    auto settings = settings_;
    settings.Server = dns.endpoint();
    std::optional<LookupResult> out;
    boost::asio::co_spawn(io, lookupHost(host, settings), [&](std::exception_ptr e, LookupResult r) {
      EXPECT_FALSE(e);
      out = std::move(r);
      dns.stop();
    });
    // Returns early once the handler above has stopped the server. If the lookup hangs, the limit
    // ends the run, `out` stays empty, and the test goes on with a default result after the failed
    // check.
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(out) << "lookup did not finish";
    received_ = dns.Received;
    lastNames_ = dns.names();
    countA_ = dns.count(1);
    countAAAA_ = dns.count(28);
    return out.value_or(LookupResult{});
  }

  static std::string errText(const LookupResult& r) { return r.Err ? r.Err->Message : "<nil>"; }

  std::filesystem::path dir_;
  ResolverSettings settings_;
  std::vector<Query> received_;
  V lastNames_;
  int countA_ = 0, countAAAA_ = 0;
};

// A null address gives a successful reply without records for that type. The lambda keeps the bare
// pointers, so the strings have to outlive the lookup, as literals do.
FakeDns::Script answerWith(const char* a, const char* aaaa) {
  return [=](const Query& q, int) {
    const char* addr = q.Type == 1 ? a : aaaa;
    if (!addr) return std::vector<Reply>{Reply{.Answers = {}}};
    return std::vector<Reply>{Reply{.Answers = {addrRecord(q, addr)}}};
  };
}

TEST_F(Resolver, QueriesCarryRdAndEdns) {
  auto r = lookup("both.example", answerWith("192.0.2.1", "2001:db8::1"));
  ASSERT_EQ(received_.size(), 2u);
  for (const auto& q : received_) {
    EXPECT_EQ(q.Name, "both.example.");
    EXPECT_TRUE(q.Rd);
    EXPECT_TRUE(q.Edns);
    EXPECT_FALSE(q.Do);
    EXPECT_EQ(q.UdpSize, 1232);
  }
  EXPECT_NE(received_[0].Id, received_[1].Id);  // fresh ids (1 in 65536 to clash)
}

TEST_F(Resolver, AAndAAAATogetherInRfc6724Order) {
  // Loopback answers make the order depend only on whether ::1 is usable.
  auto r = lookup("both.example", answerWith("127.0.0.2", "::1"));
  EXPECT_FALSE(r.Err) << errText(r);
  // On a machine without a usable IPv6 loopback, ::1 has no source address and drops behind the
  // IPv4 one, so the expected order is worked out at run time.
  const bool v6 = sourceAddressFor(ip::make_address("::1")).has_value();
  EXPECT_EQ(r.Addrs, (v6 ? V{"::1", "127.0.0.2"} : V{"127.0.0.2", "::1"}));
  EXPECT_EQ(countA_, 1);
  EXPECT_EQ(countAAAA_, 1);
}

// The A query gets rcode 2 while the AAAA reply carries an A record as well, so both addresses
// come from one reply. Their order is left open, since it can depend on the machine running the
// test.
TEST_F(Resolver, OneFailingQueryOfThePairIsIgnored) {
  auto r = lookup("half.example", [](const Query& q, int) {
    if (q.Type == 1) return std::vector<Reply>{Reply{.Rcode = 2}};
    return std::vector<Reply>{Reply{.Answers = {addrRecord(q, "2001:db8::5"), q.Name + " IN A 192.0.2.99"}}};
  });
  EXPECT_FALSE(r.Err) << errText(r);
  // Every A and AAAA record of the reply, mapped ones as IPv4 text.
  EXPECT_EQ(r.Addrs.size(), 2u);
  EXPECT_NE(std::find(r.Addrs.begin(), r.Addrs.end(), "2001:db8::5"), r.Addrs.end());
}

// With one server and attempts:2, wantA shows which outcomes end the lookup: a name error or a
// lone CNAME stops after 1 query, while the others use both tries. A truncated reply is asked for
// again within its try, which makes 2 x 2 = 4.
TEST_F(Resolver, TryOutcomesAndErrorTexts) {
  resolvConf("nameserver 127.0.0.1\nsearch .\noptions timeout:1 attempts:2\n");
  struct Case {
    const char* why;
    FakeDns::Script script;
    std::string wantErr;
    int wantA;  // A queries the server saw
  } cases[] = {
      {"name error: no second try", [](const Query&, int) { return std::vector<Reply>{{.Rcode = 3}}; },
       "lookup x.example on 127.0.0.1:53: no such host", 1},
      {"only a CNAME: no such host at once",
       [](const Query& q, int) { return std::vector<Reply>{{.Answers = {q.Name + " IN CNAME y.example."}}}; },
       "lookup x.example on 127.0.0.1:53: no such host", 1},
      {"server failure: every try", [](const Query&, int) { return std::vector<Reply>{{.Rcode = 2}}; },
       "lookup x.example on 127.0.0.1:53: server misbehaving", 2},
      {"refused: every try", [](const Query&, int) { return std::vector<Reply>{{.Rcode = 5}}; },
       "lookup x.example on 127.0.0.1:53: server misbehaving", 2},
      {"lame referral", [](const Query&, int) { return std::vector<Reply>{{.Aa = false, .Ra = false}}; },
       "lookup x.example on 127.0.0.1:53: lame referral", 2},
      {"truncated twice per try", [](const Query&, int) { return std::vector<Reply>{{.Tc = true}}; },
       "lookup x.example on 127.0.0.1:53: no answer from DNS server", 4},
  };
  for (auto& c : cases) {
    auto r = lookup("x.example", c.script);
    EXPECT_TRUE(r.Addrs.empty()) << c.why;
    EXPECT_EQ(errText(r), c.wantErr) << c.why;
    EXPECT_EQ(countA_, c.wantA) << c.why;
  }
}

// AAAA is answered with a name error throughout, so the address can only come from the A query. In
// the first two cases the second A query is the second try; in the truncated case it is the resend
// inside the first.
TEST_F(Resolver, RecoversOnTheNextTryOrSend) {
  resolvConf("nameserver 127.0.0.1\nsearch .\noptions timeout:1 attempts:2\n");
  struct Case {
    const char* why;
    Reply first;
    int wantA;
  } cases[] = {
      {"lame, then an answer", {.Aa = false, .Ra = false}, 2},
      {"server failure, then an answer", {.Rcode = 2}, 2},
      {"truncated, then the resend answered", {.Tc = true}, 2},
  };
  for (auto& c : cases) {
    auto r = lookup("x.example", [&](const Query& q, int seen) {
      if (q.Type != 1) return std::vector<Reply>{{.Rcode = 3}};
      if (seen == 1) return std::vector<Reply>{c.first};
      return std::vector<Reply>{{.Answers = {addrRecord(q, "192.0.2.8")}}};
    });
    EXPECT_EQ(r.Addrs, V{"192.0.2.8"}) << c.why << ": " << errText(r);
    EXPECT_FALSE(r.Err) << c.why;
    EXPECT_EQ(countA_, c.wantA) << c.why;
  }
}

// The first reply has the wrong id, the second the right id but another question, the third fits.
// They are sent in this order, so the resolver has to go on reading after each mismatch.
TEST_F(Resolver, ForeignDatagramsArePassedOver) {
  auto r = lookup("x.example", [](const Query& q, int) {
    return std::vector<Reply>{
        {.Answers = {addrRecord(q, q.Type == 1 ? "192.0.2.66" : "2001:db8::66")}, .IdDelta = 1},
        {.Answers = {"other.example. IN " + std::string(q.Type == 1 ? "A 192.0.2.67" : "AAAA ::67")},
         .QName = "other.example."},
        {.Answers = {addrRecord(q, q.Type == 1 ? "192.0.2.7" : "2001:db8::7")}},
    };
  });
  EXPECT_FALSE(r.Err) << errText(r);
  EXPECT_EQ(r.Addrs.size(), 2u);
  EXPECT_NE(std::find(r.Addrs.begin(), r.Addrs.end(), "192.0.2.7"), r.Addrs.end());
  EXPECT_EQ(std::find(r.Addrs.begin(), r.Addrs.end(), "192.0.2.66"), r.Addrs.end());
}

TEST_F(Resolver, SilenceTimesOut) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = lookup("quiet.example", [](const Query&, int) { return std::vector<Reply>{}; });
  const auto took = std::chrono::steady_clock::now() - t0;
  const auto err = errText(r);
  // Compared at both ends because the kernel picks the local port in the middle of the text.
  EXPECT_TRUE(err.starts_with("lookup quiet.example on 127.0.0.1:53: read udp 127.0.0.1:")) << err;
  EXPECT_TRUE(err.ends_with(": i/o timeout")) << err;
  EXPECT_GE(took, std::chrono::milliseconds(900));  // the second of timeout:1 was waited for
}

// A and AAAA wait at the same time, under one time-out: a server that
// answers neither before it has both answers both in time. (One after the
// other, the first would time out waiting for the second to be sent.)
TEST_F(Resolver, AAndAAAAWaitTogether) {
  auto r = lookup("both.example", answerWith("192.0.2.1", "2001:db8::1"), [](const std::vector<Query>& got) {
    bool a = false, aaaa = false;
    for (const auto& q : got) {
      a = a || q.Type == 1;
      aaaa = aaaa || q.Type == 28;
    }
    // The reply to the first query is held until the second has arrived, so a resolver that sent
    // them in turn would run into its time-out here.
    return a && aaaa;
  });
  EXPECT_FALSE(r.Err) << errText(r);
  EXPECT_EQ(r.Addrs.size(), 2u);
  EXPECT_EQ(received_.size(), 2u);
}

// The kernel reports a datagram sent to a closed loopback port back to the sending socket, so the
// read fails with an error of its own and not with a time-out.
TEST_F(Resolver, RefusedPortGivesTheSocketError) {
  boost::asio::io_context io;
  // Binding and closing yields a port that was free a moment ago. The endpoint is read before the
  // close, as a closed socket has none.
  ip::udp::socket probe(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto closed = probe.local_endpoint();
  probe.close();
  settings_.Server = closed;
  std::optional<LookupResult> out;
  boost::asio::co_spawn(io, lookupHost("x.example", settings_), [&](std::exception_ptr, LookupResult r) { out = r; });
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(out);
  const auto err = errText(*out);
  EXPECT_TRUE(err.starts_with("lookup x.example on 127.0.0.1:53: read udp ")) << err;
  EXPECT_TRUE(err.ends_with(": connection refused")) << err;
}

// Every entry leads to the same fake, so the counts show tries over entries and passes, and the
// error text names the last entry tried. The second half makes 2 entries x 3 passes = 6 tries per
// type.
TEST_F(Resolver, EveryEntryAndPassMakesATry) {
  resolvConf("nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver ::1\n"
             "nameserver 127.0.0.4\nsearch .\noptions timeout:1 attempts:1\n");
  auto r = lookup("x.example", [](const Query&, int) { return std::vector<Reply>{{.Rcode = 2}}; });
  EXPECT_EQ(countA_, 3);  // three entries (the fourth is over the limit), one pass
  EXPECT_EQ(countAAAA_, 3);
  EXPECT_EQ(errText(r), "lookup x.example on [::1]:53: server misbehaving");

  settings_.ResolvConfPath += ".2";  // a path the cache has not seen
  resolvConf("nameserver 127.0.0.1\nnameserver 127.0.0.2\nsearch .\noptions timeout:1 attempts:3\n");
  r = lookup("x.example", [](const Query&, int) { return std::vector<Reply>{{.Rcode = 2}}; });
  EXPECT_EQ(countA_, 6);
  EXPECT_EQ(errText(r), "lookup x.example on 127.0.0.2:53: server misbehaving");
}

TEST_F(Resolver, RotateStartsEachQueryOneEntryOn) {
  const V entries = {"127.0.0.1:53", "127.0.0.2:53", "127.0.0.3:53"};
  resolvConf("nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\nsearch .\n"
             "options timeout:1 attempts:1 rotate single-request\n");
  auto fail = [](const Query&, int) { return std::vector<Reply>{{.Rcode = 2}}; };
  auto entryOf = [&](const LookupResult& r) {
    const auto text = errText(r);
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (text == "lookup x.example on " + entries[i] + ": server misbehaving") return int(i);
    ADD_FAILURE() << text;
    return -1;
  };
  // Each lookup makes two queries (A, then AAAA), so the AAAA query of the
  // next lookup starts two entries further on and fails on a later one.
  const int first = entryOf(lookup("x.example", fail));
  // With one pass over three entries, a query that starts at entry s fails last at s + 2 modulo 3,
  // so the shift between two lookups shows in their errors. Just the difference is checked: if
  // `first` is 2, `second` has to be 1.
  const int second = entryOf(lookup("x.example", fail));
  EXPECT_EQ(second, (first + 2) % 3);
  EXPECT_EQ(countA_, 3);
}

TEST_F(Resolver, SearchListAndNdots) {
  resolvConf("nameserver 127.0.0.1\nsearch a.example b.example\noptions timeout:1 attempts:1 ndots:2\n");
  auto onlyB = [](const Query& q, int) {
    if (q.Name == "svc.b.example." && q.Type == 1) return std::vector<Reply>{{.Answers = {addrRecord(q, "192.0.2.5")}}};
    return std::vector<Reply>{{.Rcode = 3}};
  };
  auto r = lookup("svc", onlyB);
  EXPECT_EQ(r.Addrs, V{"192.0.2.5"}) << errText(r);
  EXPECT_EQ(lastNames_, (V{"svc.a.example.", "svc.b.example."}));  // the first with an address wins

  // Fewer dots than ndots: the bare name last.
  r = lookup("x.y", [](const Query&, int) { return std::vector<Reply>{{.Rcode = 3}}; });
  EXPECT_EQ(lastNames_, (V{"x.y.a.example.", "x.y.b.example.", "x.y."}));
  EXPECT_EQ(errText(r), "lookup x.y on 127.0.0.1:53: no such host");

  // Enough dots: the bare name first; its failure is the one reported even
  // though suffixed names failed after it.
  r = lookup("p.q.r", [](const Query& q, int) {
    return std::vector<Reply>{{.Rcode = q.Name == "p.q.r." ? 3 : 2}};
  });
  EXPECT_EQ(lastNames_, (V{"p.q.r.", "p.q.r.a.example.", "p.q.r.b.example."}));
  EXPECT_EQ(errText(r), "lookup p.q.r on 127.0.0.1:53: no such host");

  // A trailing dot: that name alone.
  r = lookup("svc.", onlyB);
  // svc.b.example. would have given an address, so the error below also shows that the search list
  // was left out.
  EXPECT_EQ(lastNames_, V{"svc."});
  EXPECT_EQ(errText(r), "lookup svc. on 127.0.0.1:53: no such host");
}

TEST_F(Resolver, AnswersWithoutAnyQuery) {
  hosts("192.0.2.1 known.example\n");
  struct Case {
    const char* host;
    V addrs;
    std::string err;
  } cases[] = {
      {"", {}, "lookup : no such host"},
      {"192.0.2.77", {"192.0.2.77"}, "<nil>"},
      {"0.0.0.0", {"0.0.0.0"}, "<nil>"},
      {"x.onion", {}, "<nil>"},
      {"X.ONION.", {}, "<nil>"},
      {"010.1.2.3", {}, "lookup 010.1.2.3: no such host"},  // not a literal, not a name
      {"1.2.3.256", {}, "lookup 1.2.3.256: no such host"},
      {"bad..name", {}, "lookup bad..name: no such host"},
      {"KNOWN.example.", {"192.0.2.1"}, "<nil>"},
  };
  for (const auto& c : cases) {
    auto r = lookup(c.host, answerWith("192.0.2.200", "2001:db8::200"));
    EXPECT_EQ(r.Addrs, c.addrs) << c.host;
    EXPECT_EQ(errText(r), c.err) << c.host;
    EXPECT_TRUE(received_.empty()) << c.host;
  }
}

// Three lines for one name, matched without regard to case or a trailing dot. The result keeps
// file order across both families, and the link-local address keeps its zone.
TEST_F(Resolver, HostsFileAllAddressesInFileOrder) {
  hosts("2001:db8::9 multi.example\n192.0.2.3 Multi.Example.\nfe80::1%lo multi.example\n");
  auto r = lookup("multi.example", answerWith("192.0.2.200", nullptr));
  EXPECT_EQ(r.Addrs, (V{"2001:db8::9", "192.0.2.3", "fe80::1%lo"}));
  EXPECT_TRUE(received_.empty());
}

TEST_F(Resolver, NsswitchOrder) {
  hosts("192.0.2.1 both.example\n192.0.2.2 fileonly.example\n");
  // DNS gives both.example another address than the hosts file does, .100 against .1, so the
  // address shows which source came first.
  auto dns = [](const Query& q, int) {
    if (q.Name == "both.example." && q.Type == 1) return std::vector<Reply>{{.Answers = {addrRecord(q, "192.0.2.100")}}};
    return std::vector<Reply>{{.Rcode = 3}};
  };
  // `queried` tells a source that was skipped from one that was asked and failed: with `dns
  // files`, fileonly.example is found in the file after a name error from DNS. With `files` alone
  // an unknown name gives no address and no error.
  struct Case {
    const char* nss;
    const char* host;
    V addrs;
    std::string err;
    bool queried;
  } cases[] = {
      {"hosts: files dns\n", "both.example", {"192.0.2.1"}, "<nil>", false},
      {"hosts: dns files\n", "both.example", {"192.0.2.100"}, "<nil>", true},
      {"hosts: dns files\n", "fileonly.example", {"192.0.2.2"}, "<nil>", true},
      {"hosts: dns\n", "fileonly.example", {}, "lookup fileonly.example on 127.0.0.1:53: no such host", true},
      {"hosts: files\n", "nowhere.example", {}, "<nil>", false},
      {"hosts: files mdns4_minimal dns\n", "both.example", {"192.0.2.1"}, "<nil>", false},
  };
  for (const auto& c : cases) {
    SetUp();  // fresh paths: the cached copies are per path
    hosts("192.0.2.1 both.example\n192.0.2.2 fileonly.example\n");
    nsswitch(c.nss);
    auto r = lookup(c.host, dns);
    EXPECT_EQ(r.Addrs, c.addrs) << c.nss << c.host;
    EXPECT_EQ(errText(r), c.err) << c.nss << c.host;
    EXPECT_EQ(!received_.empty(), c.queried) << c.nss << c.host;
    TearDown();
  }
}

// A name with fewer dots than ndots is tried bare last, otherwise first: svc has 0 dots, below 1,
// while x.y has 1. A trailing dot switches the search list off. Names ending in .onion are left
// out, whether given that way or built from a suffix.
TEST(ResolverNames, Candidates) {
  const V search = {"a.example.", "b.example."};
  EXPECT_EQ(candidateNames("svc", 1, search), (V{"svc.a.example.", "svc.b.example.", "svc."}));
  EXPECT_EQ(candidateNames("x.y", 1, search), (V{"x.y.", "x.y.a.example.", "x.y.b.example."}));
  EXPECT_EQ(candidateNames("x.y", 0, {}), V{"x.y."});
  EXPECT_EQ(candidateNames("svc.", 1, search), V{"svc."});
  EXPECT_TRUE(candidateNames("a.b.onion", 1, search).empty());
  EXPECT_EQ(candidateNames("svc", 1, {"onion."}), V{"svc."});
}

TEST(ResolverNames, Ipv4Literals) {
  for (const char* yes : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "10.0.0.10"}) EXPECT_TRUE(isIPv4Literal(yes)) << yes;
  for (const char* no : {"", "1.2.3", "1.2.3.4.", "1.2.3.04", "256.1.1.1", "1..2.3", "a.b.c.d", "1.2.3.4 ", "1.2.3.1000"})
    EXPECT_FALSE(isIPv4Literal(no)) << no;
}

}  // namespace
}  // namespace tarnwell::proxy
