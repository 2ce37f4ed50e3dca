#include "proxy/routes.h"

#include "proxy/match_rule.h"
#include "proxy/rule_target.h"
#include "util/published.h"

namespace tarnwell::proxy {
namespace {

std::optional<Route> routeFor(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return Route{routedTarget(text, true), routedTarget(text, false)};
}

util::Published<Routes>& published() {
  // Never freed: the configuration's publishers call into it for as long as
  // the process runs.
  static util::Published<Routes>* routes = [] {
    auto* p = new util::Published<Routes>(std::make_shared<const Routes>(std::make_shared<const config::Config>()));
    config::followConfig([p](const std::shared_ptr<const config::Config>& c) {
      p->store(std::make_shared<const Routes>(c));
    });
    return p;
  }();
  return *routes;
}

}  // namespace

RoutedTarget routedTarget(std::string_view text, bool tls) {
  auto rule = ruleTarget(text, tls);
  if (!rule) return {std::nullopt, rule.error()};
  // Parsed again from the serialised form, so that an error names the
  // target as the client's kind of connection reaches it.
  return {std::move(rule->Logged), parseTarget(rule->Target)};
}

Routes::Routes(std::shared_ptr<const config::Config> config) : config_(std::move(config)) {
  rules_.reserve(config_->Rules.size());
  for (const auto& rule : config_->Rules) rules_.push_back(routeFor(rule.Target));
  fallback_ = routeFor(fallbackTarget(*config_));
}

const Route* Routes::match(std::string_view host, const dnssync::DomainSet& api) const {
  const std::size_t chosen = chooseRule(host, *config_, api);
  const std::optional<Route>& route = chosen < rules_.size() ? rules_[chosen] : fallback_;
  return route ? &*route : nullptr;
}

void followConfigRoutes() { (void)published(); }

std::shared_ptr<const Routes> currentRoutes() {
  thread_local util::Published<Routes>::Reader reader;
  return reader.get(published());
}

}  // namespace tarnwell::proxy
