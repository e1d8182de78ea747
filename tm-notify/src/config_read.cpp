/*
 * Converts a TOML text or a JSON value into a NotificationConfig and lists unknown TOML keys. Both
 * sources are wrapped in Value, so one set of readers applies the same type and range rules to
 * each. Two tables, kAlertFields and kConfigFields, link field names to readers and drive both the
 * table form and the positional array form. The key path is passed down through the readers so
 * that an error names the exact place, and the first error ends the read. unknown_toml_keys is a
 * separate pass with its own parse and key list.
 */
#include "tm_notify/config_read.hpp"

#include <cstdint>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>

#include "tm_env/unknown_keys.hpp"
#include "tm_models/toml_text.hpp"

namespace tm_notify {
namespace {

using tm_models::Json;

// A read-only view of one value of either document, so that the rules below
// are written once.
class Value {
 public:
  // Null arises only from JSON, since TOML has no such value. Other has no reader, so it ends in a
  // type error wherever it is read.
  enum class Kind { Null, Bool, Integer, Float, String, Array, Table, Other };

  // Only a pointer is kept, so the document must outlive each Value made from it, including those
  // returned by at and member.
  explicit Value(const toml::node& n) : v_(&n) {}
  explicit Value(const Json& j) : v_(&j) {}

  Kind kind() const {
    // A null pointer here means that the value is JSON; the other accessors choose between the
    // sources in the same way.
    if (auto t = toml_node()) {
      switch (t->type()) {
        case toml::node_type::boolean: return Kind::Bool;
        case toml::node_type::integer: return Kind::Integer;
        case toml::node_type::floating_point: return Kind::Float;
        case toml::node_type::string: return Kind::String;
        case toml::node_type::array: return Kind::Array;
        case toml::node_type::table: return Kind::Table;
        default: return Kind::Other;  // dates and times
      }
    }
    switch (json().type()) {
      case Json::value_t::null: return Kind::Null;
      case Json::value_t::boolean: return Kind::Bool;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: return Kind::Integer;
      case Json::value_t::number_float: return Kind::Float;
      case Json::value_t::string: return Kind::String;
      case Json::value_t::array: return Kind::Array;
      case Json::value_t::object: return Kind::Table;
      default: return Kind::Other;
    }
  }

  // Call this only after kind() has returned Bool. For TOML, as_boolean gives null on another type
  // and would be dereferenced. The same holds for integer, text, size, at and member with their
  // own kinds.
  bool boolean() const { return toml_node() ? toml_node()->as_boolean()->get() : json().get<bool>(); }
  // Integer kinds only: the value, wide enough for every source.
  __int128 integer() const {
    if (auto t = toml_node()) return t->as_integer()->get();
    // The unsigned case comes first because a JSON number above the signed 64-bit maximum would
    // not survive being read as int64_t.
    if (json().is_number_unsigned()) return json().get<std::uint64_t>();
    return json().get<std::int64_t>();
  }
  std::string text() const { return toml_node() ? toml_node()->as_string()->get() : json().get<std::string>(); }

  std::size_t size() const { return toml_node() ? toml_node()->as_array()->size() : json().size(); }
  Value at(std::size_t i) const { return toml_node() ? Value((*toml_node()->as_array())[i]) : Value(json()[i]); }
  // Returns nullopt only when the key is absent. A JSON member that is present but null comes back
  // as a Value of kind Null, which read_label accepts and the other readers refuse.
  std::optional<Value> member(std::string_view key) const {
    if (auto t = toml_node()) {
      if (auto* n = t->as_table()->get(key)) return Value(*n);
      return std::nullopt;
    }
    auto it = json().find(std::string(key));
    if (it == json().end()) return std::nullopt;
    return Value(*it);
  }

  // The value as type errors describe it: "integer `1`", "sequence", ...
  std::string unexpected() const {
    if (auto t = toml_node()) return tm_models::describe_toml_value(*t);
    return tm_models::unexpected_text(json());
  }
  // " at line {} column {}" for TOML; nothing for JSON, which has no text.
  std::string where() const {
    auto t = toml_node();
    // A TOML node without a recorded source position adds nothing, rather than a meaningless line
    // and column.
    if (!t || !t->source().begin) return {};
    return fmt::format(" at line {} column {}", t->source().begin.line, t->source().begin.column);
  }

