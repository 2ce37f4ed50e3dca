#include "proxy/forward/rewrite.h"

#include "util/text.h"

#include <algorithm>
#include <array>

namespace tarnwell::proxy {
namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

constexpr std::string_view kDefaultUserAgent = "tarnwell";

std::string_view trim(std::string_view s, std::string_view set) {
  auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// Calls f(element) for each comma-separated element of v, trimmed of `set`,
// empty elements skipped.
template <class F>
void forEachElement(std::string_view v, std::string_view set, F&& f) {
  while (true) {
    auto comma = v.find(',');
    auto el = trim(v.substr(0, comma), set);
    if (!el.empty()) f(el);
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

bool isPrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The address of "A:P" or "[A]:P" without its port, as a socket address
// splits; nullopt when it does not split.
std::optional<std::string_view> addressOf(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    if (close == std::string_view::npos || close + 1 >= remote.size() || remote[close + 1] != ':') return std::nullopt;
    auto host = remote.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    if (remote.substr(close + 2).find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return host;
  }
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = remote.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  if (remote.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

bool listsToken(const HeaderFields& fields, std::string_view name, std::string_view token) {
  bool found = false;
  for (const auto& f : fields) {
    if (found || !util::iequals(f.Name, name)) continue;
    forEachElement(f.Value, " \t", [&](std::string_view el) { found = found || util::iequals(el, token); });
  }
  return found;
}

const std::string* firstValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (util::iequals(f.Name, name)) return &f.Value;
  }
  return nullptr;
}

void removeAll(HeaderFields& fields, std::string_view name) {
  std::erase_if(fields, [&](const HeaderField& f) { return util::iequals(f.Name, name); });
}

void removeHopByHop(HeaderFields& fields) {
  // Collect first: removing while walking the Connection values would
  // invalidate them.
  std::vector<std::string> named;
  for (const auto& f : fields) {
    if (!util::iequals(f.Name, "Connection")) continue;
    forEachElement(f.Value, " \t\r\n", [&](std::string_view el) { named.emplace_back(el); });
  }
  std::erase_if(fields, [&](const HeaderField& f) {
    for (auto h : kHopByHop) {
      if (util::iequals(f.Name, h)) return true;
    }
    for (const auto& n : named) {
      if (util::iequals(f.Name, n)) return true;
    }
    return false;
  });
}

util::Result<OutgoingRequest> rewriteRequest(const Request& req, std::optional<std::uint64_t> bodyLength,
                                             std::string_view fallbackHost) {
  OutgoingRequest out;
  HeaderFields& h = out.Fields;
  h.reserve(req.Fields.size() + 6);
  h.push_back({"Host", req.HostValue.empty() ? std::string(fallbackHost) : req.HostValue});
  for (const auto& f : req.Fields) {
    // Exactly one Host, ours; the framing is ours too.
    if (util::iequals(f.Name, "Host") || util::iequals(f.Name, "Content-Length") ||
        util::iequals(f.Name, "X-Forwarded-For")) {
      continue;
    }
    h.push_back(f);
  }
  h.push_back({"X-Forwarded-For", req.RemoteAddr});

  if (listsToken(req.Fields, "Connection", "Upgrade")) {
    if (const std::string* up = firstValue(req.Fields, "Upgrade")) out.UpgradeProtocol = *up;
  }
  if (!isPrintableAscii(out.UpgradeProtocol)) {
    return util::Error("client tried to switch to invalid protocol " + util::quote(out.UpgradeProtocol));
  }

  removeHopByHop(h);
  if (listsToken(req.Fields, "Te", "trailers")) h.push_back({"Te", "trailers"});
  if (!out.UpgradeProtocol.empty()) {
    h.push_back({"Connection", "Upgrade"});
    h.push_back({"Upgrade", out.UpgradeProtocol});
  }

  if (auto addr = addressOf(req.RemoteAddr)) {
    std::string xff;
    for (const auto& f : h) {
      if (!util::iequals(f.Name, "X-Forwarded-For")) continue;
      xff.append(f.Value).append(", ");
    }
    xff.append(*addr);
    removeAll(h, "X-Forwarded-For");
    h.push_back({"X-Forwarded-For", std::move(xff)});
  }

  if (!firstValue(h, "User-Agent")) h.push_back({"User-Agent", std::string(kDefaultUserAgent)});
  const std::string* ae = firstValue(h, "Accept-Encoding");
  const std::string* range = firstValue(h, "Range");
  if ((!ae || ae->empty()) && (!range || range->empty()) && req.Method != "HEAD") {
    h.push_back({"Accept-Encoding", "gzip"});
    out.AddedGzip = true;
  }

  if (!bodyLength) {
    h.push_back({"Transfer-Encoding", "chunked"});
    out.Chunked = true;
  } else if (*bodyLength > 0 || (req.Method != "GET" && req.Method != "HEAD")) {
    // Many servers want a length on a bodiless POST, PUT or DELETE too.
    h.push_back({"Content-Length", std::to_string(*bodyLength)});
  }
  return out;
}

util::Result<void> appendRequestHead(std::string& out, std::string_view method, std::string_view target,
                                     const HeaderFields& fields) {
  if (!util::isToken(method)) return util::Error("invalid method " + util::quote(method));
  bool targetOk = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7F;
  });
  if (!targetOk) return util::Error("invalid request target " + util::quote(target));
  std::size_t size = method.size() + target.size() + 16;
  for (const auto& f : fields) size += f.Name.size() + f.Value.size() + 4;
  out.reserve(out.size() + size);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& f : fields) {
    if (!util::isToken(f.Name)) return util::Error("invalid header field name " + util::quote(f.Name));
    if (util::hasLineBreakOrNul(f.Value)) {
      return util::Error("invalid header field value for " + util::quote(f.Name));
    }
    out.append(f.Name).append(": ").append(f.Value).append("\r\n");
  }
  out.append("\r\n");
  return {};
}

AnswerHead relayedAnswerHead(HeaderFields fields, bool chunked, bool decodedGzip) {
  AnswerHead out;
  std::string trailerNames;
  if (chunked) {
    // Trailers are only announced for a chunked answer; they come after it.
    std::vector<std::string_view> seen;
    for (const auto& f : fields) {
      if (!util::iequals(f.Name, "Trailer")) continue;
      forEachElement(f.Value, " \t", [&](std::string_view el) {
        for (auto s : seen) {
          if (util::iequals(s, el)) return;
        }
        seen.push_back(el);
        if (!trailerNames.empty()) trailerNames.append(", ");
        trailerNames.append(el);
      });
    }
  }
  removeHopByHop(fields);
  if (chunked || decodedGzip) removeAll(fields, "Content-Length");
  if (decodedGzip) removeAll(fields, "Content-Encoding");
  if (!trailerNames.empty()) fields.push_back({"Trailer", std::move(trailerNames)});

  const std::string* ct = firstValue(fields, "Content-Type");
  out.FlushEach = !firstValue(fields, "Content-Length") ||
                  (ct && util::iequals(mediaType(*ct), "text/event-stream"));
  out.Fields = std::move(fields);
  return out;
}

std::string_view mediaType(std::string_view contentType) {
  return trim(contentType.substr(0, contentType.find(';')), " \t");
}

}  // namespace tarnwell::proxy
