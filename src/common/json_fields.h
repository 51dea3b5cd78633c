// One description per record, from which its JSON writer, its strict reader and its entry in the
// page's type collection all come, so the three cannot drift apart.
//
// A record is described next to its struct, in its namespace, by a constexpr describe() that
// argument-dependent lookup finds: its name, module path, key style and optional doc comment, then
// its field table in declared order (each field: declared snake_case name, member, options).
//
//   struct BranchPointerInfo {
//     std::string name;
//     std::string commit_sha;
//   };
//   constexpr auto describe(json_read::Tag<BranchPointerInfo>) {
//     using json_fields::field;
//     return json_fields::record<BranchPointerInfo>(
//         {.name = "BranchPointerInfo", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
//         field<"name">(&BranchPointerInfo::name),
//         field<"commit_sha">(&BranchPointerInfo::commit_sha));
//   }
//   using json_fields::writer::to_json;  // once per namespace: to_json(record) writes it
//
// An enumeration is described by its variants' JSON texts:
//
//   constexpr auto describe(json_read::Tag<FileStatus>) {
//     return json_fields::enumeration<FileStatus>({.name = "FileStatus", .module_path = "types"},
//                                                 {{FileStatus::Added, "added"}, {FileStatus::Deleted, "deleted"}});
//   }
//
// A tagged union (a std::variant of described records) is described by the tag key and each
// alternative's tag text, in the variant's order:
//
//   using TerminalEvent = std::variant<TerminalOutputEvent, TerminalExitEvent>;
//   constexpr auto describe(json_read::Tag<TerminalEvent>) {
//     return json_fields::tagged_union<TerminalEvent>({.name = "TerminalEvent", .module_path = "terminal"},
//                                                     "type", {"output", "exit"});
//   }
//
// It is written as one object: the tag key with the alternative's text first, then that
// alternative's fields as its own description writes them. Its entry in the collection holds each
// alternative's fields; the alternatives are not entered as records of their own. A union is only
// written (the page sends none), so it has no reader.
//
// What the description gives:
// - Writer: to_json(record) (or json_fields::write) writes an object with every field's key in
//   declared order; an absent optional value is null, or left out when the field says
//   omit_when_absent; lists are arrays (never null); nested records use their own writer.
// - Reader: json_read::read<Record>(value) accepts an object keyed by the record's keys (other
//   keys ignored) or an array of its values in declared order (common/json_record.h), reads the
//   fields in declared order and fails with the strict reader's texts ("missing field `key`",
//   "invalid type: …", "invalid length 2, expected struct Name with 3 elements"); a field whose
//   declared name names a path (common::names_a_path) and whose text holds a NUL byte fails with
//   common::kNulByteMessage ("argument contains a NUL byte"), since no path can carry one; a field
//   marked absolute_path fails unless its text is an absolute path (common::check_absolute_path,
//   naming the field's key); an absent optional is nullopt. RecordInfo::missing_last names a
//   missing field only after every present one was read; RecordInfo::keys_in_stored_order also
//   reads an object's members in the order the parsed object keeps them (ascending key bytes). A
//   non-template read_json of the record's own takes precedence where a record reads differently.
// - Registration: json_fields::describe_type<Record>(types) enters the record, and every record
//   its fields reach, into a type_export::TypeCollection once (reserve, then fill).
//
// Keys: Keys::camel_case derives each key from the declared name with common::camel_case (the
// page's rule); Keys::as_declared keeps the declared name; a field's .key overrides either.
// Every JSON value type a field may have: text (std::string), bool, the integer widths of
// <cstdint>, double, std::optional, std::vector, std::map<std::string, V>, common::Json (any
// JSON value, described as opaque) and described records and enumerations.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/absolute_path.h"
#include "common/camel_case.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/nul_byte.h"
#include "common/result.h"
#include "common/type_collection.h"

