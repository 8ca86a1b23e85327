// Views into a document, and the conversions between documents and free-form values.

#include <limits>

#include "platform/json/read.hpp"
#include "platform/json/storage.hpp"

namespace ondrel::json {

using detail::Entry;
using detail::EntryKind;
using detail::Storage;

// A node's kind is its entry's kind, so the two enumerations must agree.
static_assert(static_cast<int>(EntryKind::Object) == static_cast<int>(Node::Kind::Object));
static_assert(static_cast<int>(EntryKind::Null) == static_cast<int>(Node::Kind::Null));
// CursorLimits counts 16 bytes per value and member name, which holds only for this size.
static_assert(sizeof(Entry) == 16);

namespace {

const Entry& entry_of(const Storage* storage, std::size_t index) noexcept {
  return storage->entries[index];
}

}  // namespace

// A member name has an entry kind of its own but reads as a string, so it is mapped before the
// cast.
Node::Kind Node::kind() const noexcept {
  const EntryKind kind = entry_of(storage_, index_).kind;
  return kind == EntryKind::Name ? Kind::String : static_cast<Kind>(kind);
}

bool Node::boolean() const noexcept {
  const Entry& entry = entry_of(storage_, index_);
  return entry.kind == EntryKind::Boolean && entry.boolean;
}

// The caller must check kind first, as to_value does: the number accessors read their field as it
// is, neither checking nor converting.
std::int64_t Node::integer() const noexcept {
  return entry_of(storage_, index_).integer;
}

std::uint64_t Node::unsigned_integer() const noexcept {
  return entry_of(storage_, index_).unsigned_integer;
}

double Node::floating() const noexcept {
  return entry_of(storage_, index_).floating;
}

std::string_view Node::string() const noexcept {
  return storage_->text(entry_of(storage_, index_));
}

// Counts direct children, a name and its value as one: {"a":1,"b":[2,3]} gives 2.
std::size_t Node::size() const noexcept {
  const Entry& entry = entry_of(storage_, index_);
  return entry.is_container() ? entry.container.count : 0;
}

std::optional<Position> Node::end() const noexcept {
  if (!storage_->has_positions) {
    return std::nullopt;
  }
  const Entry& entry = entry_of(storage_, index_);
  return Position{entry.line, entry.column};
}

// Skips this entry and everything nested in it, since a container's span covers its contents. From
// the last value of a document the result lies past the end and must not be read.
Node Node::following() const noexcept {
  return Node(storage_, index_ + entry_of(storage_, index_).span());
}

Node::Range<Node::ItemIterator> Node::items() const noexcept {
  return {ItemIterator(Node(storage_, index_ + 1), kind() == Kind::Array ? size() : 0)};
}

Node::Range<Node::MemberIterator> Node::members() const noexcept {
  return {MemberIterator(Node(storage_, index_ + 1), kind() == Kind::Object ? size() : 0)};
}

Member Node::MemberIterator::operator*() const noexcept {
  return Member{key_.string(), key_.end(), key_.following()};
}

// Steps over the name, then over the whole value. In {"a":1,"b":2} the name a is entry 1, so key_
// passes 2 and lands on 3, the name b. After the last member key_ stays put, as no name follows.
Node::MemberIterator& Node::MemberIterator::operator++() noexcept {
  if (--left_ > 0) {
    key_ = key_.following().following();
  }
  return *this;
}

Document::Document(std::unique_ptr<const Storage> storage) noexcept
    : storage_(std::move(storage)) {}
// Moving hands over the storage pointer, not the storage, so nodes of the moved document stay
// valid. Assignment frees the storage the target had, and nodes into that one dangle.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

// Flattens a Value into one entry list, each container directly followed by its contents.
// {"a":1,"b":[2,3]} becomes object, name a, 1, name b, array, 2, 3: the object has count 2 and
// span 7, the array count 2 and span 3.
class ValueReader {
 public:
  Result<void> add(const Value& value, std::size_t depth) {
    if (depth > MAX_DEPTH) {
      return fail("recursion limit exceeded");
    }
    // Passed on as an index because add_container grows entries, which may move them and leave the
    // reference dangling.
    const std::size_t index = storage_->entries.size();
    Entry& entry = storage_->entries.emplace_back();
    switch (value.type()) {
      case Value::value_t::boolean:
        entry.kind = EntryKind::Boolean;
        entry.boolean = value.get<bool>();
        return {};
      case Value::value_t::number_integer:
        entry.kind = EntryKind::Integer;
        entry.integer = value.get<std::int64_t>();
        return {};
      case Value::value_t::number_unsigned:
        entry.kind = EntryKind::Unsigned;
        entry.unsigned_integer = value.get<std::uint64_t>();
        return {};
      case Value::value_t::number_float:
        entry.kind = EntryKind::Float;
        entry.floating = value.get<double>();
        return {};
      case Value::value_t::string:
        entry.kind = EntryKind::String;
        return add_text(index, value.get_ref<const std::string&>());
      case Value::value_t::array:
      case Value::value_t::object:
        return add_container(index, value, depth);
      // Nothing is filled in, so the entry stays as emplace_back made it and a binary value is
      // stored just like null.
      case Value::value_t::null:
      case Value::value_t::binary:
      case Value::value_t::discarded:
        return {};
    }
    return {};
  }

