#include "proxy/direct/system_files.h"

#include "proxy/direct/addr_order.h"
#include "util/text.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

namespace tarnwell::proxy {
namespace {

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v')) ++i;
    std::size_t j = i;
    while (j < line.size() && !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\f' || line[j] == '\v')) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string lowerRooted(std::string_view name) {
  std::string key = util::asciiLower(name);
  if (key.empty() || key.back() != '.') key += '.';
  return key;
}

std::string rooted(std::string_view name) {
  std::string s(name);
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

// The canonical text of a hosts-file address, zone kept; empty when it is
// not an address.
std::string hostsAddressText(std::string_view field) {
  std::string_view addr = field, zone;
  if (const auto pct = field.find('%'); pct != std::string_view::npos) {
    addr = field.substr(0, pct);
    zone = field.substr(pct + 1);
    if (zone.empty()) return {};
  }
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(addr), ec);
  if (ec) return {};
  if (!zone.empty() && !a.is_v6()) return {};
  std::string text = addressText(a);
  if (!zone.empty()) text.append("%").append(zone);
  return text;
}

bool optionValue(std::string_view opt, std::string_view name, int& out) {
  if (!opt.starts_with(name)) return false;
  opt.remove_prefix(name.size());
  int n = 0;
  const auto [p, ec] = std::from_chars(opt.data(), opt.data() + opt.size(), n);
  if (ec != std::errc() || p != opt.data() + opt.size() || opt.empty()) return false;
  out = n;
  return true;
}

std::string hostDomain(std::string_view hostname) {
  const auto dot = hostname.find('.');
  if (dot == std::string_view::npos || dot + 1 >= hostname.size()) return {};
  return rooted(hostname.substr(dot + 1));
}

std::string machineHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

HostsTable parseHosts(std::string_view text) {
  HostsTable t;
  forEachLine(text, [&](std::string_view line) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto f = fieldsOf(line);
    if (f.size() < 2) return;
    const std::string addr = hostsAddressText(f[0]);
    if (addr.empty()) return;
    for (std::size_t i = 1; i < f.size(); ++i) {
      t.ByName[lowerRooted(f[i])].push_back(addr);
    }
  });
  return t;
}

std::vector<std::string> hostsAddresses(const HostsTable& table, std::string_view name) {
  if (name.empty()) return {};
  const auto it = table.ByName.find(lowerRooted(name));
  return it == table.ByName.end() ? std::vector<std::string>{} : it->second;
}

ResolvConf parseResolvConf(std::string_view text, std::string_view hostname) {
  ResolvConf c;
  bool searchSet = false;
  forEachLine(text, [&](std::string_view line) {
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) return;
    const auto f = fieldsOf(line);
    if (f.empty()) return;
    if (f[0] == "nameserver") {
      if (f.size() < 2 || c.Servers.size() >= 3) return;
      std::string_view addr = f[1];
      boost::system::error_code ec;
      const auto a = boost::asio::ip::make_address(std::string(addr.substr(0, addr.find('%'))), ec);
      if (ec) return;
      std::string entry;
      if (a.is_v6()) entry.append("[").append(addr).append("]");
      else entry.append(addr);
      c.Servers.push_back(entry.append(":53"));
    } else if (f[0] == "domain") {
      if (f.size() < 2) return;
      c.Search = {rooted(f[1])};
      searchSet = true;
    } else if (f[0] == "search") {
      c.Search.clear();
      for (std::size_t i = 1; i < f.size(); ++i)
        if (f[i] != ".") c.Search.push_back(rooted(f[i]));
      searchSet = true;
    } else if (f[0] == "options") {
      for (std::size_t i = 1; i < f.size(); ++i) {
        const auto opt = f[i];
        int n = 0;
        // Bounds as the system's C resolver sets them: a bad file cannot make
        // one lookup run for hours.
        if (optionValue(opt, "ndots:", n)) {
          c.Ndots = std::clamp(n, 0, 15);
        } else if (optionValue(opt, "timeout:", n)) {
          c.Timeout = std::chrono::seconds(std::clamp(n, 1, 30));
        } else if (optionValue(opt, "attempts:", n)) {
          c.Attempts = std::clamp(n, 1, 5);
        } else if (opt == "rotate") {
          c.Rotate = true;
        } else if (opt == "single-request" || opt == "single-request-reopen") {
          c.SingleRequest = true;
        } else if (opt == "use-vc" || opt == "usevc" || opt == "tcp") {
          c.UseTcp = true;
        }
      }
    }
  });
  if (c.Servers.empty()) c.Servers = {"127.0.0.1:53", "[::1]:53"};
  if (!searchSet) {
    if (auto d = hostDomain(hostname); !d.empty()) c.Search = {d};
  }
  return c;
}

HostsOrder parseNsswitchHosts(std::string_view text) {
  std::vector<std::string_view> sources;
  bool found = false;
  forEachLine(text, [&](std::string_view line) {
    if (found) return;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto f = fieldsOf(line);
    if (f.empty()) return;
    std::size_t first = 1;
    if (f[0] == "hosts:") {
    } else if (f[0].starts_with("hosts:")) {
      f[0].remove_prefix(6);
      first = 0;
    } else if (f[0] == "hosts" && f.size() > 1 && f[1].starts_with(":")) {
      f[1].remove_prefix(1);
      first = 1;
    } else {
      return;
    }
    found = true;
    bool inCriteria = false;
    for (std::size_t i = first; i < f.size(); ++i) {
      std::string_view tok = f[i];
      // Action criteria ("[NOTFOUND=return]") are not sources.
      if (inCriteria || tok.starts_with("[")) {
        inCriteria = tok.find(']') == std::string_view::npos;
        continue;
      }
      if (!tok.empty()) sources.push_back(tok);
    }
  });
  bool files = false, dns = false, filesFirst = false;
  for (auto s : sources) {
    if (util::iequals(s, "files")) {
      if (!dns) filesFirst = true;
      files = true;
    } else if (util::iequals(s, "dns")) {
      dns = true;
    } else {
      return HostsOrder::FilesDns;  // other sources: the usual order
    }
  }
  if (files && dns) return filesFirst ? HostsOrder::FilesDns : HostsOrder::DnsFiles;
  if (files) return HostsOrder::Files;
  if (dns) return HostsOrder::Dns;
  return HostsOrder::FilesDns;
}

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp s;
  s.Exists = true;
  s.Dev = st.st_dev;
  s.Ino = st.st_ino;
  s.Size = st.st_size;
  s.MtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

std::shared_ptr<const HostsTable> cachedHosts(const std::string& path) {
  static FileCache<HostsTable> cache([](const std::string& text) { return parseHosts(text); });
  return cache.get(path);
}

std::shared_ptr<const ResolvConf> cachedResolvConf(const std::string& path) {
  static FileCache<ResolvConf> cache(
      [](const std::string& text) { return parseResolvConf(text, machineHostname()); });
  return cache.get(path);
}

HostsOrder cachedHostsOrder(const std::string& path) {
  static FileCache<HostsOrder> cache([](const std::string& text) { return parseNsswitchHosts(text); });
  return *cache.get(path);
}

std::uint32_t nextRotateOffset() {
  static std::atomic<std::uint32_t> offset{0};
  return offset.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tarnwell::proxy