namespace json_fields {

// A string literal usable as a template argument (a field's declared name).
template <size_t N>
struct FixedString {
  char text[N]{};
  constexpr FixedString(const char (&literal)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The camelCase form of a declared name, computed at compile time by the page's one rule.
template <size_t N>
struct CamelText {
  char text[N]{};
  size_t size = 0;
  constexpr std::string_view view() const { return {text, size}; }
};
template <FixedString Name>
inline constexpr auto kCamelOf = [] {
  CamelText<sizeof(Name.text)> out;
  out.size = common::camel_case_into(Name.view(), out.text);
  return out;
}();

enum class Keys : uint8_t { camel_case, as_declared };

struct RecordInfo {
  std::string_view name;
  std::string_view module_path;
  Keys keys = Keys::camel_case;
  std::string_view doc = {};  // the doc comment as written after the marker (begins with a blank)
  // The reader names a missing required field only after every present field was read (and after
  // an array's length error); by default it fails at the first field that cannot be read.
  bool missing_last = false;
  // An object's members are read in the order the parsed object keeps them (ascending key bytes),
  // so the first error is that of the first bad key; a missing field is named after all of them.
  bool keys_in_stored_order = false;
  // An enumeration the page sees as plain text: its variants are written and read, but it is
  // described as a string rather than entered as a named type.
  bool plain_text = false;
};

struct FieldOptions {
  std::string_view key = {};  // the JSON key when it is not the record's style of the declared name
  std::string_view doc = {};
  bool omit_when_absent = false;     // an optional value the writer leaves out when it is absent
  bool default_when_absent = false;  // a value the reader leaves at its default when it is absent
  bool read_only = false;            // read from the page but never written (a secret, say)
  // A text (or optional text) naming a repository or a worktree to act in: the reader takes it only
  // when absolute (common/absolute_path.h).
  bool absolute_path = false;
};

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  std::string_view camel;
  M R::*member;
  FieldOptions options;
  constexpr std::string_view key(Keys keys) const {
    if (!options.key.empty()) return options.key;
    return keys == Keys::camel_case ? camel : name;
  }
};

template <FixedString Name, class R, class M>
constexpr Field<R, M> field(M R::*member, FieldOptions options = {}) {
  return Field<R, M>{Name.view(), kCamelOf<Name>.view(), member, options};
}

template <class R, class... Fs>
struct RecordDescription {
  RecordInfo info;
  std::tuple<Fs...> fields;
};

template <class R, class... Ms>
constexpr RecordDescription<R, Field<R, Ms>...> record(RecordInfo info, Field<R, Ms>... fields) {
  return {info, std::tuple<Field<R, Ms>...>(fields...)};
}

template <class E>
struct Variant {
  E value;
  std::string_view text;
};

template <class E, size_t N>
struct EnumDescription {
  RecordInfo info;
  std::array<Variant<E>, N> variants;
  std::array<std::string_view, N> texts;
};

template <class E, size_t N>
constexpr EnumDescription<E, N> enumeration(RecordInfo info, const Variant<E> (&variants)[N]) {
  EnumDescription<E, N> out{info, {}, {}};
  for (size_t i = 0; i < N; ++i) {
    out.variants[i] = variants[i];
    out.texts[i] = variants[i].text;
  }
  return out;
}

template <class U, size_t N>
struct UnionDescription {
  RecordInfo info;
  std::string_view tag_key;
  std::array<std::string_view, N> tags;  // the tag of each alternative, in the variant's order
};

template <class U, size_t N>
constexpr UnionDescription<U, N> tagged_union(RecordInfo info, std::string_view tag_key,
                                              const std::string_view (&tags)[N]) {
  static_assert(N == std::variant_size_v<U>, "one tag per alternative");
  UnionDescription<U, N> out{info, tag_key, {}};
  for (size_t i = 0; i < N; ++i) out.tags[i] = tags[i];
  return out;
}

namespace detail {
template <class T>
struct IsRecordDescription : std::false_type {};
template <class R, class... Fs>
struct IsRecordDescription<RecordDescription<R, Fs...>> : std::true_type {};
template <class T>
struct IsEnumDescription : std::false_type {};
template <class E, size_t N>
struct IsEnumDescription<EnumDescription<E, N>> : std::true_type {};

template <class T>
struct IsUnionDescription : std::false_type {};
template <class U, size_t N>
struct IsUnionDescription<UnionDescription<U, N>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class>
inline constexpr bool kAlwaysFalse = false;

// Whether a text member (or an optional text, or a list of texts) holds a NUL byte anywhere.
template <class M>
bool text_holds_nul(const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    return common::contains_nul(value);
  } else if constexpr (IsOptional<M>::value) {
    return value && text_holds_nul(*value);
  } else if constexpr (IsVector<M>::value) {
    return std::any_of(value.begin(), value.end(), [](const auto& item) { return text_holds_nul(item); });
  } else {
    return false;
  }
}

template <class M>
inline constexpr bool kIsText = std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>;

// The refusal of an absolute_path field's text that is not absolute; an absent optional passes.
template <class M>
Status check_absolute_text(std::string_view key, const M& value) {
  if constexpr (std::is_same_v<M, std::string>) return common::check_absolute_path(key, value);
  else return value ? common::check_absolute_path(key, *value) : Status{};
}
}  // namespace detail

template <class T>
concept Described = requires { describe(json_read::Tag<T>{}); };
template <class T>
concept DescribedRecord =
    Described<T> && detail::IsRecordDescription<std::remove_cvref_t<decltype(describe(json_read::Tag<T>{}))>>::value;
template <class T>
concept DescribedEnum =
    Described<T> && detail::IsEnumDescription<std::remove_cvref_t<decltype(describe(json_read::Tag<T>{}))>>::value;

template <class T>
concept DescribedUnion =
    Described<T> && detail::IsUnionDescription<std::remove_cvref_t<decltype(describe(json_read::Tag<T>{}))>>::value;

template <Described T>
inline constexpr auto kDescription = describe(json_read::Tag<T>{});

// The record's JSON keys in declared order.
template <DescribedRecord R>
inline constexpr auto kKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key(kDescription<R>.info.keys)...}; },
    kDescription<R>.fields);

