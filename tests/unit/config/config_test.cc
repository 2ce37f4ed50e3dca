/*
 * Exercises decodeConfig() on JSON text, keyMatches() on single keys, and loadConfig() on real
 * files. The decode tests run tables of documents: accepted ones are compared through show(),
 * which flattens a Config to one string, and rejected ones by the complete error message. The file
 * tests share a fixture that creates a temporary directory and publishes a start record. They then
 * load a file and look at the published record through cfg() and cfgSnapshot(). That record
 * outlives a single test, so the fixture replaces it both before and after.
 */
#include "config/config.h"
#include "config/config_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace tarnwell::config {
namespace {

// A compact, complete picture of a Config, so one string compares every field.
std::string show(const Config& c) {
  std::string s;
  // An empty field is left out altogether, and a printed one ends with a space, so a record
  // holding just a proxy reads "proxy=p rules=[]". Values are copied without quoting: a proxy that
  // itself ends in a space is followed by two spaces in the wanted text.
  auto field = [&](const char* name, const std::string& v) {
    if (!v.empty()) s += std::string(name) + "=" + v + " ";
  };
  // The tables see only what is listed here, so a field added to Config needs a line here as well,
  // or a wrong value in it goes unnoticed.
  field("vorla_api", c.VorlaAPI);
  field("vorla_api_target", c.VorlaAPITarget);
  field("ConfigFile", c.ConfigFile);
  field("proxy", c.Proxy);
  field("cert", c.Cert);
  field("key", c.Key);
  field("smartdns_ip", c.SmartDNSIP);
  field("smartdns_conf", c.SmartDSConf);
  field("smartdns_reload", c.SmartDSReload);
  field("interval", c.Interval);
  // The list is printed even when empty, so "rules=[]" in a wanted string proves that the rules
  // were cleared and not just skipped.
  s += "rules=[";
  for (size_t i = 0; i < c.Rules.size(); ++i) {
    if (i > 0) s += ",";
    s += c.Rules[i].Host + ">" + c.Rules[i].Target;
  }
  s += "]";
  return s;
}

// Builds a valid JSON array nested `depth` levels deep: nested(2) is "[[]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DecodeConfig, FillsEveryField) {
  // Starts from a blank record, so each value checked below must have come from the document.
  Config c;
  auto r = decodeConfig(R"({
    "vorla_api": "https://api.example/list",
    "vorla_api_target": "http://10.0.0.2:8080",
    "rules": [{"host": "a.example", "target": "http://10.0.0.3"}, {"host": "*.b.example"}],
    "proxy": "http://10.0.0.4:3128",
    "cert": "/etc/tw/cert.pem",
    "key": "/etc/tw/key.pem",
    "smartdns_ip": "192.168.1.1",
    "smartdns_conf": "/etc/smartdns/tw.conf",
    "smartdns_reload": "systemctl reload smartdns",
    "interval": "30s"
  })", c);
  // Fatal on failure, since the field checks below would only add noise to the decoder's own
  // message.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(c.VorlaAPI, "https://api.example/list");
  EXPECT_EQ(c.VorlaAPITarget, "http://10.0.0.2:8080");
  // The size check must stop the test when it fails, because the lines below index elements 0 and
  // 1.
  ASSERT_EQ(c.Rules.size(), 2u);
  EXPECT_EQ(c.Rules[0].Host, "a.example");
  EXPECT_EQ(c.Rules[0].Target, "http://10.0.0.3");
  EXPECT_EQ(c.Rules[1].Host, "*.b.example");
  // The second rule names no target, so the field keeps the empty default of a newly added
  // element.
  EXPECT_EQ(c.Rules[1].Target, "");
  EXPECT_EQ(c.Proxy, "http://10.0.0.4:3128");
  EXPECT_EQ(c.Cert, "/etc/tw/cert.pem");
  EXPECT_EQ(c.Key, "/etc/tw/key.pem");
  EXPECT_EQ(c.SmartDNSIP, "192.168.1.1");
  EXPECT_EQ(c.SmartDSConf, "/etc/smartdns/tw.conf");
  EXPECT_EQ(c.SmartDSReload, "systemctl reload smartdns");
  EXPECT_EQ(c.Interval, "30s");
  // The document carries no such key, and decoding must not fill the field by itself.
  EXPECT_EQ(c.ConfigFile, "");
}

