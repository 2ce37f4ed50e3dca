#include "proxy/header_fields.h"

#include "util/text.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

namespace tarnwell::proxy {

std::ostream& operator<<(std::ostream& out, const HeaderField& f) { return out << f.Name << ": " << f.Value; }

HeaderFields::HeaderFields(std::initializer_list<HeaderField> fields) {
  std::size_t bytes = 0;
  for (const auto& f : fields) bytes += f.Name.size() + f.Value.size();
  reserve(fields.size(), bytes);
  for (const auto& f : fields) add(f.Name, f.Value);
}

void HeaderFields::add(std::string_view name, std::string_view value) {
  const char* begin = text_.data();
  const char* end = begin + text_.size();
  auto inside = [&](std::string_view s) { return !s.empty() && s.data() >= begin && s.data() < end; };
  if (inside(name) || inside(value)) {
    // Growing the block would move what the views point at.
    std::string n(name), v(value);
    add(n, v);
    return;
  }
  std::size_t at = text_.size();
  if (name.size() + value.size() > std::numeric_limits<std::uint32_t>::max() - at) {
    throw std::length_error("header fields too large");  // the parsers bound heads far below this
  }
  // Room for a typical head's fields from the first one on.
  if (index_.capacity() == 0) index_.reserve(12);
  text_.append(name.data(), name.size());
  text_.append(value.data(), value.size());
  index_.push_back({std::uint32_t(at), std::uint32_t(name.size()), std::uint32_t(value.size())});
}

void HeaderFields::Block::grow(std::size_t need) {
  std::size_t capacity = std::max({need, 2 * capacity_, std::size_t(256)});
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

void HeaderFields::extendLastValue(std::string_view more) {
  // The last field's bytes end the block as long as nothing was removed
  // since; otherwise the field is added again whole.
  if (index_.empty()) return;
  Entry last = index_.back();
  if (last.At + last.NameLen + last.ValueLen != text_.size()) {
    std::string name((*this)[index_.size() - 1].Name), value((*this)[index_.size() - 1].Value);
    index_.pop_back();
    value.append(more);
    add(name, value);
    return;
  }
  std::string copy(more);  // `more` may point into the block
  if (copy.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) throw std::length_error("header fields too large");
  text_.append(copy.data(), copy.size());
  index_.back().ValueLen += std::uint32_t(copy.size());
}

void HeaderFields::lowerNames() {
  for (const Entry& e : index_) {
    for (std::uint32_t i = 0; i < e.NameLen; ++i) text_.data()[e.At + i] = util::asciiLower(text_.data()[e.At + i]);
  }
}

void HeaderFields::recycle(std::size_t keepBytes) {
  clear();
  if (capacityBytes() <= keepBytes) return;
  text_.release();
  std::vector<Entry>().swap(index_);
}

bool HeaderFields::operator==(const HeaderFields& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if (!((*this)[i] == other[i])) return false;
  }
  return true;
}

}  // namespace tarnwell::proxy