  Document finish() { return Document(std::move(storage_)); }

 private:
  // Names and strings share one buffer, addressed by 32-bit offset and length; bounding the sum
  // bounds both. After the name ab, the text cde gets offset 2 and length 3.
  Result<void> add_text(std::size_t index, std::string_view text) {
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (storage_->strings.size() + text.size() > kMax) {
      return fail("value too large");
    }
    Entry& entry = storage_->entries[index];
    entry.text.offset = static_cast<std::uint32_t>(storage_->strings.size());
    entry.text.length = static_cast<std::uint32_t>(text.size());
    storage_->strings.insert(storage_->strings.end(), text.begin(), text.end());
    return {};
  }

  Result<void> add_container(std::size_t index, const Value& value, std::size_t depth) {
    const bool object = value.is_object();
    storage_->entries[index].kind = object ? EntryKind::Object : EntryKind::Array;
    for (const auto& [name, item] : value.items()) {
      // For an array, items() yields the index as the name, which is dropped.
      if (object) {
        storage_->entries.emplace_back().kind = EntryKind::Name;
        if (auto ok = add_text(storage_->entries.size() - 1, name); !ok) {
          return ok;
        }
      }
      if (auto ok = add(item, depth + 1); !ok) {
        return ok;
      }
    }
    // Both numbers are known only once the contents are in, and adding those may have moved the
    // entry, so it is looked up again. The span counts the entry itself: an empty container has 1.
    Entry& entry = storage_->entries[index];
    entry.container.count = static_cast<std::uint32_t>(value.size());
    entry.container.span = static_cast<std::uint32_t>(storage_->entries.size() - index);
    return {};
  }

  std::unique_ptr<Storage> storage_ = std::make_unique<Storage>();
};

}  // namespace

Result<Document> from_value(const Value& value) {
  ValueReader reader;
  if (auto ok = reader.add(value, 0); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return reader.finish();
}

Value to_value(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Boolean:
      return node.boolean();
    case Node::Kind::Integer:
      return node.integer();
    case Node::Kind::Unsigned:
      return node.unsigned_integer();
    case Node::Kind::Float:
      return node.floating();
    case Node::Kind::String:
      return std::string(node.string());
    case Node::Kind::Array: {
      Value out = Value::array();
      out.get_ref<Value::array_t&>().reserve(node.size());
      for (const Node item : node.items()) {
        out.push_back(to_value(item));
      }
      return out;
    }
    case Node::Kind::Object: {
      Value out = Value::object();
      for (const Member member : node.members()) {
        // A repeated name overwrites: {"a":1,"a":2} has two members as a node but becomes {"a":2}.
        out[std::string(member.name)] = to_value(member.value);
      }
      return out;
    }
  }
  return nullptr;
}

// to_value copies the strings, so the result outlives the document, which ends here.
Result<Value> parse_value(std::string_view text) {
  auto document = parse(text);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  return to_value(document->root());
}

}  // namespace ondrel::json
