// The one description of each record's fields: name, member and role, in
// declaration order. Everything that visits a record's fields field by field
// (the storage codec and its views, the renderings, the PostgreSQL columns,
// the tests' generators) derives from Schema<Record>, and a static_assert
// fails the build when a record gains a member its description lacks. Not
// installed; constants only, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "../records.hpp"

namespace service::internal {

// What a field is to the stores: the key, the owner's id (packages and
// items), the version the store assigns, or data kept as given.
enum class FieldRole : std::uint8_t { kId, kOwner, kVersion, kData };

template <auto Member>
struct MemberTraits;
template <typename Class, typename Type, Type Class::* Member>
struct MemberTraits<Member> {
  using Record = Class;
  using Value = Type;
};

// One field of a record: `Member` is its pointer to member.
template <auto Member, FieldRole Role = FieldRole::kData>
struct Field {
  using Record = typename MemberTraits<Member>::Record;
  using Value = typename MemberTraits<Member>::Value;
  static constexpr auto member = Member;
  static constexpr FieldRole role = Role;

  std::string_view name;

  // The field of `record` (a Record, const or not).
  template <typename R>
  static constexpr auto& of(R& record) noexcept {
    return record.*Member;
  }
};

// Specialised for every record kind below: `name`, the record's name as
// renderings show it, and `fields`, a tuple of Field in declaration order.
template <typename Record>
struct Schema;

template <typename T>
concept Described = requires {
  Schema<T>::name;
  Schema<T>::fields;
};

template <>
struct Schema<ConfirmedText> {
  static constexpr std::string_view name = "ConfirmedText";
  static constexpr std::tuple fields{
      Field<&ConfirmedText::confirmed>{"confirmed"},
      Field<&ConfirmedText::value>{"value"},
  };
};

template <>
struct Schema<TextSlot> {
  static constexpr std::string_view name = "TextSlot";
  static constexpr std::tuple fields{
      Field<&TextSlot::value>{"value"},
  };
};

template <>
struct Schema<Recipient> {
  static constexpr std::string_view name = "Recipient";
  static constexpr std::tuple fields{
      Field<&Recipient::id, FieldRole::kId>{"id"},
      Field<&Recipient::project_item_id>{"project_item_id"},
      Field<&Recipient::detail_a>{"detail_a"},
      Field<&Recipient::detail_b>{"detail_b"},
      Field<&Recipient::handle>{"handle"},
      Field<&Recipient::handle_number>{"handle_number"},
      Field<&Recipient::data_flags>{"data_flags"},
      Field<&Recipient::contact_check>{"contact_check"},
      Field<&Recipient::extra_slot>{"extra_slot"},
      Field<&Recipient::version, FieldRole::kVersion>{"version"},
      Field<&Recipient::extra_1>{"extra_1"},
      Field<&Recipient::extra_2>{"extra_2"},
      Field<&Recipient::extra_3>{"extra_3"},
      Field<&Recipient::list_a>{"list_a"},
      Field<&Recipient::list_b>{"list_b"},
  };
};

template <>
struct Schema<Package> {
  static constexpr std::string_view name = "Package";
  static constexpr std::tuple fields{
      Field<&Package::id, FieldRole::kId>{"id"},
      Field<&Package::recipient_id, FieldRole::kOwner>{"recipient_id"},
      Field<&Package::status>{"status"},
      Field<&Package::note>{"note"},
      Field<&Package::labels>{"labels"},
      Field<&Package::version, FieldRole::kVersion>{"version"},
  };
};

template <>
struct Schema<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr std::tuple fields{
      Field<&Item::id, FieldRole::kId>{"id"},
      Field<&Item::package_id, FieldRole::kOwner>{"package_id"},
      Field<&Item::name>{"name"},
      Field<&Item::detail_1>{"detail_1"},
      Field<&Item::detail_2>{"detail_2"},
      Field<&Item::active>{"active"},
      Field<&Item::version, FieldRole::kVersion>{"version"},
  };
};

// Calls `visit(field)` for each Field of Record, in declaration order.
template <typename Record, typename Visitor>
constexpr void for_each_field(Visitor&& visit) {
  std::apply([&visit](const auto&... field) { (visit(field), ...); },
             Schema<Record>::fields);
}

template <typename Record>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_const_t<decltype(Schema<Record>::fields)>>;

// A leaf: a field of Record whose value is not itself a described record,
// reached through `Outer` and, for a field of a nested record (a Recipient's
// contact_check.value), `Inner`.
template <auto Outer, auto Inner = nullptr, FieldRole Role = FieldRole::kData>
struct Leaf {
  static constexpr bool kNested = !std::is_null_pointer_v<decltype(Inner)>;
  using Record = typename MemberTraits<Outer>::Record;
  using Value = typename std::conditional_t<kNested, MemberTraits<Inner>,
                                            MemberTraits<Outer>>::Value;
  static constexpr auto kOuter = Outer;
  static constexpr auto kInner = Inner;
  static constexpr FieldRole role = Role;

  std::string_view parent;  // the nested record's field name, or ""
  std::string_view name;

  template <typename R>
  static constexpr auto& of(R& record) noexcept {
    if constexpr (kNested) {
      return (record.*Outer).*Inner;
    } else {
      return record.*Outer;
    }
  }
};

