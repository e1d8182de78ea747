// Copy, destruction, text form and equality of values. Each walks the value
// with a work list instead of recursion, so a list nested a million deep is
// as safe as a flat one.
#include "tm_query/datatype.hpp"

#include <iterator>
#include <new>
#include <string_view>

#include "tm_models/number_text.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_query/debug_text.hpp"

namespace tm_query {
namespace {

// An empty list or dict counts as having no children, like a number or an event: such a value can
// be left to the variant's own destructor, which then has nothing to descend into.
bool has_children(const DataType::Value& v) {
  if (auto* l = std::get_if<DataType::List>(&v)) return !l->empty();
  if (auto* d = std::get_if<DataType::Dict>(&v)) return !d->empty();
  return false;
}

// Moves the children of `v` into `work`, leaving `v` without any.
void take_children(DataType::Value& v, std::vector<DataType>& work) {
  // When `push_back` finds no memory, the item it was given has not been moved yet. Every child is
  // then in `work` or still in `v`, and the destructor relies on that to free both halves.
  if (auto* l = std::get_if<DataType::List>(&v)) {
    for (auto& item : *l) work.push_back(std::move(item));
    l->clear();
  } else if (auto* d = std::get_if<DataType::Dict>(&v)) {
    for (auto& [k, item] : *d) work.push_back(std::move(item));
    d->clear();
  }
}

// Copies `src` into `dst`, one level at a time.
void copy_into(const DataType& src, DataType& dst) {
  // Pairs of a source value and the slot that receives its copy. A slot's address must stay valid
  // until its pair is popped.
  std::vector<std::pair<const DataType*, DataType*>> work{{&src, &dst}};
  while (!work.empty()) {
    auto [s, d] = work.back();
    work.pop_back();
    if (auto* l = std::get_if<DataType::List>(&s->value)) {
      // The list gets its full size before any address is taken, so it never grows and the slots
      // stay put.
      auto& out = d->value.emplace<DataType::List>(l->size());
      for (std::size_t i = 0; i < l->size(); ++i) work.emplace_back(&(*l)[i], &out[i]);
    } else if (auto* m = std::get_if<DataType::Dict>(&s->value)) {
      auto& out = d->value.emplace<DataType::Dict>();
      for (const auto& [k, item] : *m) {
        // Source keys come in ascending order, so the hint at the end makes each insertion cheap.
        // Map nodes do not move when later keys arrive, which keeps `slot` valid.
        auto& slot = out.emplace_hint(out.end(), k, DataType())->second;
        work.emplace_back(&item, &slot);
      }
    } else {
      d->value = s->value;  // no children: the variant's own copy is flat
    }
  }
}

// Names the JSON type around each value: the array [1, true] becomes Array [Number(1),
// Bool(true)]. Null, discarded and binary values all come out as Null.
void append_json_value_debug(std::string& out, const tm_models::Json& j) {
  using tm_models::Json;
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "Null"; return;
    case Json::value_t::boolean: out += j.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    // Signed and unsigned integers are read separately because an unsigned value above the signed
    // maximum would not fit in an int64.
    case Json::value_t::number_integer:
      out += "Number(";
      tm_models::append_i64(out, j.get<std::int64_t>());
      out += ")";
      return;
    case Json::value_t::number_unsigned:
      out += "Number(";
      tm_models::append_u64(out, j.get<std::uint64_t>());
      out += ")";
      return;
    case Json::value_t::number_float:
      out += "Number(";
      // A float keeps a decimal point here, so 2.0 gives Number(2.0) while the integer 2 gives
      // Number(2).
      append_number_debug(out, j.get<double>());
      out += ")";
      return;
    case Json::value_t::string:
      out += "String(";
      append_debug_quoted(out, j.get_ref<const std::string&>());
      out += ")";
      return;
    case Json::value_t::binary: out += "Null"; return;
    case Json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ", ";
        first = false;
        append_json_value_debug(out, item);
      }
      out += "]";
      return;
    }
    case Json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, item] : j.items()) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, k);
        out += ": ";
        append_json_value_debug(out, item);
      }
      out += "}";
      return;
    }
  }
}

}  // namespace

