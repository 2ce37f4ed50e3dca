#include "proxy/rule_target.h"

#include "util/text.h"
#include "util/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tarnwell::proxy {

util::Result<RuleTarget> ruleTarget(std::string_view target, bool tls) {
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) {
    return util::Error("parse " + util::quote(util::withoutUserinfo(target)) + ": " + parsed.error().message());
  }
  // After an authority the path must be empty or start with "/"; anything
  // else is a port that is not a number.
  if (parsed->has_authority() && !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') {
    return util::Error("parse " + util::quote(util::withoutUserinfo(target)) + ": invalid port after host");
  }
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  if (!tls && url.scheme() == "https") {
    url.set_scheme("http");
    // A plain client reaches the target's plain side: the https default
    // port becomes port 80, any other port stays.
    if (!url.has_port() || url.port().empty() || url.port() == "443") url.set_port("80");
  }
  RuleTarget out;
  out.Target = std::string(url.buffer());
  out.Logged = util::withoutUserinfo(out.Target);
  return out;
}

}  // namespace tarnwell::proxy