 private:
  const toml::node* toml_node() const {
    auto p = std::get_if<const toml::node*>(&v_);
    return p ? *p : nullptr;
  }
  // Valid only when toml_node() returned null; std::get throws if the variant holds the other
  // pointer.
  const Json& json() const { return *std::get<const Json*>(v_); }
  std::variant<const toml::node*, const Json*> v_;
};

using Kind = Value::Kind;
template <class T>
using Read = std::expected<T, std::string>;

std::string suffix(std::string_view key, const Value& v) {
  std::string out;
  if (!key.empty()) out = fmt::format(" for key `{}`", key);
  return out + v.where();
}

std::string invalid_type(const Value& v, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {}{}", v.unexpected(), expected, suffix(key, v));
}

// Joins a path with a dot, so "alerts[0]" and "label" give "alerts[0].label"; an empty parent adds
// no dot.
std::string child(std::string_view key, std::string_view name) {
  return key.empty() ? std::string(name) : fmt::format("{}.{}", key, name);
}

Read<bool> read_bool(const Value& v, std::string_view key) {
  if (v.kind() != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean", key));
  return v.boolean();
}

// The text in type is used only for messages; max sets the real limit, so the two must agree. A
// float such as 60.0 is refused as a wrong type and is not converted.
Read<std::uint64_t> read_unsigned(const Value& v, std::string_view type, std::uint64_t max, std::string_view key) {
  if (v.kind() != Kind::Integer) return std::unexpected(invalid_type(v, type, key));
  __int128 n = v.integer();
  // The comparison is made in 128 bits so that neither side wraps: -1 stays below zero, and
  // 18446744073709551615 still fits when max is UINT64_MAX. With a max of 65535, 70000 is refused.
  if (n < 0 || n > static_cast<__int128>(max)) {
    return std::unexpected(fmt::format("invalid value: {}, expected {}{}", v.unexpected(), type, suffix(key, v)));
  }
  return static_cast<std::uint64_t>(n);
}

Read<std::string> read_text(const Value& v, std::string_view key) {
  if (v.kind() != Kind::String) return std::unexpected(invalid_type(v, "a string", key));
  return v.text();
}

Read<std::vector<std::uint64_t>> read_thresholds(const Value& v, std::string_view key) {
  if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, "a sequence", key));
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The index goes into the path, so a bad third threshold of the first alert is named
    // `alerts[0].thresholds_minutes[2]`.
    auto n = read_unsigned(v.at(i), "u64", UINT64_MAX, fmt::format("{}[{}]", key, i));
    if (!n) return std::unexpected(n.error());
    out.push_back(*n);
  }
  return out;
}

