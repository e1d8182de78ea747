/*
 * Reads the category class settings from JSON into ClassSetting records, each with a nested
 * CategorySpec rule. Both records are accepted as an object with named members or as an array with
 * the fields in a fixed order. read_classes drives one JsonReader over the text, and the readers
 * below advance that same reader, so they must consume values in document order. The first error
 * stops the read and is passed up unchanged through the callers. classes_from_value sends an
 * already parsed value through the same path.
 */
#include "tm_notify/classes.hpp"

#include "tm_models/field_readers.hpp"
#include "tm_models/json_reader.hpp"

namespace tm_notify {
namespace {

using tm_models::JsonError;
using tm_models::JsonErrorKind;
using tm_models::JsonReader;
template <class T>
using Read = std::expected<T, JsonError>;

// A JSON null gives an empty id. Other values are read as 64-bit and then checked against the
// 32-bit range, so 2147483648 is reported as an error instead of wrapping to a negative id.
Read<std::optional<std::int32_t>> read_id(JsonReader& r) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::nullopt;
  auto n = r.read_i64("i32");
  if (!n) return std::unexpected(n.error());
  if (*n < INT32_MIN || *n > INT32_MAX) {
    return std::unexpected(
        r.error(JsonErrorKind::Data, "invalid value: integer `" + std::to_string(*n) + "`, expected i32"));
  }
  return static_cast<std::int32_t>(*n);
}

Read<std::vector<std::string>> read_name(JsonReader& r) {
  return tm_models::read_sequence(r, tm_models::read_string_field);
}

// A JSON null is stored as no data, so later code cannot tell it from a class whose data was left
// out. Other values are kept as they are, whatever their type.
Read<std::optional<tm_models::Json>> read_data(JsonReader& r) {
  auto v = r.read_value();
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::nullopt;
  return std::optional<tm_models::Json>(std::move(*v));
}

// The array form is [type, regex, ignore_case] and may stop after type; the fields left out keep
// the defaults of CategorySpec. The object form takes the members in whatever order they come and
// requires only type.
Read<CategorySpec> read_spec(JsonReader& r) {
  auto shape = r.begin("struct CategorySpec");
  if (!shape) return std::unexpected(shape.error());
  // The reading sits in a lambda so that its many early returns, errors included, all come back to
  // the single finish call below with the shape that begin reported.
  auto body = [&]() -> Read<CategorySpec> {
    CategorySpec s;
    bool first = true;
    if (*shape == JsonReader::Shape::Seq) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(tm_models::invalid_length(0, "struct CategorySpec with 3 elements"));
      auto type = tm_models::read_string_field(r);
      if (!type) return std::unexpected(type.error());
      s.type = std::move(*type);
      // regex and ignore_case are optional at the end.
      more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return s;
      auto regex = tm_models::read_string_field(r);
      if (!regex) return std::unexpected(regex.error());
      s.regex = std::move(*regex);
      more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return s;
      auto ic = tm_models::read_bool_field(r);
      if (!ic) return std::unexpected(ic.error());
      s.ignore_case = *ic;
      return s;
    }
    bool seen_type = false, seen_regex = false, seen_ic = false;
    while (true) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == "type") {
        // The seen flag is tested before the value is read, so a repeated key fails at once and
        // the second value never replaces the first.
        if (seen_type) return std::unexpected(r.at_key(tm_models::duplicate_field("type")));
        seen_type = true;
        auto v = tm_models::read_string_field(r);
        if (!v) return std::unexpected(v.error());
        s.type = std::move(*v);
      } else if (**key == "regex") {
        if (seen_regex) return std::unexpected(r.at_key(tm_models::duplicate_field("regex")));
        seen_regex = true;
        auto v = tm_models::read_string_field(r);
        if (!v) return std::unexpected(v.error());
        s.regex = std::move(*v);
      } else if (**key == "ignore_case") {
        if (seen_ic) return std::unexpected(r.at_key(tm_models::duplicate_field("ignore_case")));
        seen_ic = true;
        auto v = tm_models::read_bool_field(r);
        if (!v) return std::unexpected(v.error());
        s.ignore_case = *v;
      } else if (auto skipped = r.skip_value(); !skipped) {
        return std::unexpected(skipped.error());
      }
    }
    // This can be decided only after the last key, since type may come anywhere in the object.
    if (!seen_type) return std::unexpected(tm_models::missing_field("type"));
    return s;
  };
  return r.finish(*shape, body());
}

