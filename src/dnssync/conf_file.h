// The text of the SmartDNS configuration file.
#pragma once

#include "dnssync/domain_sets.h"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwell::dnssync {

// Three comment lines (build time in local time, member count, address), an
// empty line, then one "address /NAME/IP" line per member, joined by line
// feeds with none after the last address line. Members come out sorted, so
// the same set always gives the same text. With no members the text is the
// three comment lines, each ending in a line feed.
std::string buildConfText(std::chrono::system_clock::time_point now, const DomainSet& members,
                          std::string_view smartdnsIp);

}  // namespace tarnwell::dnssync
