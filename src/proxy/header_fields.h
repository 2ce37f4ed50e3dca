// Header fields of a request or an answer, in order, names as received.
// Names and values sit back to back in one block beside a small index, so a
// head of many short fields costs about its own bytes rather than two
// strings per field, and clearing the list keeps its blocks for the next head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <string_view>
#include <vector>

namespace tarnwell::proxy {

// One field: views into its list's storage, valid until the list changes.
struct HeaderField {
  std::string_view Name;
  std::string_view Value;
  bool operator==(const HeaderField&) const = default;
};
std::ostream& operator<<(std::ostream& out, const HeaderField& f);

class HeaderFields {
 public:
  HeaderFields() = default;
  HeaderFields(std::initializer_list<HeaderField> fields);

  // Copies both texts in.
  void add(std::string_view name, std::string_view value);
  void add(const HeaderField& f) { add(f.Name, f.Value); }
  // Appends to the value of the field added last (a folded line joined on).
  void extendLastValue(std::string_view more);

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  HeaderField operator[](std::size_t i) const {
    const Entry& e = index_[i];
    const char* p = text_.data() + e.At;
    return {{p, e.NameLen}, {p + e.NameLen, e.ValueLen}};
  }

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = HeaderField;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = HeaderField;

    const_iterator() = default;
    const_iterator(const HeaderFields* list, std::size_t i) : list_(list), i_(i) {}
    HeaderField operator*() const { return (*list_)[i_]; }
    HeaderField operator[](difference_type n) const { return (*list_)[std::size_t(difference_type(i_) + n)]; }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { auto t = *this; ++i_; return t; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { auto t = *this; --i_; return t; }
    const_iterator& operator+=(difference_type n) { i_ = std::size_t(difference_type(i_) + n); return *this; }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) {
      return difference_type(a.i_) - difference_type(b.i_);
    }
    friend bool operator==(const_iterator a, const_iterator b) { return a.i_ == b.i_; }
    friend auto operator<=>(const_iterator a, const_iterator b) { return a.i_ <=> b.i_; }
    std::size_t position() const { return i_; }

   private:
    const HeaderFields* list_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, index_.size()}; }

  // Removes the fields `pick` chooses; the rest keep their order. Their bytes
  // stay in the block until clear().
  template <class Pick>
  std::size_t removeIf(Pick pick) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < index_.size(); ++i) {
      if (!pick((*this)[i])) index_[kept++] = index_[i];
    }
    std::size_t removed = index_.size() - kept;
    index_.resize(kept);
    return removed;
  }
  // ASCII letters of every name to lower case, in place (HTTP/2 wants them so).
  void lowerNames();

  // Empties the list; its blocks stay for the next head.
  void clear() {
    text_.clear();
    index_.clear();
  }
  void reserve(std::size_t fields, std::size_t bytes) {
    index_.reserve(fields);
    text_.reserve(bytes);
  }
  // Empties the list, keeping its blocks only while they hold at most
  // `keepBytes` in all: what a connection keeps between requests stays
  // bounded whatever one request brought.
  void recycle(std::size_t keepBytes);
  std::size_t capacityBytes() const { return text_.capacity() + index_.capacity() * sizeof(Entry); }

  bool operator==(const HeaderFields& other) const;

 private:
  struct Entry {
    std::uint32_t At;
    std::uint32_t NameLen;
    std::uint32_t ValueLen;
  };
  // The names and values: a block that, unlike a string, keeps its bytes in
  // place when the list is moved (views taken before stay valid) and, unlike
  // a vector, does not clear what it grows into.
  class Block {
   public:
    Block() = default;
    Block(const Block& o) { append(o.data(), o.size()); }
    Block& operator=(const Block& o) {
      if (this != &o) {
        clear();
        append(o.data(), o.size());
      }
      return *this;
    }
    Block(Block&& o) noexcept : bytes_(std::move(o.bytes_)), size_(o.size_), capacity_(o.capacity_) {
      o.size_ = o.capacity_ = 0;
    }
    Block& operator=(Block&& o) noexcept {
      bytes_ = std::move(o.bytes_);
      size_ = o.size_;
      capacity_ = o.capacity_;
      o.size_ = o.capacity_ = 0;
      return *this;
    }
    const char* data() const { return bytes_.get(); }
    char* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void clear() { size_ = 0; }
    void reserve(std::size_t n) {
      if (n > capacity_) grow(n);
    }
    void append(const char* p, std::size_t n) {
      if (n == 0) return;
      if (size_ + n > capacity_) grow(size_ + n);
      std::memcpy(bytes_.get() + size_, p, n);
      size_ += n;
    }
    void release() {
      bytes_.reset();
      size_ = capacity_ = 0;
    }

   private:
    void grow(std::size_t need);
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  Block text_;
  std::vector<Entry> index_;
};

}  // namespace tarnwell::proxy