DataType::DataType(const DataType& other) { copy_into(other, *this); }

DataType& DataType::operator=(const DataType& other) {
  if (this != &other) {
    // The copy is finished before this value changes, so running out of memory leaves the old
    // contents intact. It also lets `other` be a child of this value.
    DataType copy(other);
    *this = std::move(copy);
  }
  return *this;
}

DataType& DataType::operator=(DataType&& other) noexcept {
  if (this != &other) {
    // The old contents go through the destructor's work list.
    DataType old(std::move(*this));
    // `old` holds the previous contents until the end of the block, so `other` can still be read
    // even when it was a child of this value.
    value = std::move(other.value);
  }
  return *this;
}

namespace {

// Frees the children of `root` without allocating: finds a value without
// children by always going to the last child, and drops it. Slow for deep
// values (each step walks down again), so it only runs when the work list of
// the destructor could not grow.
void free_in_place(DataType::Value& root) {
  // Traced on [[1], [2]]: the walk stops at [2] and drops 2, then drops the emptied list, leaving
  // [[1]]. Two more rounds give [[]] and then [].
  while (has_children(root)) {
    DataType::Value* parent = &root;
    for (;;) {
      DataType* last = nullptr;
      // Taking the last child is valid because `parent` always has one: the outer loop checked the
      // root, and the test below checks each value before stepping into it.
      if (auto* l = std::get_if<DataType::List>(parent)) last = &l->back();
      else last = &std::prev(std::get<DataType::Dict>(*parent).end())->second;
      if (!has_children(last->value)) break;
      parent = &last->value;
    }
    // The dropped child has no children itself, so its destructor returns at its first test and
    // neither recurses nor allocates.
    if (auto* l = std::get_if<DataType::List>(parent)) l->pop_back();
    else {
      auto& d = std::get<DataType::Dict>(*parent);
      d.erase(std::prev(d.end()));
    }
  }
}

}  // namespace

// Freeing never fails: the work list starts in the value's own list storage
// and, when growing it finds no memory, the rest is freed in place.
DataType::~DataType() {
  // Ends the chain of destructors: leaves, and values whose children were already taken, stop
  // here.
  if (!has_children(value)) return;
  List work;
  if (auto* l = std::get_if<List>(&value)) {
    // Takes over the list's buffer, so starting the work list needs no memory.
    work = std::move(*l);
  } else {
    // A dict has no buffer to take over, so the work list must allocate here and this can already
    // fail.
    try {
      take_children(value, work);
    } catch (const std::bad_alloc&) {
      // The children may be split between `value` and `work` at this point, so both are freed.
      // Wrapping `work` in a Value only moves its buffer and needs no new memory.
      free_in_place(value);
      Value rest(std::move(work));
      free_in_place(rest);
      return;
    }
  }
  while (!work.empty()) {
    // A value without children (an event, a number, a text) is destroyed
    // where it lies: a long event list costs one destructor per event.
    if (!has_children(work.back().value)) {
      work.pop_back();
      continue;
    }
    // The item leaves the work list before its children are pushed, since growing the list would
    // move it. Once its children are taken, its own destructor at the end of this round has
    // nothing to walk.
    DataType item = std::move(work.back());
    work.pop_back();
    try {
      take_children(item.value, work);
    } catch (const std::bad_alloc&) {
      free_in_place(item.value);
      Value rest(std::move(work));
      free_in_place(rest);
      return;
    }
  }
}

std::string event_fmt_debug(const tm_models::Event& e) {
  std::string out = "Event { id: ";
  if (e.id) {
    out += "Some(";
    tm_models::append_i64(out, *e.id);
    out += ")";
  } else {
    out += "None";
  }
  out += ", timestamp: ";
  tm_models::append_timestamp(out, e.timestamp);
  out += ", duration: Duration { secs: ";
  tm_models::append_i64(out, e.duration.secs());
  out += ", nanos: ";
  tm_models::append_i64(out, e.duration.subsec_nanos());
  out += " }, data: {";
  bool first = true;
  // The top level of the data is written as bare braces; only nested objects get the Object
  // prefix. Data with app set to x reads data: {"app": String("x")}.
  for (const auto& [k, item] : e.data.items()) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, k);
    out += ": ";
    append_json_value_debug(out, item);
  }
  out += "} }";
  return out;
}