// The JSON text of an enumeration's value ("" for a value without a variant).
template <DescribedEnum E>
constexpr std::string_view variant_text(E value) {
  for (const auto& variant : kDescription<E>.variants)
    if (variant.value == value) return variant.text;
  return {};
}

// A type that brings a writer of its own: to_json(value), found by argument-dependent lookup.
template <class T>
concept HasOwnWriter = requires(const T& value) {
  { to_json(value) } -> std::convertible_to<common::OrderedJson>;
};

template <DescribedRecord R>
common::OrderedJson write(const R& record);
template <DescribedUnion U>
common::OrderedJson write_union(const U& value);

// The JSON of one value of any type a field may have.
template <class T>
common::OrderedJson write_value(const T& value) {
  using common::OrderedJson;
  if constexpr (detail::IsOptional<T>::value) {
    return value ? write_value(*value) : OrderedJson(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    OrderedJson out = OrderedJson::array();
    auto& items = out.get_ref<OrderedJson::array_t&>();
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(write_value(item));
    return out;
  } else if constexpr (detail::IsStringMap<T>::value) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, item] : value) out[key] = write_value(item);
    return out;
  } else if constexpr (std::is_same_v<T, common::Json>) {
    return OrderedJson(value);
  } else if constexpr (std::is_same_v<T, OrderedJson>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return OrderedJson(value);
  } else if constexpr (HasOwnWriter<T>) {
    return OrderedJson(to_json(value));
  } else if constexpr (DescribedRecord<T>) {
    return write(value);
  } else if constexpr (DescribedEnum<T>) {
    return OrderedJson(variant_text(value));
  } else if constexpr (DescribedUnion<T>) {
    return write_union(value);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "a field type without a JSON form");
  }
}

// Appends every field's key and value in declared order.
template <DescribedRecord R>
void write_fields(const R& record, common::OrderedJson::object_t& members) {
  constexpr const auto& description = kDescription<R>;
  std::apply(
      [&](const auto&... f) {
        auto add = [&](const auto& field) {
          const auto& value = record.*(field.member);
          if (field.options.read_only) return;
          if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(value)>>::value)
            if (field.options.omit_when_absent && !value) return;
          // Keys are distinct (a test holds every description to it), so no lookup is needed.
          members.emplace_back(std::string(field.key(description.info.keys)), write_value(value));
        };
        (add(f), ...);
      },
      description.fields);
}

// The described writer: every field's key in declared order.
template <DescribedRecord R>
common::OrderedJson write(const R& record) {
  common::OrderedJson out = common::OrderedJson::object();
  auto& members = out.get_ref<common::OrderedJson::object_t&>();
  members.reserve(std::tuple_size_v<decltype(kDescription<R>.fields)>);
  write_fields(record, members);
  return out;
}