// Each document is decoded onto a record that already holds a ConfigFile,
// a proxy and one rule, as a second occurrence would find them.
TEST(DecodeConfig, AcceptedDocuments) {
  // Deep enough to exhaust a careless recursive skip, yet within the accepted depth. The rejected
  // table places the limit: 10000 open brackets pass and the 10001st is refused.
  const std::string deep = nested(9000);
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {"null", "ConfigFile=c.json proxy=p rules=[h>t]"},
      {" \t\r\n{}\r\n ", "ConfigFile=c.json proxy=p rules=[h>t]"},
      {R"({"interval":"30s"})", "ConfigFile=c.json proxy=p interval=30s rules=[h>t]"},
      // keys match exactly, else under simple case folding, escapes decoded first
      {R"({"SMARTDNS_IP":"1.2.3.4","Interval":"5m"})", "ConfigFile=c.json proxy=p smartdns_ip=1.2.3.4 interval=5m rules=[h>t]"},
      {"{\"\xe2\x84\xaa" "ey\":\"k.pem\"}", "ConfigFile=c.json proxy=p key=k.pem rules=[h>t]"},    // KELVIN SIGN
      {R"({"\u212Aey":"k.pem"})", "ConfigFile=c.json proxy=p key=k.pem rules=[h>t]"},
      {"{\"\xc5\xbfmartdns_conf\":\"f\"}", "ConfigFile=c.json proxy=p smartdns_conf=f rules=[h>t]"},  // long s
      {R"({"\u0063ert":"c.pem","RULES":[{"HOST":"x","tArGeT":"y"}]})", "ConfigFile=c.json proxy=p cert=c.pem rules=[x>y]"},
      // near misses are unknown keys, skipped with their whole value
      {R"({"proxy ":"no","prox":"no","proxyy":{"a":[1,2,{"b":null}]},"":true})", "ConfigFile=c.json proxy=p rules=[h>t]"},
      {"{\"\xc4\xb0nterval\":\"1s\",\"\xe2\x84\xaaKEY\":\"x\"}", "ConfigFile=c.json proxy=p rules=[h>t]"},
      {R"({"ConfigFile":"other.json","configfile":"x"})", "ConfigFile=c.json proxy=p rules=[h>t]"},
      {R"({"rules":[{"host":"a","port":80,"extra":{"deep":[[]]}}]})", "ConfigFile=c.json proxy=p rules=[a>t]"},
      {R"({"unknown":1e400,"big":123456789012345678901234567890,"neg":-0.0})", "ConfigFile=c.json proxy=p rules=[h>t]"},
      {"{\"skip\":" + deep + ",\"proxy\":\"q\"}", "ConfigFile=c.json proxy=q rules=[h>t]"},
      // null keeps text and empties the rules
      {R"({"proxy":null})", "ConfigFile=c.json proxy=p rules=[h>t]"},
      {R"({"rules":null})", "ConfigFile=c.json proxy=p rules=[]"},
      {R"({"rules":[]})", "ConfigFile=c.json proxy=p rules=[]"},
      // escapes in values; text is stored exactly, nothing trimmed
      {R"({"proxy":" \"q\"\\\/\t\u00e9\ud83d\ude00 "})", "ConfigFile=c.json proxy= \"q\"\\/\t\xc3\xa9\xf0\x9f\x98\x80  rules=[h>t]"},
      {R"({"proxy":""})", "ConfigFile=c.json rules=[h>t]"},
      // a repeated key is decoded over its first result
      {R"({"proxy":"a","proxy":"b"})", "ConfigFile=c.json proxy=b rules=[h>t]"},
      {R"({"proxy":"a","proxy":null})", "ConfigFile=c.json proxy=a rules=[h>t]"},
      {R"({"proxy":"a","PROXY":"b"})", "ConfigFile=c.json proxy=b rules=[h>t]"},
      // rules decode position by position onto the list they find
      {R"({"rules":[{"target":"u"}]})", "ConfigFile=c.json proxy=p rules=[h>u]"},
      {R"({"rules":[null]})", "ConfigFile=c.json proxy=p rules=[h>t]"},
      {R"({"rules":[{}, null, {"target":"z"}]})", "ConfigFile=c.json proxy=p rules=[h>t,>,>z]"},
      {R"({"rules":[{"host":"a","target":"1"},{"host":"b","target":"2"}],"rules":[{"host":"c"}]})",
       "ConfigFile=c.json proxy=p rules=[c>1]"},
      {R"({"rules":[{"host":"a"}],"rules":[{"target":"x"},{"host":"y"}],"rules":[null,{"target":"w"},{}]})",
       "ConfigFile=c.json proxy=p rules=[a>x,y>w,>]"},
      {R"({"rules":[{"host":"a"}],"rules":null,"rules":[{"target":"x"}]})", "ConfigFile=c.json proxy=p rules=[>x]"},
      {R"({"rules":[{"host":"a","host":null,"HOST":"b"}]})", "ConfigFile=c.json proxy=p rules=[b>t]"},
  };
  for (const auto& c : cases) {
    // Cut to 120 characters because the deeply nested case alone is over 18000 characters long.
    SCOPED_TRACE(c.json.substr(0, 120));
    Config cfg;
    cfg.ConfigFile = "c.json";
    cfg.Proxy = "p";
    // The target "t" is what exposes merging. In the case with three "rules" keys, the first list
    // turns h>t into a>t. The second sets target x on element 0 and appends y with no target. In
    // the third, null leaves a>x alone, {"target":"w"} makes y>w, and {} appends a blank rule,
    // giving [a>x,y>w,>].
    cfg.Rules = {{"h", "t"}};
    auto r = decodeConfig(c.json, cfg);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Comparing the whole picture also catches a field that changed although the document never
    // mentioned it.
    EXPECT_EQ(show(cfg), c.want);
  }
}