Read<std::optional<std::string>> read_label(const Value& v, std::string_view key) {
  // Lets JSON hold the place of an absent label with null, which the array form of an alert needs
  // because it cannot skip an element.
  if (v.kind() == Kind::Null) return std::nullopt;
  auto s = read_text(v, key);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// The position shown is that of the enclosing record, since a missing field has none of its own.
std::string missing(std::string_view field, const Value& record, std::string_view key) {
  return fmt::format("missing field `{}`{}", field, suffix(key, record));
}

std::string surplus(const Value& seq, std::string_view key) {
  return fmt::format("invalid length {}, expected fewer elements in array{}", seq.size(), suffix(key, seq));
}

// The alert's fields in order; each reader stores into `a`.
using AlertField = Read<void> (*)(const Value&, std::string_view, AlertConfig&);
// The readers are lambdas without captures, which convert to plain function pointers and so allow
// a constexpr table. The required flag matters only for the table form, as the array form must
// supply each field.
struct AlertFieldDef {
  std::string_view name;
  bool required;
  AlertField read;
};
// The order is part of the format: in the array form element i goes to entry i, as in ["Work",
// "Office", [15, 30], true]. Moving an entry changes how such arrays are read.
constexpr AlertFieldDef kAlertFields[] = {
    {"category", true,
     [](const Value& v, std::string_view k, AlertConfig& a) -> Read<void> {
       auto s = read_text(v, k);
       if (!s) return std::unexpected(s.error());
       a.category = std::move(*s);
       return {};
     }},
    {"label", false,
     [](const Value& v, std::string_view k, AlertConfig& a) -> Read<void> {
       auto s = read_label(v, k);
       if (!s) return std::unexpected(s.error());
       a.label = std::move(*s);
       return {};
     }},
    {"thresholds_minutes", true,
     [](const Value& v, std::string_view k, AlertConfig& a) -> Read<void> {
       auto t = read_thresholds(v, k);
       if (!t) return std::unexpected(t.error());
       a.thresholds_minutes = std::move(*t);
       return {};
     }},
    {"positive", true,
     [](const Value& v, std::string_view k, AlertConfig& a) -> Read<void> {
       auto b = read_bool(v, k);
       if (!b) return std::unexpected(b.error());
       a.positive = *b;
       return {};
     }},
};

// An array must have exactly one element per field, while a table may leave out label. Unknown
// table members are passed over without an error here.
Read<AlertConfig> read_alert(const Value& v, std::string_view key) {
  AlertConfig a;
  constexpr std::size_t n = std::size(kAlertFields);
  if (v.kind() == Kind::Array) {
    // Too few elements are reported before a field is read. Too many are reported only after the
    // fields have been read, so a bad field takes precedence over the surplus.
    if (v.size() < n) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct AlertConfig with {} elements{}", v.size(), n, suffix(key, v)));
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto& f = kAlertFields[i];
      if (auto r = f.read(v.at(i), child(key, f.name), a); !r) return std::unexpected(r.error());
    }
    if (v.size() > n) return std::unexpected(surplus(v, key));
    return a;
  }
  if (v.kind() != Kind::Table) return std::unexpected(invalid_type(v, "struct AlertConfig", key));
  // The loop follows the field table and not the document, so with several faults the one reported
  // is the first in this order.
  for (const auto& f : kAlertFields) {
    auto m = v.member(f.name);
    if (!m) {
      if (f.required) return std::unexpected(missing(f.name, v, key));
      continue;
    }
    if (auto r = f.read(*m, child(key, f.name), a); !r) return std::unexpected(r.error());
  }
  return a;
}

// One bad alert fails the whole list; there is no partial result with the good ones.
Read<std::vector<AlertConfig>> read_alerts(const Value& v, std::string_view key) {
  if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, "a sequence", key));
  std::vector<AlertConfig> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto a = read_alert(v.at(i), fmt::format("{}[{}]", key, i));
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// The field is written only after a successful read, so a wrong type leaves its earlier value in
// place.
Read<void> store_bool(const Value& v, std::string_view k, bool& field) {
  auto b = read_bool(v, k);
  if (!b) return std::unexpected(b.error());
  field = *b;
  return {};
}

// The configuration's fields in order.
using ConfigField = Read<void> (*)(const Value&, std::string_view, NotificationConfig&);
// Has no required flag, because a missing setting simply keeps its default.
struct ConfigFieldDef {
  std::string_view name;
  ConfigField read;
};
// As with alerts, the order fixes the array form: [false, []] sets enabled and alerts and leaves
// the rest at their defaults. A new setting belongs at the end if existing arrays are to keep
// their meaning, and also needs a line in kNotifyKeys, or the file check will warn about it.
constexpr ConfigFieldDef kConfigFields[] = {
    {"enabled", [](const Value& v, std::string_view k, NotificationConfig& c) { return store_bool(v, k, c.enabled); }},
    {"alerts",
     [](const Value& v, std::string_view k, NotificationConfig& c) -> Read<void> {
       auto a = read_alerts(v, k);
       if (!a) return std::unexpected(a.error());
       // The list replaces what c held and is not merged with it, so an empty alerts array means
       // no alerts.
       c.alerts = std::move(*a);
       return {};
     }},
    {"hourly_checkins",
     [](const Value& v, std::string_view k, NotificationConfig& c) { return store_bool(v, k, c.hourly_checkins); }},
    {"new_day_greetings",
     [](const Value& v, std::string_view k, NotificationConfig& c) { return store_bool(v, k, c.new_day_greetings); }},
    {"server_monitoring",
     [](const Value& v, std::string_view k, NotificationConfig& c) { return store_bool(v, k, c.server_monitoring); }},
    {"productivity_score",
     [](const Value& v, std::string_view k, NotificationConfig& c) { return store_bool(v, k, c.productivity_score); }},
    {"http_port",
     [](const Value& v, std::string_view k, NotificationConfig& c) -> Read<void> {
       auto p = read_unsigned(v, "u16", 65535, k);
       if (!p) return std::unexpected(p.error());
       // The limit passed above makes this narrowing lossless.
       c.http_port = static_cast<std::uint16_t>(*p);
       return {};
     }},
};