// A union's writer: the tag key with the alternative's text, then the alternative's fields.
template <DescribedUnion U>
common::OrderedJson write_union(const U& value) {
  constexpr const auto& description = kDescription<U>;
  common::OrderedJson out = common::OrderedJson::object();
  auto& members = out.get_ref<common::OrderedJson::object_t&>();
  members.emplace_back(std::string(description.tag_key), std::string(description.tags[value.index()]));
  std::visit([&](const auto& alternative) { write_fields(alternative, members); }, value);
  return out;
}

// Brought into a record's namespace (using json_fields::writer::to_json) so that to_json(record)
// is its described writer, for callers and for the records that hold it.
namespace writer {
template <DescribedRecord R>
common::OrderedJson to_json(const R& record) {
  return json_fields::write(record);
}
template <DescribedUnion U>
common::OrderedJson to_json(const U& value) {
  return json_fields::write_union(value);
}
}  // namespace writer

namespace detail {
// The places of a record's fields, in declared order or ordered by their keys' bytes.
template <DescribedRecord R, bool ByKey>
inline constexpr auto kReadOrder = [] {
  std::array<size_t, kKeys<R>.size()> order{};
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if constexpr (ByKey) std::sort(order.begin(), order.end(), [](size_t a, size_t b) { return kKeys<R>[a] < kKeys<R>[b]; });
  return order;
}();

// Whether every field marked absolute_path holds a text or an optional text.
template <DescribedRecord R>
inline constexpr bool kAbsolutePathsAreTexts = std::apply(
    [](const auto&... f) {
      return ((!f.options.absolute_path || kIsText<typename std::remove_cvref_t<decltype(f)>::Member>) && ...);
    },
    kDescription<R>.fields);
}  // namespace detail

// The described strict reader (see the header comment). Present members are read in declared
// order, or with keys_in_stored_order an object's members in the order the parsed object keeps
// them. An absent optional is nullopt and an absent default_when_absent field keeps its default;
// any other absent field is missing: in an object "missing field `key`" (at once, or after every
// present member with missing_last or keys_in_stored_order; then the first in declared order), in
// an array "invalid length {its place}, expected struct {Name} with {n} elements" (the first such
// place). A longer array fails with "invalid length {n}, expected fewer elements in array".
template <DescribedRecord R>
Result<R> read(const common::Json& value) {
  constexpr const auto& description = kDescription<R>;
  static_assert(detail::kAbsolutePathsAreTexts<R>, "an absolute_path field holds a text or an optional text");
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(description.fields)>>;
  constexpr bool kDeferMissing = description.info.missing_last || description.info.keys_in_stored_order;
  auto members = TRY(json_read::RecordMembers::of(value, description.info.name, kKeys<R>));
  const bool array = value.is_array();
  R out{};
  std::string error;
  std::optional<size_t> first_missing;  // the first place an array lacks, or a deferred missing key
  auto take = [&](const auto& field, size_t i) -> bool {
    using M = typename std::remove_cvref_t<decltype(field)>::Member;
    const common::Json* member = members.at(i);
    if (!member) {
      const bool may_be_absent = field.options.default_when_absent || (!array && detail::IsOptional<M>::value);
      if (may_be_absent) return true;
      if (!array && !kDeferMissing) {
        error = json_read::missing_field(value, kKeys<R>[i]);
        return false;
      }
      first_missing = first_missing ? std::min(*first_missing, i) : i;
      return true;
    }
    auto read_value = json_read::read<M>(*member);
    if (!read_value) {
      error = std::move(read_value.error());
      return false;
    }
    if (common::names_a_path(field.name) && detail::text_holds_nul(*read_value)) {
      error = json_read::at_value(*member, std::string(common::kNulByteMessage));
      return false;
    }
    if constexpr (detail::kIsText<M>) {
      if (field.options.absolute_path)
        if (Status absolute = detail::check_absolute_text(kKeys<R>[i], *read_value); !absolute) {
          error = json_read::at_value(*member, std::move(absolute.error()));
          return false;
        }
    }
    out.*(field.member) = std::move(*read_value);
    return true;
  };
  auto take_at = [&]<size_t... I>(size_t i, std::index_sequence<I...>) {
    bool ok = true;
    ((I == i ? (ok = take(std::get<I>(description.fields), I), true) : false) || ...);
    return ok;
  };
  const auto& order = !array && description.info.keys_in_stored_order ? detail::kReadOrder<R, true>
                                                                       : detail::kReadOrder<R, false>;
  for (size_t i : order)
    if (!take_at(i, std::make_index_sequence<kCount>{})) break;
  if (!error.empty()) return fail(std::move(error));
  if (first_missing) {
    if (!array) return fail(json_read::missing_field(value, kKeys<R>[*first_missing]));
    return fail(json_read::invalid_length(value, *first_missing, "struct " + std::string(description.info.name) + " with " +
                                                              std::to_string(kCount) + " elements"));
  }
  if (array && value.size() > kCount)
    return fail(json_read::invalid_length(value, value.size(), "fewer elements in array"));
  return out;
}

