// The values of the query language. Every value a program computes is a
// DataType; copies are deep (function values copy their name and share the
// built-in). Copying, destroying, comparing and writing values use explicit
// work lists, so values nested any depth never exhaust the C++ stack.
// A value may be read from several threads at once; changing it needs
// exclusive access.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tm_models/compact_event.hpp"
#include "tm_models/event.hpp"
#include "tm_models/json.hpp"
#include "tm_query/query_error.hpp"

namespace tm_datastore {
class Datastore;
}

namespace tm_query {

class DataType;

// Hashes names given as any string type alike (the same values as
// std::hash<std::string>), so the environment is searched by the views
// of a syntax tree without making a string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The variables of one program run, built-ins included.
using VarEnv = std::unordered_map<std::string, DataType, NameHash, std::equal_to<>>;
using QueryResult = std::expected<DataType, QueryError>;

// A built-in that owns its arguments and may take them apart. Built-ins
// only read the variables and borrow the datastore handle.
using QueryFn = QueryResult (*)(std::vector<DataType> args, const VarEnv& env, const tm_datastore::Datastore& ds);
// A built-in that only reads its arguments.
using QueryRefFn = QueryResult (*)(std::span<const DataType* const> args, const VarEnv& env,
                                   const tm_datastore::Datastore& ds);

struct Function {
  std::string name;
  QueryFn fn = nullptr;
};

struct FunctionRef {
  std::string name;
  QueryRefFn fn = nullptr;
};

struct NoneValue {
  friend bool operator==(NoneValue, NoneValue) = default;
};

// Variants in this order (the index is the kind), and last the compact
// event, of kind Event too.
enum class DataKind { None, Bool, Number, String, Event, List, Dict, Function, FunctionRef };

class DataType {
 public:
  using List = std::vector<DataType>;
  // Keys are unique. Callers must not rely on the iteration order: only the
  // JSON form promises one (ascending key bytes).
  using Dict = std::map<std::string, DataType, std::less<>>;
  // An event is held in full or, as events read for a query are, with its
  // data kept as compact text until something needs its members: a list of a
  // million events then costs about their text. Both forms are kind Event and
  // behave alike everywhere (same text forms, equality and JSON bytes).
  using Value = std::variant<NoneValue, bool, double, std::string, tm_models::Event, List, Dict, Function, FunctionRef,
                             tm_models::CompactEvent>;

  DataType() = default;  // None
  DataType(NoneValue) {}
  explicit DataType(bool b) : value(b) {}
  explicit DataType(double x) : value(x) {}
  explicit DataType(std::string s) : value(std::move(s)) {}
  explicit DataType(const char* s) : value(std::string(s)) {}
  explicit DataType(tm_models::Event e) : value(std::move(e)) {}
  explicit DataType(tm_models::CompactEvent e) : value(std::move(e)) {}
  explicit DataType(List l) : value(std::move(l)) {}
  explicit DataType(Dict d) : value(std::move(d)) {}
  explicit DataType(Function f) : value(std::move(f)) {}
  explicit DataType(FunctionRef f) : value(std::move(f)) {}

  DataType(const DataType& other);
  DataType& operator=(const DataType& other);
  DataType(DataType&&) noexcept = default;
  DataType& operator=(DataType&& other) noexcept;
  ~DataType();

  DataKind kind() const {
    return value.index() == kCompactEventIndex ? DataKind::Event : static_cast<DataKind>(value.index());
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // Typed access; the caller has checked the kind (std::bad_variant_access otherwise).
  bool as_bool() const { return std::get<bool>(value); }
  double as_number() const { return std::get<double>(value); }
  const std::string& as_string() const { return std::get<std::string>(value); }
  // The full form only.
  const tm_models::Event& as_event() const { return std::get<tm_models::Event>(value); }
  // Either form of event.
  bool is_event() const { return kind() == DataKind::Event; }
  // Either form as a full event (a compact one's data parsed).
  tm_models::Event to_event() const;
  // The same, leaving this value's event spent.
  tm_models::Event take_event();
  tm_models::Instant event_timestamp() const;
  tm_models::Span event_duration() const;
  // Moves an event of either form, its data untouched.
  void set_event_bounds(tm_models::Instant timestamp, tm_models::Span duration);
  // Whether two events of either form carry equal data (json_equal).
  static bool same_event_data(const DataType& a, const DataType& b);
  const List& as_list() const { return std::get<List>(value); }
  List& as_list() { return std::get<List>(value); }
  const Dict& as_dict() const { return std::get<Dict>(value); }
  Dict& as_dict() { return std::get<Dict>(value); }

  // The text form used in messages and by print: "None()", "Bool(true)",
  // "Number(1)" (plain decimal, never an exponent; "-0", "NaN", "inf"),
  // "String(text as is)", "Event(Event { id: …, … })", "List([…, …])",
  // "Dict({\"key\": …})", "Function(name)".
  std::string fmt_display() const;
  void append_display(std::string& out) const;

  // Appends the compact JSON form: None as [], non-finite numbers as null,
  // dict keys in ascending byte order, events by the event writer. A function
  // value anywhere fails with "cannot write Function(name) as JSON"; what was
  // appended before the failure stays in `out` for the caller to discard.
  std::expected<void, std::string> serialize_json(std::string& out) const;

  // The == of the language: same-kind values compared (numbers numerically,
  // events without their id, lists and dicts item by item with eq). Other
  // pairs, function values included, fail with InvalidType "Cannot compare
  // values of different types {left} and {right}".
  static std::expected<bool, QueryError> compare_eq(const DataType& left, const DataType& right);
  // The same rules, answering false where compare_eq fails.
  static bool eq(const DataType& left, const DataType& right);

  // Consumes the value: None → null, Bool, Number (as a double), String, and
  // List of those. Event, Dict, function values and non-finite numbers fail
  // with InvalidFunctionParameters "Query support for parsing values is
  // limited, does not support parsing {text form}" (the first failing item).
  static std::expected<tm_models::Json, QueryError> to_json_value(DataType value);

  Value value;

 private:
  static constexpr std::size_t kCompactEventIndex = 9;
};

// "Event { id: Some(1), timestamp: 2024-05-01T10:20:30.500Z, duration:
// Duration { secs: 5, nanos: 0 }, data: {\"app\": String(\"x\")} }": the data
// keys in order, each JSON value tagged with its kind.
std::string event_fmt_debug(const tm_models::Event& e);

}  // namespace tm_query
