#include "proxy/direct/resolver.h"

#include "proxy/direct/addr_order.h"
#include "proxy/direct/dns_client.h"
#include "proxy/direct/system_files.h"
#include "util/text.h"

#include <algorithm>

namespace tarnwell::proxy {
namespace {

bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return util::iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Onion names must never leak to DNS.
bool avoidDNS(std::string_view name) {
  if (name.empty()) return true;
  if (name.back() == '.') name.remove_suffix(1);
  return endsWithFold(name, ".onion");
}

util::Error lookupError(std::string_view host, std::string_view server, std::string_view reason) {
  std::string msg = "lookup ";
  msg.append(host);
  if (!server.empty()) msg.append(" on ").append(server);
  msg.append(": ").append(reason);
  return util::Error(std::move(msg));
}

struct DnsOutcome {
  std::vector<asio::ip::address> Addrs;
  std::optional<DnsQueryError> Err;
};

asio::awaitable<DnsOutcome> lookupDNS(std::string host, std::shared_ptr<const ResolvConf> conf, DnsDial dial) {
  DnsOutcome out;
  const std::string self = host.ends_with('.') ? host : host + ".";
  for (const auto& fqdn : candidateNames(host, conf->Ndots, conf->Search)) {
    auto [a, aaaa] = co_await queryBothTypes(conf, fqdn, dial);
    for (auto* r : {&a, &aaaa}) {
      if (r->Err) {
        // Report a failure of the name itself over one with a search suffix.
        if (!out.Err || fqdn == self) out.Err = r->Err;
        continue;
      }
      out.Addrs.insert(out.Addrs.end(), r->Addrs.begin(), r->Addrs.end());
    }
    if (!out.Addrs.empty()) break;
  }
  co_return out;
}

}  // namespace

asio::ip::udp::endpoint directDNSEndpoint() {
  const auto colon = directDNSServer.rfind(':');
  return {asio::ip::make_address_v4(std::string(directDNSServer.substr(0, colon))),
          static_cast<unsigned short>(std::stoi(std::string(directDNSServer.substr(colon + 1))))};
}

bool isIPv4Literal(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t j = i;
    int v = 0;
    while (j < s.size() && j - i < 4 && s[j] >= '0' && s[j] <= '9') v = v * 10 + (s[j++] - '0');
    const std::size_t len = j - i;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[i] == '0')) return false;
    ++parts;
    if (parts == 4) return j == s.size();
    if (j >= s.size() || s[j] != '.') return false;
    i = j + 1;
  }
  return false;
}

bool isDomainName(std::string_view s) {
  if (s == ".") return true;
  const std::size_t l = s.size();
  if (l == 0 || l > 254 || (l == 254 && s.back() != '.')) return false;
  char last = '.';
  bool nonNumeric = false;  // an all-numeric name would be an address
  std::size_t partLen = 0;
  for (const char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;
      nonNumeric = true;
      ++partLen;
    } else if (c == '.') {
      if (last == '.' || last == '-' || partLen == 0 || partLen > 63) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && partLen <= 63 && nonNumeric;
}

std::vector<std::string> candidateNames(std::string_view host, int ndots, const std::vector<std::string>& search) {
  const std::size_t l = host.size();
  const bool rooted = l > 0 && host.back() == '.';
  if (l > 254 || (l == 254 && !rooted)) return {};
  // An onion name goes nowhere, not even with a search suffix.
  if (avoidDNS(host)) return {};
  if (rooted) return {std::string(host)};
  const bool hasNdots = std::count(host.begin(), host.end(), '.') >= ndots;
  const std::string name = std::string(host) + ".";
  std::vector<std::string> names;
  if (hasNdots && !avoidDNS(name)) names.push_back(name);
  for (const auto& suffix : search) {
    std::string fqdn = name + suffix;
    if (!avoidDNS(fqdn) && fqdn.size() <= 254) names.push_back(std::move(fqdn));
  }
  if (!hasNdots && !avoidDNS(name)) names.push_back(name);
  return names;
}

asio::awaitable<LookupResult> lookupHost(std::string host, ResolverSettings settings) {
  LookupResult out;
  if (host.empty()) {
    out.Err = lookupError(host, "", "no such host");
    co_return out;
  }
  if (isIPv4Literal(host)) {
    out.Addrs.push_back(host);
    co_return out;
  }
  const HostsOrder order = cachedHostsOrder(settings.NsswitchPath);
  if (order == HostsOrder::FilesDns || order == HostsOrder::Files) {
    out.Addrs = hostsAddresses(*cachedHosts(settings.HostsPath), host);
    if (!out.Addrs.empty() || order == HostsOrder::Files) co_return out;
  }
  if (!isDomainName(host)) {
    out.Err = lookupError(host, "", "no such host");
    co_return out;
  }
  const auto server = settings.Server;
  DnsDial dial = [server](std::string network, std::string address, std::chrono::steady_clock::time_point deadline) {
    return dialDirectDNS(server, std::move(network), std::move(address), deadline);
  };
  auto conf = cachedResolvConf(settings.ResolvConfPath);
  auto dns = co_await lookupDNS(host, std::move(conf), std::move(dial));
  if (!dns.Addrs.empty()) {
    out.Addrs = orderedAddressTexts(dns.Addrs);
    co_return out;
  }
  if (order == HostsOrder::DnsFiles) {
    out.Addrs = hostsAddresses(*cachedHosts(settings.HostsPath), host);
    if (!out.Addrs.empty()) co_return out;
  }
  if (dns.Err) out.Err = lookupError(host, dns.Err->Server, dns.Err->Reason);
  co_return out;
}

}  // namespace tarnwell::proxy