template <DescribedEnum E>
Result<E> read_enum(const common::Json& value) {
  constexpr const auto& description = kDescription<E>;
  if (!value.is_string()) return fail(json_read::invalid_type(value, "a string"));
  const std::string& text = value.get_ref<const std::string&>();
  for (const auto& variant : description.variants)
    if (variant.text == text) return variant.value;
  return fail(json_read::at_value(value, json_read::unknown_variant(text, std::span<const std::string_view>(description.texts))));
}

// A value of T with every optional present, one element in every list and every text non-empty:
// what a test writes to hold a record's writer against its description. Below the first level of
// records, lists are empty and optionals absent, so a recursive record's sample ends.
template <class T>
T sample_value(int depth = 0) {
  if constexpr (detail::IsOptional<T>::value) {
    return depth > 1 ? T() : T(sample_value<typename T::value_type>(depth));
  } else if constexpr (detail::IsVector<T>::value) {
    if (depth > 1) return T();
    return T{sample_value<typename T::value_type>(depth)};
  } else if constexpr (detail::IsStringMap<T>::value) {
    T out;
    if (depth <= 1) out.emplace("key", sample_value<typename T::mapped_type>(depth));
    return out;
  } else if constexpr (std::is_same_v<T, common::Json>) {
    return common::Json::object({{"sample", true}});
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "sample";
  } else if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return T(1);
  } else if constexpr (DescribedRecord<T>) {
    T out{};
    std::apply(
        [&](const auto&... f) {
          ((out.*(f.member) = sample_value<typename std::remove_cvref_t<decltype(f)>::Member>(depth + 1)), ...);
        },
        kDescription<T>.fields);
    return out;
  } else if constexpr (DescribedEnum<T>) {
    return kDescription<T>.variants[0].value;
  } else if constexpr (DescribedUnion<T>) {
    return T(sample_value<std::variant_alternative_t<0, T>>(depth));
  } else {
    static_assert(detail::kAlwaysFalse<T>, "a field type without a sample");
  }
}

template <Described T>
common::OrderedJson write_sample() {
  return write_value(sample_value<T>());
}

template <class T>
type_export::TypeId describe_type(type_export::TypeCollection& types);

