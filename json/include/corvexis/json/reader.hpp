#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>

namespace corvexis::json {

// Why a text could not be read: a syntax fault (the text is not JSON) or a
// shape fault (well-formed JSON that does not fit the target).
enum class FaultKind { kSyntax, kShape };

struct Fault {
  FaultKind kind;
  // The top-level member's decoded key, or "[0]" for the element of the
  // one-element array form; empty when the fault lies outside any value.
  std::optional<std::string> path;
  std::string message;
  std::size_t line;
  std::size_t column;

  // "path: message at line L column C" (the path part only when present).
  std::string text() const;
};

// What a member holds. Every kind is validated in full; only strings are kept.
enum class Kind : std::uint8_t {
  kString,    // a JSON string, decoded into the member's text slot
  kStruct,    // an object described by a nested Shape
  kSequence,  // an array whose elements are each described by a nested Shape
  kAny,       // any JSON value, checked and dropped
};

template <class Target>
struct Shape;

template <class Target>
struct Member {
  std::string_view key;
  Kind kind;
  // Missing at the closing brace is a shape fault.
  bool required = false;
  // null reads as an absent member (optional members).
  bool null_is_absent = false;
  const Shape<Target>* shape = nullptr;  // kStruct and kSequence
  // kString: where the decoded string goes (see text_slot), or null to check
  // the string and drop it.
  std::string* (*slot)(Target& target) = nullptr;
};

// The most members a shape may list: the reader marks the members of an
// object it has met in one 64-bit mask.
inline constexpr std::size_t kMaxShapeMembers = 64;

// The members of a shape, taken from an array whose size is known when it
// compiles: a shape of more than kMaxShapeMembers does not compile. The
// constructor is implicit, so that a shape says `.members = kMembers`.
template <class Target>
class MemberList {
 public:
  constexpr MemberList() = default;
  template <std::size_t N>
  constexpr MemberList(const std::array<Member<Target>, N>& members) : members_(members) {
    static_assert(N <= kMaxShapeMembers, "a shape lists at most 64 members");
  }

  constexpr std::size_t size() const { return members_.size(); }
  constexpr const Member<Target>& operator[](std::size_t index) const { return members_[index]; }

 private:
  std::span<const Member<Target>> members_;
};

// A target described once: its members and how it may be written. Nested
// structs and sequence elements write into the same target.
template <class Target>
struct Shape {
  std::string_view expected;  // e.g. "struct ChatRequest"
  MemberList<Target> members;
  // A one-element array stands for the first member (the array form).
  bool sequence_form = false;
};

namespace detail {

// A shape and its members as the reader walks them, whatever the target.
struct ShapeView {
  std::string_view expected;
  std::size_t size;
  bool sequence_form;
};
struct MemberView {
  std::string_view key;
  Kind kind;
  bool required;
  bool null_is_absent;
  const void* shape;
};

// How the reader reaches the shapes and the text of one target type: the only
// place where that type is set aside, behind the typed read below.
struct Binding {
  ShapeView (*shape)(const void* shape);
  MemberView (*member)(const void* shape, std::size_t index);
  // The member's text slot in `target`, or null when it has none.
  std::string* (*text)(const void* shape, std::size_t index, void* target);
};

// The binding of shapes of `Target`.
template <class Target>
struct TypedBinding {
  static const Shape<Target>& typed(const void* shape) {
    return *static_cast<const Shape<Target>*>(shape);
  }
  static ShapeView shape(const void* shape) {
    const Shape<Target>& s = typed(shape);
    return ShapeView{s.expected, s.members.size(), s.sequence_form};
  }
  static MemberView member(const void* shape, std::size_t index) {
    const Member<Target>& m = typed(shape).members[index];
    return MemberView{m.key, m.kind, m.required, m.null_is_absent, m.shape};
  }
  static std::string* text(const void* shape, std::size_t index, void* target) {
    const Member<Target>& m = typed(shape).members[index];
    return m.slot != nullptr ? m.slot(*static_cast<Target*>(target)) : nullptr;
  }
};

template <class Target>
inline constexpr Binding kBinding{&TypedBinding<Target>::shape, &TypedBinding<Target>::member,
                                  &TypedBinding<Target>::text};

tl::expected<void, Fault> read(std::string_view text, const Binding& binding, const void* shape,
                               void* target);

template <class T>
struct MemberPointer;
template <class Owner, class Field>
struct MemberPointer<Field Owner::*> {
  using owner = Owner;
  using field = Field;
};

}  // namespace detail

// Reads `text` as one JSON value of `shape` into `target`, in one pass. Members
// that the shape does not list are skipped whatever they hold (to any depth,
// with constant stack). Only whitespace may follow the value.
template <class Target>
tl::expected<void, Fault> read(std::string_view text, const Shape<Target>& shape, Target& target) {
  return detail::read(text, detail::kBinding<Target>, &shape, &target);
}

// A member's slot for a std::string or std::optional<std::string> data member
// of the target: cleared (or engaged) before the string is decoded into it.
template <auto Field>
std::string* text_slot(typename detail::MemberPointer<decltype(Field)>::owner& target) {
  using Traits = detail::MemberPointer<decltype(Field)>;
  auto& field = target.*Field;
  if constexpr (std::is_same_v<typename Traits::field, std::string>) {
    field.clear();
    return &field;
  } else {
    return &field.emplace();
  }
}

}  // namespace corvexis::json