// Follows the same pattern as read_spec, but the two forms differ in what they demand. An array
// must hold id, name and rule, where id may be null, and may end before data. An object needs only
// name and rule, so id can be left out altogether.
Read<ClassSetting> read_class(JsonReader& r) {
  auto shape = r.begin("struct ClassSetting");
  if (!shape) return std::unexpected(shape.error());
  auto body = [&]() -> Read<ClassSetting> {
    ClassSetting c;
    bool first = true;
    if (*shape == JsonReader::Shape::Seq) {
      constexpr std::string_view kExpected = "struct ClassSetting with 4 elements";
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(tm_models::invalid_length(0, kExpected));
      auto id = read_id(r);
      if (!id) return std::unexpected(id.error());
      c.id = *id;
      more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      // The number passed on is the count of elements found so far: an array such as [5] has an id
      // but no name and is reported with length 1.
      if (!*more) return std::unexpected(tm_models::invalid_length(1, kExpected));
      auto name = read_name(r);
      if (!name) return std::unexpected(name.error());
      c.name = std::move(*name);
      more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(tm_models::invalid_length(2, kExpected));
      // The rule is itself a record with its own begin and finish, so it has to be read completely
      // before the next element of the class is asked for.
      auto rule = read_spec(r);
      if (!rule) return std::unexpected(rule.error());
      c.rule = std::move(*rule);
      // data is optional at the end.
      more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return c;
      auto data = read_data(r);
      if (!data) return std::unexpected(data.error());
      c.data = std::move(*data);
      return c;
    }
    bool seen_id = false, seen_name = false, seen_rule = false, seen_data = false;
    while (true) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == "id") {
        if (seen_id) return std::unexpected(r.at_key(tm_models::duplicate_field("id")));
        seen_id = true;
        auto v = read_id(r);
        if (!v) return std::unexpected(v.error());
        c.id = *v;
      } else if (**key == "name") {
        if (seen_name) return std::unexpected(r.at_key(tm_models::duplicate_field("name")));
        seen_name = true;
        auto v = read_name(r);
        if (!v) return std::unexpected(v.error());
        c.name = std::move(*v);
      } else if (**key == "rule") {
        if (seen_rule) return std::unexpected(r.at_key(tm_models::duplicate_field("rule")));
        seen_rule = true;
        auto v = read_spec(r);
        if (!v) return std::unexpected(v.error());
        c.rule = std::move(*v);
      } else if (**key == "data") {
        if (seen_data) return std::unexpected(r.at_key(tm_models::duplicate_field("data")));
        seen_data = true;
        auto v = read_data(r);
        if (!v) return std::unexpected(v.error());
        c.data = std::move(*v);
      } else if (auto skipped = r.skip_value(); !skipped) {
        return std::unexpected(skipped.error());
      }
    }
    // Only name and rule are checked; a missing id or data leaves the member as ClassSetting
    // initialised it.
    if (!seen_name) return std::unexpected(tm_models::missing_field("name"));
    if (!seen_rule) return std::unexpected(tm_models::missing_field("rule"));
    return c;
  };
  return r.finish(*shape, body());
}

}  // namespace

// Reads the whole text as one list of classes. One bad class fails the entire list, and a list
// that was read well is still refused when the reader's end check reports an error.
std::expected<std::vector<ClassSetting>, JsonError> read_classes(std::string_view text) {
  JsonReader r(text);
  auto list = tm_models::read_sequence(r, read_class);
  if (!list) return list;
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return list;
}

std::expected<std::vector<ClassSetting>, JsonError> classes_from_value(const tm_models::Json& value) {
  // The value came from text already checked; its compact form holds the
  // same members, and positions in it would mean nothing to the user.
  auto list = read_classes(tm_models::to_json_text(value));
  if (!list) {
    // The error is copied and only its position cleared, so its kind and message still reach the
    // caller.
    JsonError e = list.error();
    e.line = 0;
    e.column = 0;
    return std::unexpected(std::move(e));
  }
  return list;
}

}  // namespace tm_notify