namespace detail {
// The address that stands for a described C++ type in the collection.
template <class T>
inline constexpr char kIdentity = 0;

// The entries of a record's fields, entering the records they reach.
template <DescribedRecord R>
std::vector<type_export::FieldEntry> describe_fields(type_export::TypeCollection& types) {
  constexpr const auto& description = kDescription<R>;
  std::vector<type_export::FieldEntry> fields;
  fields.reserve(std::tuple_size_v<decltype(description.fields)>);
  std::apply(
      [&](const auto&... f) {
        auto add = [&](const auto& field) {
          using M = typename std::remove_cvref_t<decltype(field)>::Member;
          fields.push_back({field.name, field.key(description.info.keys), describe_type<M>(types), field.options.doc,
                            field.options.omit_when_absent || field.options.read_only});
        };
        (add(f), ...);
      },
      description.fields);
  return fields;
}

template <DescribedRecord R>
type_export::TypeId enter_record(type_export::TypeCollection& types) {
  constexpr const auto& description = kDescription<R>;
  auto [index, fresh] = types.reserve_record(description.info.module_path, description.info.name, &kIdentity<R>);
  if (fresh) {
    std::vector<type_export::FieldEntry> fields = describe_fields<R>(types);
    // The entry is filled only now: describing the fields may have entered further records.
    auto& entry = types.record(index);
    entry.doc = description.info.doc;
    entry.fields = std::move(fields);
    entry.shape = type_export::RecordEntry::Shape::fields;
    entry.write_sample = &write_sample<R>;
  }
  return types.record_type(index);
}

template <DescribedUnion U>
type_export::TypeId enter_union(type_export::TypeCollection& types) {
  constexpr const auto& description = kDescription<U>;
  auto [index, fresh] = types.reserve_record(description.info.module_path, description.info.name, &kIdentity<U>);
  if (fresh) {
    std::vector<type_export::Alternative> alternatives;
    alternatives.reserve(description.tags.size());
    [&]<size_t... I>(std::index_sequence<I...>) {
      (alternatives.push_back({description.tags[I], describe_fields<std::variant_alternative_t<I, U>>(types)}), ...);
    }(std::make_index_sequence<description.tags.size()>{});
    auto& entry = types.record(index);  // filled only now, as a record's is
    entry.doc = description.info.doc;
    entry.tag_key = description.tag_key;
    entry.alternatives = std::move(alternatives);
    entry.shape = type_export::RecordEntry::Shape::one_of;
    entry.write_sample = &write_sample<U>;
  }
  return types.record_type(index);
}

template <DescribedEnum E>
type_export::TypeId enter_enum(type_export::TypeCollection& types) {
  constexpr const auto& description = kDescription<E>;
  if constexpr (description.info.plain_text) return types.primitive(type_export::Primitive::string);
  auto [index, fresh] = types.reserve_record(description.info.module_path, description.info.name, &kIdentity<E>);
  if (fresh) {
    auto& entry = types.record(index);
    entry.doc = description.info.doc;
    entry.variants.assign(description.texts.begin(), description.texts.end());
    entry.shape = type_export::RecordEntry::Shape::variants;
    entry.write_sample = &write_sample<E>;
  }
  return types.record_type(index);
}
}  // namespace detail

// Enters T (and every record it reaches) into the collection and returns its type. void is the
// empty tuple of a reply without a value.
template <class T>
type_export::TypeId describe_type(type_export::TypeCollection& types) {
  using type_export::Container;
  using type_export::Primitive;
  if constexpr (std::is_void_v<T>) {
    return types.unit();
  } else if constexpr (detail::IsOptional<T>::value) {
    return types.nullable(describe_type<typename T::value_type>(types));
  } else if constexpr (detail::IsVector<T>::value) {
    return types.container(Container::list, describe_type<typename T::value_type>(types));
  } else if constexpr (detail::IsStringMap<T>::value) {
    return types.container(Container::map, types.primitive(Primitive::string),
                           describe_type<typename T::mapped_type>(types));
  } else if constexpr (std::is_same_v<T, common::Json> || std::is_same_v<T, common::OrderedJson>) {
    return types.opaque();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, common::AbsolutePath> ||
                       std::is_same_v<T, common::TrimmedAbsolutePath>) {
    return types.primitive(Primitive::string);
  } else if constexpr (std::is_same_v<T, bool>) {
    return types.primitive(Primitive::boolean);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return types.primitive(Primitive::i32);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return types.primitive(Primitive::i64);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return types.primitive(Primitive::u16);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return types.primitive(Primitive::u32);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return types.primitive(Primitive::u64);
  } else if constexpr (std::is_same_v<T, float>) {
    return types.primitive(Primitive::f32);
  } else if constexpr (std::is_same_v<T, double>) {
    return types.primitive(Primitive::f64);
  } else if constexpr (DescribedRecord<T>) {
    return detail::enter_record<T>(types);
  } else if constexpr (DescribedEnum<T>) {
    return detail::enter_enum<T>(types);
  } else if constexpr (DescribedUnion<T>) {
    return detail::enter_union<T>(types);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "a type without a description (describe it next to its struct)");
  }
}

}  // namespace json_fields

namespace json_read {

// The described readers, found through json_read::read<T> for every described record and
// enumeration that has no read_json of its own.
template <json_fields::DescribedRecord R>
Result<R> read_json(const Json& value, Tag<R>) {
  return json_fields::read<R>(value);
}
template <json_fields::DescribedEnum E>
Result<E> read_json(const Json& value, Tag<E>) {
  return json_fields::read_enum<E>(value);
}

}  // namespace json_read
