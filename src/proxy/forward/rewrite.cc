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

bool isHopByHop(std::string_view name) {
  for (auto h : kHopByHop) {
    if (util::iequals(name, h)) return true;
  }
  return false;
}

// The names the Connection fields list, as views into `fields`.
std::vector<std::string_view> connectionNamed(const HeaderFields& fields) {
  std::vector<std::string_view> named;
  for (const auto& f : fields) {
    if (util::iequals(f.Name, "Connection")) {
      util::forEachListElement(f.Value, [&](std::string_view el) { named.push_back(el); }, " \t\r\n");
    }
  }
  return named;
}

bool isNamed(const std::vector<std::string_view>& named, std::string_view name) {
  for (auto n : named) {
    if (util::iequals(n, name)) return true;
  }
  return false;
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

// One "Name: value" line; refuses what would break the head's framing.
util::Result<void> appendField(std::string& out, std::string_view name, std::string_view value) {
  if (!util::isToken(name)) return util::Error("invalid header field name " + util::quote(name));
  if (util::hasLineBreakOrNul(value)) return util::Error("invalid header field value for " + util::quote(name));
  out.append(name).append(": ").append(value).append("\r\n");
  return {};
}

}  // namespace

bool listsToken(const HeaderFields& fields, std::string_view name, std::string_view token) {
  for (const auto& f : fields) {
    if (util::iequals(f.Name, name) && util::listsToken(f.Value, token)) return true;
  }
  return false;
}

std::optional<std::string_view> firstValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (util::iequals(f.Name, name)) return f.Value;
  }
  return std::nullopt;
}

void removeAll(HeaderFields& fields, std::string_view name) {
  fields.removeIf([&](const HeaderField& f) { return util::iequals(f.Name, name); });
}

void removeHopByHop(HeaderFields& fields) {
  // The named views point into `fields`, whose bytes stay put while fields
  // are removed.
  auto named = connectionNamed(fields);
  fields.removeIf([&](const HeaderField& f) { return isHopByHop(f.Name) || isNamed(named, f.Name); });
}

util::Result<OutgoingRequest> rewriteRequest(const Request& req, std::optional<std::uint64_t> bodyLength,
                                             std::string_view fallbackHost) {
  OutgoingRequest out;
  if (listsToken(req.Fields, "Connection", "Upgrade")) {
    if (auto up = firstValue(req.Fields, "Upgrade")) out.UpgradeProtocol = *up;
  }
  if (!isPrintableAscii(out.UpgradeProtocol)) {
    return util::Error("client tried to switch to invalid protocol " + util::quote(out.UpgradeProtocol));
  }
  if (!util::isToken(req.Method)) return util::Error("invalid method " + util::quote(req.Method));
  bool targetOk = !req.Target.empty() && std::all_of(req.Target.begin(), req.Target.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7F;
  });
  if (!targetOk) return util::Error("invalid request target " + util::quote(req.Target));

  std::string& h = out.Head;
  std::size_t size = req.Method.size() + req.Target.size() + req.HostValue.size() + 2 * req.RemoteAddr.size() + 160;
  for (const auto& f : req.Fields) size += f.Name.size() + f.Value.size() + 4;
  h.reserve(size);
  h.append(req.Method).append(" ").append(req.Target).append(" HTTP/1.1\r\n");
  // Exactly one Host, ours, whatever the Connection field names.
  if (auto r = appendField(h, "Host", req.HostValue.empty() ? fallbackHost : std::string_view(req.HostValue)); !r) {
    return r.error();
  }
  // The client's fields, but for what the rewrite sets itself (Host, the
  // framing, X-Forwarded-For) and what belongs to the client's hop alone.
  auto named = connectionNamed(req.Fields);
  bool userAgent = false, acceptEncoding = false, range = false;
  for (const auto& f : req.Fields) {
    if (util::iequals(f.Name, "Host") || util::iequals(f.Name, "Content-Length") ||
        util::iequals(f.Name, "X-Forwarded-For") || isHopByHop(f.Name) || isNamed(named, f.Name)) {
      continue;
    }
    if (auto r = appendField(h, f.Name, f.Value); !r) return r.error();
    userAgent = userAgent || util::iequals(f.Name, "User-Agent");
    // An empty value asks for nothing.
    if (!f.Value.empty()) {
      acceptEncoding = acceptEncoding || util::iequals(f.Name, "Accept-Encoding");
      range = range || util::iequals(f.Name, "Range");
    }
  }
  if (listsToken(req.Fields, "Te", "trailers")) h.append("Te: trailers\r\n");
  if (!out.UpgradeProtocol.empty()) h.append("Connection: Upgrade\r\nUpgrade: ").append(out.UpgradeProtocol).append("\r\n");

  // The client's address and port, then its address; a client that names
  // the field in Connection gets its address alone.
  std::string_view remote = req.RemoteAddr;
  auto addr = addressOf(remote);
  bool remoteKept = !isNamed(named, "X-Forwarded-For");
  if (addr || remoteKept) {
    // Both parts come from the socket's own address text: no line break,
    // nothing that needs the field checks.
    h.append("X-Forwarded-For: ");
    if (remoteKept) h.append(remote);
    if (addr) {
      if (remoteKept) h.append(", ");
      h.append(*addr);
    }
    h.append("\r\n");
  }

  if (!userAgent) h.append("User-Agent: ").append(kDefaultUserAgent).append("\r\n");
  if (!acceptEncoding && !range && req.Method != "HEAD") {
    h.append("Accept-Encoding: gzip\r\n");
    out.AddedGzip = true;
  }
  if (!bodyLength) {
    h.append("Transfer-Encoding: chunked\r\n");
    out.Chunked = true;
  } else if (*bodyLength > 0 || (req.Method != "GET" && req.Method != "HEAD")) {
    // Many servers want a length on a bodiless POST, PUT or DELETE too.
    h.append("Content-Length: ").append(std::to_string(*bodyLength)).append("\r\n");
  }
  h.append("\r\n");
  return out;
}

AnswerHead relayedAnswerHead(HeaderFields fields, bool chunked, bool decodedGzip) {
  AnswerHead out;
  std::string trailerNames;
  if (chunked) {
    // Trailers are only announced for a chunked answer; they come after it.
    std::vector<std::string_view> seen;
    for (const auto& f : fields) {
      if (!util::iequals(f.Name, "Trailer")) continue;
      util::forEachListElement(f.Value, [&](std::string_view el) {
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
  if (!trailerNames.empty()) fields.add("Trailer", trailerNames);

  auto ct = firstValue(fields, "Content-Type");
  out.FlushEach = !firstValue(fields, "Content-Length") ||
                  (ct && util::iequals(mediaType(*ct), "text/event-stream"));
  out.Fields = std::move(fields);
  return out;
}

std::string_view mediaType(std::string_view contentType) {
  return util::trimOws(contentType.substr(0, contentType.find(';')));
}

}  // namespace tarnwell::proxy
