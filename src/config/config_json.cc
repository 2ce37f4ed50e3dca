#include "config/config_json.h"

#include "config/config.h"
#include "util/text.h"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>
#include <optional>

namespace tarnwell::config {

namespace json = boost::json;

bool keyMatches(std::string_view key, std::string_view name) {
  if (key == name) return true;
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (want == 'k' && key.substr(i, 3) == "\u212a") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\u017f") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

namespace {

constexpr size_t kMaxDepth = 10000;  // a deep value under an unknown key is still valid

json::parse_options parseOptions() {
  json::parse_options opt;  // standard JSON only: no comments, trailing commas or bad UTF-8
  opt.max_depth = kMaxDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = false;
  return opt;
}

struct TextField {
  const char* key;
  const char* label;  // record and key, for messages
  std::string Config::*member;
};

constexpr TextField kConfigText[] = {
    {"vorla_api", "Config.vorla_api", &Config::VorlaAPI},
    {"vorla_api_target", "Config.vorla_api_target", &Config::VorlaAPITarget},
    {"proxy", "Config.proxy", &Config::Proxy},
    {"cert", "Config.cert", &Config::Cert},
    {"key", "Config.key", &Config::Key},
    {"smartdns_ip", "Config.smartdns_ip", &Config::SmartDNSIP},
    {"smartdns_conf", "Config.smartdns_conf", &Config::SmartDSConf},
    {"smartdns_reload", "Config.smartdns_reload", &Config::SmartDSReload},
    {"interval", "Config.interval", &Config::Interval},
};

struct RuleField {
  const char* key;
  const char* label;
  std::string Rule::*member;
};

constexpr RuleField kRuleText[] = {
    {"host", "Rule.host", &Rule::Host},
    {"target", "Rule.target", &Rule::Target},
};

// Exact spelling first, then the folded one.
template <class Table>
const auto* findField(const Table& table, std::string_view key) {
  for (const auto& f : table)
    if (key == f.key) return &f;
  for (const auto& f : table)
    if (keyMatches(key, f.key)) return &f;
  return static_cast<decltype(&table[0])>(nullptr);
}

// Fills a Config from parser events. A value of the wrong kind is recorded
// (the first one only) and skipped, so that a syntax error later in the
// document still takes precedence, as the whole text must be valid JSON.
class ConfigHandler {
 public:
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();

  explicit ConfigHandler(Config& into) : cfg_(into) {}

  const std::optional<util::Error>& typeError() const { return typeError_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (slot_) {
      case Slot::Document:
        scope_ = Scope::Config;
        break;
      case Slot::RuleElement:
        rule_ = ruleAt(index_);
        scope_ = Scope::Rule;
        break;
      case Slot::Ignore:
        skip_ = 1;
        break;
      case Slot::Text:
      case Slot::Rules:
        wrongKind("object");
        skip_ = 1;
        break;
    }
    return true;
  }

  bool on_object_end(size_t, json::error_code&) {
    if (skip_ > 0) {
      if (--skip_ == 0) valueDone();
    } else if (scope_ == Scope::Rule) {
      scope_ = Scope::Rules;
      slot_ = Slot::RuleElement;
      valueDone();
    } else {
      scope_ = Scope::Done;
    }
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (slot_) {
      case Slot::Rules:
        scope_ = Scope::Rules;
        slot_ = Slot::RuleElement;
        index_ = 0;
        break;
      case Slot::Ignore:
        skip_ = 1;
        break;
      case Slot::Document:
      case Slot::Text:
      case Slot::RuleElement:
        wrongKind("array");
        skip_ = 1;
        break;
    }
    return true;
  }

  bool on_array_end(size_t, json::error_code&) {
    if (skip_ > 0) {
      if (--skip_ == 0) valueDone();
    } else {
      // A repeated "rules" keeps the earlier list's members where this array
      // has elements, and takes this array's length.
      cfg_.Rules.resize(index_);
      scope_ = Scope::Config;
      slot_ = Slot::Ignore;
    }
    return true;
  }

  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (skip_ == 0) key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, size_t, json::error_code&) {
    if (skip_ > 0) return true;
    key_.append(s.data(), s.size());
    slot_ = Slot::Ignore;
    if (scope_ == Scope::Config) {
      if (keyMatches(key_, "rules")) {
        slot_ = Slot::Rules;
      } else if (const TextField* f = findField(kConfigText, key_)) {
        slot_ = Slot::Text;
        text_ = &(cfg_.*(f->member));
        label_ = f->label;
      }
    } else if (scope_ == Scope::Rule) {
      if (const RuleField* f = findField(kRuleText, key_)) {
        slot_ = Slot::Text;
        text_ = &(cfg_.Rules[rule_].*(f->member));
        label_ = f->label;
      }
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    if (skip_ == 0 && slot_ == Slot::Text) str_.append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, size_t, json::error_code&) {
    if (skip_ > 0) return true;
    if (slot_ == Slot::Text) {
      str_.append(s.data(), s.size());
      text_->swap(str_);
      str_.clear();
      return true;
    }
    scalar("string");
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_bool(bool, json::error_code&) { return scalar("boolean"); }

  bool on_null(json::error_code&) {
    if (skip_ > 0) return true;
    switch (slot_) {
      case Slot::Rules:
        cfg_.Rules.clear();
        break;
      case Slot::RuleElement:
        ruleAt(index_);  // a new position gets an empty rule; an earlier one stays
        valueDone();
        break;
      case Slot::Document:  // a null document stores nothing
      case Slot::Text:      // null leaves text as it was
      case Slot::Ignore:
        break;
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Scope { Top, Config, Rules, Rule, Done };
  // Where the next value goes.
  enum class Slot { Document, Text, Rules, RuleElement, Ignore };

  size_t ruleAt(size_t i) {
    if (cfg_.Rules.size() <= i) cfg_.Rules.resize(i + 1);
    return i;
  }

  void valueDone() {
    if (scope_ == Scope::Rules) ++index_;
  }

  // A number, boolean or (where no text belongs) string.
  bool scalar(const char* kind) {
    if (skip_ > 0 || slot_ == Slot::Ignore) return true;
    wrongKind(kind);
    valueDone();
    return true;
  }

  void wrongKind(const char* kind) {
    if (typeError_) return;
    std::string what;
    switch (slot_) {
      case Slot::Document: what = "value of type Config"; break;
      case Slot::Text: what = std::string(label_) + " of type string"; break;
      case Slot::Rules: what = "Config.rules of type list of Rule"; break;
      case Slot::RuleElement: what = "element of Config.rules of type Rule"; break;
      case Slot::Ignore: return;
    }
    typeError_.emplace("cannot decode " + std::string(kind) + " into " + what);
  }

  Config& cfg_;
  Scope scope_ = Scope::Top;
  Slot slot_ = Slot::Document;
  size_t skip_ = 0;       // nesting depth inside a value being skipped
  size_t index_ = 0;      // position of the next element of "rules"
  size_t rule_ = 0;       // the rule whose object is open
  std::string* text_ = nullptr;
  const char* label_ = "";
  std::string key_;
  std::string str_;
  std::optional<util::Error> typeError_;
};

// Accepts everything; used to find where a document stops being JSON.
struct NullHandler {
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(size_t, json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Whether text[0, n) is already no longer the start of any JSON document.
bool prefixFails(std::string_view text, size_t n) {
  json::basic_parser<NullHandler> p(parseOptions());
  json::error_code ec;
  p.write_some(true, text.data(), n, ec);
  return bool(ec);
}

// Offset of the byte at which the parser gives up: the last byte of the
// shortest failing prefix. Found by halving, since feeding the text a byte at
// a time costs the depth of nesting on every byte. Only run once a parse has
// failed.
size_t failingOffset(std::string_view text) {
  size_t lo = 0, hi = text.size();  // prefix of lo bytes parses; hi is the candidate
  if (!prefixFails(text, hi)) return text.size();
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (prefixFails(text, mid)) hi = mid;
    else lo = mid;
  }
  return hi - 1;
}

// Whether `probe` would be accepted right after text[0, at).
bool acceptsAfter(std::string_view text, size_t at, char probe) {
  json::basic_parser<NullHandler> p(parseOptions());
  json::error_code ec;
  p.write_some(true, text.data(), at, ec);
  if (!ec) p.write_some(true, &probe, 1, ec);
  return !ec;
}

// What the grammar would have taken instead of text[at], found by trying a
// few characters in its place; empty inside a literal, number or string
// where none of them tells anything useful.
std::string expectedAt(std::string_view text, size_t at) {
  auto ok = [&](char c) { return acceptsAfter(text, at, c); };
  if (ok('a')) return "";  // inside a string: a control character or bad UTF-8
  if (!ok('{') && ok('n') && ok('"')) return "an escape character";  // just after a backslash
  std::vector<std::string> items;
  if (ok('{')) {
    items.push_back("a value");
  } else {
    if (ok('"')) items.push_back("a string");
    if (ok('0')) items.push_back("a digit");
  }
  for (char c : {':', ',', '}', ']'})
    if (ok(c)) items.push_back(std::string("'") + c + "'");
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

// The character starting at text[at], as a quoted text.
std::string characterAt(std::string_view text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (at + n > text.size()) n = 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) n = 1;
  return util::quote(text.substr(at, n));
}

std::string position(std::string_view text, size_t at) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

util::Error syntaxError(std::string_view text, json::error_code ec) {
  if (ec == json::error::incomplete) return util::Error("unexpected end of JSON input");
  size_t at = failingOffset(text);
  if (at >= text.size()) return util::Error("unexpected end of JSON input");
  std::string msg = "invalid character " + characterAt(text, at) + " at " + position(text, at);
  if (ec == json::error::syntax) {
    if (std::string expected = expectedAt(text, at); !expected.empty()) msg += ": expected " + expected;
  } else {
    msg += ": " + ec.message();
  }
  return util::Error(std::move(msg));
}

}  // namespace

util::Result<void> decodeConfig(std::string_view text, Config& into) {
  json::basic_parser<ConfigHandler> p(parseOptions(), into);
  json::error_code ec;
  size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return syntaxError(text, ec);
  if (used < text.size())
    return util::Error("invalid character " + characterAt(text, used) + " after top-level value at " +
                       position(text, used));
  if (p.handler().typeError()) return *p.handler().typeError();
  return {};
}

}  // namespace tarnwell::config
