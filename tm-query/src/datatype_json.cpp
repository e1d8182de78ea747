// The JSON form of query results and the conversion to JSON values. Both
// walk the value with a work list (no recursion).
#include <cmath>
#include <string_view>

#include "tm_models/json.hpp"
#include "tm_query/datatype.hpp"

namespace tm_query {

namespace {

// Room for everything of a written event but its data: the keys and
// punctuation, an id, a timestamp and a duration at their longest.
constexpr std::size_t kEventRoom = 140;

// At least the written size of a value of compact events, strings and
// numbers (a full event counts without its data). Reserving it up front
// spares a large result the copies of a doubling string; room never written
// is never touched, so it costs address space only.
std::size_t json_size_bound(const DataType& root) {
  std::size_t n = 0;
  std::vector<const DataType*> work{&root};
  while (!work.empty()) {
    const DataType* v = work.back();
    work.pop_back();
    switch (v->kind()) {
      case DataKind::None:
      case DataKind::Bool: n += 5; break;
      case DataKind::Number: n += 32; break;
      case DataKind::String: n += 6 * v->as_string().size() + 2; break;
      case DataKind::Event:
        n += kEventRoom;
        if (auto* c = std::get_if<tm_models::CompactEvent>(&v->value)) n += c->data_text.size();
        break;
      case DataKind::List:
        n += 2 + v->as_list().size();
        for (const auto& item : v->as_list()) work.push_back(&item);
        break;
      case DataKind::Dict:
        n += 2;
        for (const auto& [k, item] : v->as_dict()) {
          n += 6 * k.size() + 4;
          work.push_back(&item);
        }
        break;
      case DataKind::Function:
      case DataKind::FunctionRef: break;
    }
  }
  return n;
}

}  // namespace

std::expected<void, std::string> DataType::serialize_json(std::string& out) const {
  // Only worth a walk for a large result.
  if (is<List>() && as_list().size() >= 1024) out.reserve(out.size() + json_size_bound(*this));
  struct Item {
    const DataType* value = nullptr;
    char text = 0;                 // a fixed character to write
    const std::string* key = nullptr;  // a dict key, written with its ':'
  };
  std::vector<Item> work{{this, 0, nullptr}};
  while (!work.empty()) {
    const Item it = work.back();
    work.pop_back();
    if (it.key) {
      tm_models::write_json_string(out, *it.key);
      out.push_back(':');
      continue;
    }
    if (!it.value) {
      out.push_back(it.text);
      continue;
    }
    const Value& v = it.value->value;
    switch (it.value->kind()) {
      case DataKind::None: out += "[]"; break;
      case DataKind::Bool: out += std::get<bool>(v) ? "true" : "false"; break;
      case DataKind::Number: tm_models::write_json_f64(out, std::get<double>(v)); break;
      case DataKind::String: tm_models::write_json_string(out, std::get<std::string>(v)); break;
      case DataKind::Event:
        if (auto* c = std::get_if<tm_models::CompactEvent>(&v)) c->serialize_json(out);
        else std::get<tm_models::Event>(v).serialize_json(out);
        break;
      case DataKind::List: {
        const auto& l = std::get<List>(v);
        out.push_back('[');
        work.push_back({nullptr, ']', nullptr});
        for (std::size_t i = l.size(); i-- > 0;) {
          work.push_back({&l[i], 0, nullptr});
          if (i > 0) work.push_back({nullptr, ',', nullptr});
        }
        break;
      }
      case DataKind::Dict: {
        // std::map keeps the keys in ascending byte order already.
        const auto& d = std::get<Dict>(v);
        out.push_back('{');
        work.push_back({nullptr, '}', nullptr});
        for (auto p = d.rbegin(); p != d.rend(); ++p) {
          work.push_back({&p->second, 0, nullptr});
          work.push_back({nullptr, 0, &p->first});
          if (std::next(p) != d.rend()) work.push_back({nullptr, ',', nullptr});
        }
        break;
      }
      case DataKind::Function:
      case DataKind::FunctionRef:
        return std::unexpected("cannot write " + it.value->fmt_display() + " as JSON");
    }
  }
  return {};
}

std::expected<tm_models::Json, QueryError> DataType::to_json_value(DataType value) {
  using tm_models::Json;
  auto refuse = [](const DataType& v) {
    return std::unexpected(
        QueryError::make(QueryErrorKind::InvalidFunctionParameters,
                         "Query support for parsing values is limited, does not support parsing " + v.fmt_display()));
  };
  Json root;
  // Pairs of (value to convert, where the result goes); arrays are sized
  // before their items are pushed, so the slots stay put.
  std::vector<std::pair<DataType*, Json*>> work{{&value, &root}};
  while (!work.empty()) {
    auto [v, dst] = work.back();
    work.pop_back();
    switch (v->kind()) {
      case DataKind::None: *dst = nullptr; break;
      case DataKind::Bool: *dst = v->as_bool(); break;
      case DataKind::Number: {
        const double x = v->as_number();
        // A JSON number cannot hold NaN or an infinity, and inventing one
        // would change the query's meaning.
        if (!std::isfinite(x)) return refuse(*v);
        *dst = x;
        break;
      }
      case DataKind::String: *dst = std::move(std::get<std::string>(v->value)); break;
      case DataKind::List: {
        auto& l = v->as_list();
        *dst = Json::array();
        auto& arr = dst->get_ref<Json::array_t&>();
        arr.resize(l.size());
        // Last item first on the stack, so the first item is converted (and
        // reported when it fails) first.
        for (std::size_t i = l.size(); i-- > 0;) work.emplace_back(&l[i], &arr[i]);
        break;
      }
      case DataKind::Event:
      case DataKind::Dict:
      case DataKind::Function:
      case DataKind::FunctionRef: return refuse(*v);
    }
  }
  return root;
}

}  // namespace tm_query