std::string DataType::fmt_display() const {
  std::string out;
  append_display(out);
  return out;
}

void DataType::append_display(std::string& out) const {
  // A work list of values still to write, fixed texts and dict keys.
  struct Item {
    // An item is one of three things: a dict key when `key` is set, a value when `value` is set,
    // otherwise the fixed `text`. The texts are literals, so the views stay valid.
    const DataType* value = nullptr;
    std::string_view text;
    const std::string* key = nullptr;
  };
  std::vector<Item> work{{this, {}, nullptr}};
  while (!work.empty()) {
    const Item it = work.back();
    work.pop_back();
    if (it.key) {
      append_debug_quoted(out, *it.key);
      out += ": ";
      continue;
    }
    if (!it.value) {
      out += it.text;
      continue;
    }
    const Value& v = it.value->value;
    switch (it.value->kind()) {
      case DataKind::None: out += "None()"; break;
      case DataKind::Bool: out += std::get<bool>(v) ? "Bool(true)" : "Bool(false)"; break;
      case DataKind::Number:
        out += "Number(";
        out += tm_models::f64_plain(std::get<double>(v));
        out += ")";
        break;
      case DataKind::String:
        out += "String(";
        // The text goes in as it is, without quotes or escapes, unlike dict keys.
        out += std::get<std::string>(v);
        out += ")";
        break;
      case DataKind::Event:
        out += "Event(";
        // A compact event is expanded first, so both forms print the same way.
        out += it.value->is<tm_models::Event>() ? event_fmt_debug(std::get<tm_models::Event>(v))
                                                : event_fmt_debug(it.value->to_event());
        out += ")";
        break;
      case DataKind::List: {
        const auto& l = std::get<List>(v);
        out += "List([";
        // The stack is last in, first out, so the closing text goes in first and the items
        // backwards. For [a, b] it holds "])", b, ", ", a from bottom to top, and a is written
        // first.
        work.push_back({nullptr, "])", nullptr});
        for (std::size_t i = l.size(); i-- > 0;) {
          work.push_back({&l[i], {}, nullptr});
          if (i > 0) work.push_back({nullptr, ", ", nullptr});
        }
        break;
      }
      case DataKind::Dict: {
        const auto& d = std::get<Dict>(v);
        out += "Dict({";
        work.push_back({nullptr, "})", nullptr});
        // Each entry is pushed as value, key, separator and so comes out as separator, key, value.
        // The first entry gets no separator.
        for (auto p = d.rbegin(); p != d.rend(); ++p) {
          work.push_back({&p->second, {}, nullptr});
          work.push_back({nullptr, {}, &p->first});
          if (std::next(p) != d.rend()) work.push_back({nullptr, ", ", nullptr});
        }
        break;
      }
      case DataKind::Function:
        out += "Function(";
        out += std::get<Function>(v).name;
        out += ")";
        break;
      case DataKind::FunctionRef:
        out += "Function(";
        out += std::get<FunctionRef>(v).name;
        out += ")";
        break;
    }
  }
}

tm_models::Event DataType::to_event() const {
  // A compact event is expanded into a new one and a full event is copied; the value itself stays
  // as it is. On a value that is no event, `std::get` throws.
  if (auto* c = std::get_if<tm_models::CompactEvent>(&value)) return c->expand();
  return std::get<tm_models::Event>(value);
}

tm_models::Event DataType::take_event() {
  // Meant for a value that is no longer needed: a full event is moved out, and what stays behind
  // should not be read.
  if (auto* c = std::get_if<tm_models::CompactEvent>(&value)) return c->take();
  return std::get<tm_models::Event>(std::move(value));
}

tm_models::Instant DataType::event_timestamp() const {
  // Reads the field from either form directly, so a compact event need not be expanded.
  if (auto* c = std::get_if<tm_models::CompactEvent>(&value)) return c->timestamp;
  return std::get<tm_models::Event>(value).timestamp;
}