namespace schema_detail {

template <typename F>
constexpr auto leaves_of(const F& field) {
  if constexpr (Described<typename F::Value>) {
    return std::apply(
        [&field](const auto&... inner) {
          return std::tuple{
              Leaf<F::member, std::remove_cvref_t<decltype(inner)>::member,
                   std::remove_cvref_t<decltype(inner)>::role>{field.name,
                                                               inner.name}...};
        },
        Schema<typename F::Value>::fields);
  } else {
    return std::tuple{Leaf<F::member, nullptr, F::role>{"", field.name}};
  }
}

}  // namespace schema_detail

// Every Leaf of Record, in declaration order, a nested record's fields in
// place of the nested record.
template <typename Record>
inline constexpr auto kLeaves = std::apply(
    [](const auto&... field) {
      return std::tuple_cat(schema_detail::leaves_of(field)...);
    },
    Schema<Record>::fields);

template <typename Record>
inline constexpr std::size_t kLeafCount =
    std::tuple_size_v<std::remove_const_t<decltype(kLeaves<Record>)>>;

// Calls `visit(leaf)` for each Leaf of Record, in order.
template <typename Record, typename Visitor>
constexpr void for_each_leaf(Visitor&& visit) {
  std::apply([&visit](const auto&... leaf) { (visit(leaf), ...); },
             kLeaves<Record>);
}

// The position of the leaf reached through Outer (and Inner) among
// Record's leaves.
template <typename Record, auto Outer, auto Inner = nullptr>
inline constexpr std::size_t kLeafIndex = [] {
  std::size_t index = 0;
  std::size_t found = kLeafCount<Record>;
  for_each_leaf<Record>([&](const auto& leaf) {
    using L = std::remove_cvref_t<decltype(leaf)>;
    if constexpr (std::is_same_v<std::remove_const_t<decltype(L::kOuter)>,
                                 decltype(Outer)> &&
                  std::is_same_v<std::remove_const_t<decltype(L::kInner)>,
                                 decltype(Inner)>) {
      if (L::kOuter == Outer && L::kInner == Inner) found = index;
    }
    ++index;
  });
  return found;
}();

// The value of the leaf reached through Outer (and Inner, for a field of a
// nested record) of a record, or of a view of one (a type with `using
// ViewedRecord = Record;` and a tuple `values` holding one value per leaf, in
// order), so that code over records and views is written once.
template <auto Outer, auto Inner = nullptr, typename R>
constexpr auto& value_of(R& record_or_view) noexcept {
  using Plain = std::remove_const_t<R>;
  if constexpr (requires { typename Plain::ViewedRecord; }) {
    using Record = typename Plain::ViewedRecord;
    constexpr std::size_t index = kLeafIndex<Record, Outer, Inner>;
    static_assert(index < kLeafCount<Record>, "not a leaf of this record");
    return std::get<index>(record_or_view.values);
  } else {
    return Leaf<Outer, Inner>::of(record_or_view);
  }
}

namespace schema_detail {

// Probes for one more member after a record's described ones. Three kinds,
// because one probe that converts to everything is ambiguous for members
// whose type has a converting constructor template (std::optional).
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
struct AnyString {
  operator std::string() const;  // NOLINT: a probe, never called
};
struct AnyOptional {
  template <typename T>
  operator std::optional<T>() const;  // NOLINT: a probe, never called
};
struct AnyOther {
  template <typename T>
    requires(!kIsOptional<T> && !std::is_same_v<T, std::string>)
  operator T() const;  // NOLINT: a probe, never called
};

template <typename T, typename... Values>
inline constexpr bool kTakes = requires { T{std::declval<Values>()...}; };

// Whether aggregate T is initialised by exactly these values, member by
// member: each value's type fits its member, and no member follows.
template <typename T, typename... Values>
inline constexpr bool kExactly =
    kTakes<T, Values...> && !kTakes<T, Values..., AnyString> &&
    !kTakes<T, Values..., AnyOptional> && !kTakes<T, Values..., AnyOther>;

template <typename Record>
constexpr bool covers_every_member() {
  return std::apply(
      [](const auto&... field) {
        return kExactly<
            Record, typename std::remove_cvref_t<decltype(field)>::Value...>;
      },
      Schema<Record>::fields);
}

// No member is described twice (so, with covers_every_member, each member
// is described exactly once).
template <typename Record>
constexpr bool members_distinct() {
  bool distinct = true;
  for_each_field<Record>([&](const auto& a) {
    std::size_t same = 0;
    for_each_field<Record>([&](const auto& b) {
      using A = std::remove_cvref_t<decltype(a)>;
      using B = std::remove_cvref_t<decltype(b)>;
      if constexpr (std::is_same_v<decltype(A::member), decltype(B::member)>) {
        if (A::member == B::member) ++same;
      }
    });
    distinct = distinct && same == 1;
  });
  return distinct;
}

template <typename Record>
constexpr bool well_described() {
  return std::is_aggregate_v<Record> && covers_every_member<Record>() &&
         members_distinct<Record>();
}

}  // namespace schema_detail

static_assert(schema_detail::well_described<ConfirmedText>(),
              "Schema<ConfirmedText> must describe each member once, in order");
static_assert(schema_detail::well_described<TextSlot>(),
              "Schema<TextSlot> must describe each member once, in order");
static_assert(schema_detail::well_described<Recipient>(),
              "Schema<Recipient> must describe each member once, in order");
static_assert(schema_detail::well_described<Package>(),
              "Schema<Package> must describe each member once, in order");
static_assert(schema_detail::well_described<Item>(),
              "Schema<Item> must describe each member once, in order");

}  // namespace service::internal