// Long texts with escapes reach the decoder in several pieces.
TEST(DecodeConfig, LongEscapedTextsArriveWhole) {
  std::string escaped;
  for (int i = 0; i < 3000; ++i) escaped += "ab\\n\\u00e9";
  // The key is long and ends in an escape too, so skipping an unknown name has to cope with split
  // pieces just as storing a value does.
  std::string unknownKey(20000, 'x');
  unknownKey += "\\t";
  // The unknown key stands on both sides of the proxy: leftovers of the first must not leak into
  // the proxy's text, nor the proxy's text into the key that follows.
  std::string json = "{\"" + unknownKey + "\":1,\"proxy\":\"" + escaped + "\",\"" + unknownKey + "\":2}";
  Config c;
  auto r = decodeConfig(json, c);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::string want;
  for (int i = 0; i < 3000; ++i) want += "ab\n\xc3\xa9";
  EXPECT_EQ(c.Proxy, want);
}

TEST(DecodeConfig, RejectedDocuments) {
  const struct {
    std::string json;
    std::string error;  // the whole message
  } cases[] = {
      // not exactly one JSON value
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"rules":[{"host":"a"})", "unexpected end of JSON input"},
      {R"({"proxy":"a)", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"\xef\xbb\xbf{}", R"(invalid character "\ufeff" at line 1, column 1: expected a value)"},
      {"// note\n{}", R"(invalid character "/" at line 1, column 1: expected a value)"},
      {"{/* note */}", R"(invalid character "/" at line 1, column 2: expected a string or '}')"},
      {R"({"proxy":"a",})", R"(invalid character "}" at line 1, column 14: expected a string)"},
      {R"({"rules":[{},]})", R"(invalid character "]" at line 1, column 14: expected a value)"},
      {"{}\n}", R"(invalid character "}" after top-level value at line 2, column 1)"},
      {"{} {}", R"(invalid character "{" after top-level value at line 1, column 4)"},
      {"null x", R"(invalid character "x" after top-level value at line 1, column 6)"},
      {"{\n  \"proxy\" \"a\"\n}", R"(invalid character "\"" at line 2, column 11: expected ':')"},
      {"{\n  \"proxy\": ,\n}", R"(invalid character "," at line 2, column 12: expected a value)"},
      {R"({"proxy":"a" "cert":"b"})", R"(invalid character "\"" at line 1, column 14: expected ',' or '}')"},
      {R"({"x":[1 2]})", R"(invalid character "2" at line 1, column 9: expected ',' or ']')"},
      {R"({"x":1.})", R"(invalid character "}" at line 1, column 8: expected a digit)"},
      {R"({"x":01})", R"(invalid character "1" at line 1, column 7: expected ',' or '}')"},
      {"{'proxy':'a'}", R"(invalid character "'" at line 1, column 2: expected a string or '}')"},
      {"{\"proxy\":\"a\tb\"}", R"(invalid character "\t" at line 1, column 12)"},
      {"{\"proxy\":\"\xff\"}", R"(invalid character "\xff" at line 1, column 11)"},
      {R"({"proxy":"\q"})", R"(invalid character "q" at line 1, column 12: expected an escape character)"},
      {R"({"proxy":"\u12g4"})", R"(invalid character "g" at line 1, column 15: expected hex digit)"},
      {"[" + nested(10000) + "]", R"(invalid character "[" at line 1, column 10001: too deep)"},
      // a value of the wrong kind: the first one, named with its key and record
      {R"({"interval":30})", "cannot decode number into Config.interval of type string"},
      {R"({"vorla_api":1.5})", "cannot decode number into Config.vorla_api of type string"},
      {R"({"SmartDNS_IP":true})", "cannot decode boolean into Config.smartdns_ip of type string"},
      {R"({"cert":["a"]})", "cannot decode array into Config.cert of type string"},
      {R"({"key":{"a":1}})", "cannot decode object into Config.key of type string"},
      {R"({"rules":{}})", "cannot decode object into Config.rules of type list of Rule"},
      {R"({"rules":"a"})", "cannot decode string into Config.rules of type list of Rule"},
      {R"({"rules":[{"host":"a"},"b"]})", "cannot decode string into element of Config.rules of type Rule"},
      {R"({"rules":[[]]})", "cannot decode array into element of Config.rules of type Rule"},
      {R"({"rules":[{"host":"a","target":7}]})", "cannot decode number into Rule.target of type string"},
      {R"({"interval":1,"proxy":[],"rules":0})", "cannot decode number into Config.interval of type string"},
      {R"({"unknown":{},"rules":[{"x":[1],"host":false}],"proxy":1})", "cannot decode boolean into Rule.host of type string"},
      {"[]", "cannot decode array into value of type Config"},
      {R"("x")", "cannot decode string into value of type Config"},
      {"12", "cannot decode number into value of type Config"},
      {"false", "cannot decode boolean into value of type Config"},
      // the whole text must be JSON before a wrong kind is reported
      {R"({"interval":30,)", "unexpected end of JSON input"},
      {"[] x", R"(invalid character "x" after top-level value at line 1, column 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 120));
    // A blank record per case. Its content after a failed decode is not checked; show() prints it
    // only if a bad document was accepted.
    Config cfg;
    auto r = decodeConfig(c.json, cfg);
    ASSERT_FALSE(r.has_value()) << show(cfg);
    // Equality, not a substring search, so any rewording of a message has to be repeated in the
    // table.
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Two non-ASCII characters fold to ASCII letters: the Kelvin sign, three bytes, to k, and the long
// s, two bytes, to s. Key and name can therefore match with different byte lengths, and comparing
// sizes first would be wrong: two long s characters take four bytes and still equal "ss". A
// cut-off sequence or a leftover byte on either side is a mismatch. The literals are split after
// \xaa because the e that follows would otherwise be read as another hex digit.
TEST(DecodeConfig, KeyMatching) {
  const struct {
    const char* key;
    const char* name;
    bool match;
  } cases[] = {
      {"smartdns_ip", "smartdns_ip", true},
      {"SMARTDNS_IP", "smartdns_ip", true},
      {"\xe2\x84\xaa" "ey", "key", true},       // U+212A
      {"\xc5\xbf" "MARTDNS_IP", "smartdns_ip", true},  // U+017F
      {"\xc5\xbf\xc5\xbf", "ss", true},
      {"\xe2\x84\xaa", "s", false},
      {"\xc5\xbf", "k", false},
      {"\xc4\xb1nterval", "interval", false},  // dotless i folds to nothing ASCII
      {"key\xe2\x84", "key", false},
      {"ke", "key", false},
      {"keys", "key", false},
      {"", "", true},
      {"k-y", "k_y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The arguments are not interchangeable: the key as found in the document comes first, the
    // plain field name second.
    EXPECT_EQ(keyMatches(c.key, c.name), c.match);
  }
}

class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so this has to be a writable array, and the name is
    // copied to dir_ only after the call.
    char tmpl[] = "/tmp/tw-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only ConfigFile is set, so any other field seen after a load was put there by the file.
    Config start;
    start.ConfigFile = dir_ + "/c.json";
    publishConfig(std::make_shared<const Config>(start));
  }
  void TearDown() override {
    // Drops the record that names a path in the directory about to be deleted, so later tests do
    // not find it.
    publishConfig(std::make_shared<const Config>());
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Returns the full path, which lets a call stand directly as the argument of loadConfig() or
  // inside a table row.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test can load it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

// The file tries to set ConfigFile to "x". That is an unknown key to the decoder, so the value
// from the start record has to survive the load.
TEST_F(LoadConfig, PublishesTheDecodedFileAndKeepsConfigFile) {
  std::string path = write("c.json", R"({"ConfigFile":"x","proxy":"http://p","rules":[{"host":"a"}]})");
  // Taken before the load, so that both the pointer and the old content can be compared
  // afterwards.
  auto before = cfgSnapshot();
  auto r = loadConfig(path);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(show(cfg()), "ConfigFile=" + path + " proxy=http://p rules=[a>]");
  // A different pointer shows that a new record was published instead of the current one being
  // edited under its readers.
  EXPECT_NE(cfgSnapshot(), before);
  EXPECT_EQ(before->Proxy, "");  // the old snapshot never changes
}

// A top-level null is a valid document that sets nothing, so the load succeeds and just the start
// record's ConfigFile shows.
TEST_F(LoadConfig, NullFileLoadsWithEveryFieldEmpty) {
  auto r = loadConfig(write("c.json", "null\n"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(show(cfg()), "ConfigFile=" + dir_ + "/c.json rules=[]");
}

TEST_F(LoadConfig, FailuresLeaveTheCurrentSnapshot) {
  // The first three rows fail on the file system, and their messages name the step and the path: a
  // directory can be opened, so it fails at "read" instead of "open". The last two fail in the
  // decoder, whose message is passed on without the path. The write() calls run while the table is
  // being built, so those files exist before the loop starts.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_ + "/missing.json", "open " + dir_ + "/missing.json: no such file or directory"},
      {dir_, "read " + dir_ + ": is a directory"},
      {"", "open : no such file or directory"},
      {write("empty.json", ""), "unexpected end of JSON input"},
      {write("half.json", R"({"proxy":"http://p","interval":30})"),
       "cannot decode number into Config.interval of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto before = cfgSnapshot();
    auto r = loadConfig(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    // The same pointer means that nothing was published, not even an equal copy.
    EXPECT_EQ(cfgSnapshot(), before);
    // Matters for half.json, where a valid proxy precedes the wrong interval: the part already
    // decoded must not become visible.
    EXPECT_EQ(cfg().Proxy, "");
  }
}

}  // namespace
}  // namespace tarnwell::config