tm_models::Span DataType::event_duration() const {
  if (auto* c = std::get_if<tm_models::CompactEvent>(&value)) return c->duration;
  return std::get<tm_models::Event>(value).duration;
}

void DataType::set_event_bounds(tm_models::Instant timestamp, tm_models::Span duration) {
  // Both forms are changed in place and keep their id and data; a compact event stays compact.
  if (auto* c = std::get_if<tm_models::CompactEvent>(&value)) {
    c->timestamp = timestamp;
    c->duration = duration;
    return;
  }
  auto& e = std::get<tm_models::Event>(value);
  e.timestamp = timestamp;
  e.duration = duration;
}

bool DataType::same_event_data(const DataType& a, const DataType& b) {
  auto* ca = std::get_if<tm_models::CompactEvent>(&a.value);
  auto* cb = std::get_if<tm_models::CompactEvent>(&b.value);
  // Two compact events are compared through their data texts and two full ones through their JSON.
  // Only a mixed pair needs a full event built for each side.
  if (ca && cb) return tm_models::compact_data_equal(ca->data_text, cb->data_text);
  if (!ca && !cb) return tm_models::json_equal(a.as_event().data, b.as_event().data);
  const tm_models::Event x = ca ? ca->expand() : a.as_event();
  const tm_models::Event y = cb ? cb->expand() : b.as_event();
  return tm_models::json_equal(x.data, y.data);
}

namespace {

// Event equality for either form (the id is ignored).
bool events_equal(const DataType& a, const DataType& b) {
  // The two cheap comparisons come first, so events with different bounds never reach their data.
  return a.event_timestamp() == b.event_timestamp() && a.event_duration() == b.event_duration() &&
         DataType::same_event_data(a, b);
}

}  // namespace

bool DataType::eq(const DataType& left, const DataType& right) {
  std::vector<std::pair<const DataType*, const DataType*>> work{{&left, &right}};
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    // A difference in kind further down, inside a list or dict, also ends here as plain inequality
    // and not as an error.
    if (a->kind() != b->kind()) return false;
    switch (a->kind()) {
      case DataKind::None: break;
      case DataKind::Bool:
        if (a->as_bool() != b->as_bool()) return false;
        break;
      case DataKind::Number:
        // By floating-point rules NaN differs from itself, so a list holding NaN is not equal to
        // its own copy, while 0.0 equals -0.0.
        if (!(a->as_number() == b->as_number())) return false;
        break;
      case DataKind::String:
        if (a->as_string() != b->as_string()) return false;
        break;
      case DataKind::Event:
        if (!events_equal(*a, *b)) return false;
        break;
      case DataKind::List: {
        const auto& la = a->as_list();
        const auto& lb = b->as_list();
        if (la.size() != lb.size()) return false;
        for (std::size_t i = 0; i < la.size(); ++i) work.emplace_back(&la[i], &lb[i]);
        break;
      }
      case DataKind::Dict: {
        const auto& da = a->as_dict();
        const auto& db = b->as_dict();
        // With equal sizes and unique keys, finding each key of one side in the other proves that
        // the key sets match, so no second pass is needed.
        if (da.size() != db.size()) return false;
        for (const auto& [k, item] : da) {
          auto p = db.find(k);
          if (p == db.end()) return false;
          work.emplace_back(&item, &p->second);
        }
        break;
      }
      case DataKind::Function:
      // Functions are not equal even to themselves, and neither are lists or dicts that contain
      // them.
      case DataKind::FunctionRef: return false;
    }
  }
  return true;
}

std::expected<bool, QueryError> DataType::compare_eq(const DataType& left, const DataType& right) {
  const DataKind k = left.kind();
  // Only the outermost kinds are checked: comparing 1 with "1" is an error, while comparing [1]
  // with ["1"] is false. Once the kinds match, testing the left one for a function covers both.
  if (k != right.kind() || k == DataKind::Function || k == DataKind::FunctionRef) {
    return std::unexpected(QueryError::make(QueryErrorKind::InvalidType,
                                            "Cannot compare values of different types " + left.fmt_display() +
                                                " and " + right.fmt_display()));
  }
  return eq(left, right);
}

}  // namespace tm_query