// Unlike an alert, the array form may be short here, and the settings beyond its end keep their
// defaults. A document of another kind, JSON null included, is a type error.
Read<NotificationConfig> read_config(const Value& v) {
  NotificationConfig c;  // every key starts at its built-in default
  constexpr std::size_t n = std::size(kConfigFields);
  if (v.kind() == Kind::Array) {
    for (std::size_t i = 0; i < n && i < v.size(); ++i) {
      const auto& f = kConfigFields[i];
      if (auto r = f.read(v.at(i), f.name, c); !r) return std::unexpected(r.error());
    }
    if (v.size() > n) return std::unexpected(surplus(v, ""));
    return c;
  }
  if (v.kind() != Kind::Table) return std::unexpected(invalid_type(v, "struct NotificationConfig", ""));
  for (const auto& f : kConfigFields) {
    if (auto m = v.member(f.name)) {
      if (auto r = f.read(*m, f.name, c); !r) return std::unexpected(r.error());
    }
  }
  return c;
}

}  // namespace

// Strips a leading UTF-8 byte order mark, three bytes long, before parsing. Syntax errors that
// toml++ throws are caught and returned as text with their line and column, in the same style as
// the errors from the readers.
std::expected<NotificationConfig, std::string> config_from_toml(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return std::unexpected(fmt::format("{} at line {} column {}", e.description(), b.line, b.column));
  }
  // The cast selects the node constructor of Value. The readers copy strings and numbers out, so
  // the result does not depend on doc, which ends with this call.
  return read_config(Value(static_cast<const toml::node&>(doc)));
}

namespace {

// Every key the notifier reads from its file: a new setting is one line
// here, beside its reader above.
constexpr tm_env::KnownKey kNotifyKeys[] = {
    {"", "enabled"},
    {"", "alerts"},
    {"", "hourly_checkins"},
    {"", "new_day_greetings"},
    {"", "server_monitoring"},
    {"", "productivity_score"},
    {"", "http_port"},
    {"alerts", "category"},
    {"alerts", "label"},
    {"alerts", "thresholds_minutes"},
    {"alerts", "positive"},
};

}  // namespace

// Returns one warning per unknown key, in the order of the file; the name in file is used only for
// the wording. It works on the text because the configuration record no longer knows which keys
// were present.
std::vector<std::string> unknown_toml_keys(std::string_view text, std::string_view file) {
  std::vector<std::string> out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    // A syntax error gives an empty list, since config_from_toml already reports it for the same
    // text.
    return out;
  }
  // The reader keeps keys sorted: the warnings go back to file order.
  std::vector<std::pair<toml::source_position, std::string>> found;
  // Collects the position with each warning, so that keys from the top level and from the alerts
  // can be sorted together afterwards.
  auto check = [&](const toml::table& t, std::string_view table) {
    for (auto&& [k, v] : t) {
      if (!tm_env::is_known_key(k.str(), table, kNotifyKeys)) {
        found.emplace_back(k.source().begin, tm_env::unknown_key_text(k.str(), table, file, kNotifyKeys));
      }
    }
  };
  check(doc, "");
  // Alerts written as positional arrays have no keys and are passed over, as is an alerts value
  // that is not an array.
  if (const auto* alerts = doc["alerts"].as_array()) {
    for (const auto& alert : *alerts) {
      if (const auto* t = alert.as_table()) check(*t, "alerts");
    }
  }
  // Positions compare by line and then by column. Without this sort, warnings would come out
  // alphabetically within a table, with the top level ahead of the alerts.
  std::ranges::stable_sort(found, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Applies the same rules as the file to a JSON value. Its errors name the key but carry no line or
// column, and unknown members are not reported.
std::expected<NotificationConfig, std::string> config_from_setting(const Json& value) {
  return read_config(Value(value));
}

}  // namespace tm_notify
