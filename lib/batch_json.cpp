/*
 * Turns JSON arrays into typed record batches and renders batches back as JSON rows. On the way
 * in, each row builder pairs a rule table with a schema and hands both to build_shape, which fills
 * in defaults or nulls instead of rejecting a bad row; it raises an error itself only for a value
 * that is not an array. On the way out, the value tree and the direct text share member_order and
 * the same null rules. A change to how one renders a cell must be made in the other, and in the
 * size bound that reserves room for the text.
 */
#include "batch_json.h"

#include "json_write.h"
#include "number_text.h"
#include "shapes.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <variant>

namespace brindlewick::batch_json {

using json = nlohmann::json;
using record_batch::DataType;

record_batch::SchemaPtr key_value_schema() { return shapes::key_value_schema(); }
record_batch::SchemaPtr url_request_schema() { return shapes::url_request_schema(); }
record_batch::SchemaPtr classification_result_schema() { return shapes::classification_result_schema(); }

namespace {

// Stands in for a missing or unaccepted UInt64 member, so build_shape never leaves that column
// null: a timestamp_ns of -5 or "7" is stored as 1000.
constexpr uint64_t kDefaultTimestamp = 1000;

// One column of a shape: the member it reads and what a missing or unaccepted
// member gives. Text columns accept only JSON strings; `default_text` null means a
// null cell. The UInt64 column accepts only a non-negative integer, the Float64
// column any number.
struct ColumnRule {
  std::string_view name;
  DataType type;
  // An empty string here is a real default and gives an empty cell, not a null one.
  const char* default_text = nullptr;
};

// The rules must follow the field order and types of the schema they are paired with, because
// build_shape hands over its columns by position, not by name.
constexpr ColumnRule kKeyValueRules[] = {
    {"key", DataType::Utf8, ""},
    {"value", DataType::Utf8},
};

constexpr ColumnRule kUrlRequestRules[] = {
    {"request_id", DataType::Utf8, "req_0"},
    {"device_id", DataType::Utf8, "dev_0"},
    {"url", DataType::Utf8, ""},
    {"method", DataType::Utf8},
    {"timestamp_ns", DataType::UInt64},
    {"src_ip", DataType::Utf8},
    {"dst_ip", DataType::Utf8},
    {"sni", DataType::Utf8},
};

constexpr ColumnRule kClassificationRules[] = {
    {"request_id", DataType::Utf8, "req_0"},
    {"url", DataType::Utf8, ""},
    {"tier", DataType::Utf8, "keyword"},
    {"category", DataType::Utf8},
    {"confidence", DataType::Float64},
    {"evidence_json", DataType::Utf8},
    {"timestamp_ns", DataType::UInt64},
    {"blake3_hash", DataType::Utf8, ""},
};

// The schema for these rules comes from the caller, so its fields must be key, value, route_target
// and timestamp_ns in this order.
constexpr ColumnRule kSpineRequestRules[] = {
    {"key", DataType::Utf8, ""},
    {"value", DataType::Utf8},
    {"route_target", DataType::Utf8, ""},
    {"timestamp_ns", DataType::UInt64},
};

// A non-negative integer. The reader turns "-0" into a float, so a signed integer
// of value 0 is taken as "-0"; a positive signed integer only arises from values
// the program builds itself (json(5)) and means the same as the unsigned one.
std::optional<uint64_t> accepted_uint64(const json& v) {
  // Tested first because is_number_integer is also true for unsigned values: 2^63 read as int64_t
  // would turn negative and be refused below.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    // Negative values fall through to no value, and so does a signed 0; a 0 parsed from text is
    // unsigned and was already accepted above.
    if (i > 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> accepted_double(const json& v) {
  // Unsigned comes first here too, so values from 2^63 up keep their sign. Integers beyond 2^53
  // may be rounded to a nearby double.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::nullopt;
}

using AnyBuilder = std::variant<record_batch::StringBuilder, record_batch::UInt64Builder, record_batch::Float64Builder>;

// Appends one cell to every column for each array element, which keeps the columns equally long.
// An element that is not an object still gives a row, made of defaults alone: [5] with the
// key/value rules gives an empty key and a null value.
template <size_t N>
record_batch::BatchResult build_shape(const json& value, const ColumnRule (&rules)[N], const record_batch::SchemaPtr& schema) {
  if (!value.is_array()) return record_batch::compute_error("expected array");
  const auto& rows = value.get_ref<const json::array_t&>();
  const size_t cells = std::max(rows.size(), record_batch::kInitialCells);

  std::vector<AnyBuilder> builders;
  builders.reserve(N);
  for (const ColumnRule& rule : rules) {
    // The builder picked here must be the one the row loop asks for by type; on a mismatch
    // std::get throws. A new column type needs a case in both switches.
    switch (rule.type) {
      case DataType::UInt64: builders.emplace_back(std::in_place_type<record_batch::UInt64Builder>, cells); break;
      case DataType::Float64: builders.emplace_back(std::in_place_type<record_batch::Float64Builder>, cells); break;
      default: builders.emplace_back(std::in_place_type<record_batch::StringBuilder>, DataType::Utf8, cells, record_batch::kInitialCells); break;
    }
  }

  for (const json& element : rows) {
    const json::object_t* obj = element.is_object() ? &element.get_ref<const json::object_t&>() : nullptr;
    for (size_t c = 0; c < N; ++c) {
      const ColumnRule& rule = rules[c];
      const json* member = nullptr;
      if (obj != nullptr) {
        const auto it = obj->find(rule.name);
        if (it != obj->end()) member = &it->second;
      }
      switch (rule.type) {
        case DataType::UInt64: {
          std::optional<uint64_t> v;
          if (member != nullptr) v = accepted_uint64(*member);
          std::get<record_batch::UInt64Builder>(builders[c]).append(v.value_or(kDefaultTimestamp));
          break;
        }
        case DataType::Float64: {
          std::optional<double> v;
          if (member != nullptr) v = accepted_double(*member);
          std::get<record_batch::Float64Builder>(builders[c]).append(v);
          break;
        }
        default: {
          auto& b = std::get<record_batch::StringBuilder>(builders[c]);
          // A member of another JSON type counts as missing: a tier of 5 becomes "keyword", and a
          // method of 5 becomes null.
          if (member != nullptr && member->is_string()) {
            b.append(std::string_view(member->get_ref<const json::string_t&>()));
          } else if (rule.default_text != nullptr) {
            b.append(std::string_view(rule.default_text));
          } else {
            b.append_null();
          }
          break;
        }
      }
    }
  }

  std::vector<record_batch::ColumnPtr> columns;
  columns.reserve(N);
  for (auto& b : builders) {
    columns.push_back(std::visit([](auto& builder) { return builder.finish(); }, b));
  }
  // Relies on the rule table and the schema agreeing, since nothing in this function compares
  // them.
  return record_batch::RecordBatch::make_unchecked(schema, std::move(columns));
}

// A row object's members, visited in ascending name order so that each insert goes
// at the end of the map; of two fields with one name only the later one is kept.
std::vector<size_t> member_order(const record_batch::Schema& schema) {
  std::vector<size_t> order(schema.fields.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort has to be stable: equal names must stay in schema order for the pass below to keep
  // the later field.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return schema.fields[a].name < schema.fields[b].name;
  });
  std::vector<size_t> kept;
  kept.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // Only the last of a run of equal names survives. Fields b, a, b sort to indexes 1, 0, 2;
    // index 0 is dropped because 2 has the same name, leaving 1, 2.
    const bool later_same = i + 1 < order.size() &&
                            schema.fields[order[i + 1]].name == schema.fields[order[i]].name;
    if (!later_same) kept.push_back(order[i]);
  }
  return kept;
}

json cell_json(const record_batch::Column& column, size_t row) {
  // Nulls are settled before the type is looked at, so value() is only called for cells that hold
  // something. The casts below depend on type() naming the column's real class.
  if (column.is_null(row)) return json(nullptr);
  switch (column.type()) {
    case DataType::Boolean:
      return json(static_cast<const record_batch::BooleanColumn&>(column).value(row));
    case DataType::UInt32:
      return json(static_cast<const record_batch::UInt32Column&>(column).value(row));
    case DataType::UInt64:
      return json(static_cast<const record_batch::UInt64Column&>(column).value(row));
    case DataType::Float64: {
      const double v = static_cast<const record_batch::Float64Column&>(column).value(row);
      // JSON has no NaN or infinity, so both become null.
      return std::isfinite(v) ? json(v) : json(nullptr);
    }
    case DataType::Utf8: {
      const std::string_view s = static_cast<const record_batch::StringColumn&>(column).value(row);
      // Copies the text, so the JSON value does not depend on the batch staying alive.
      return json(json::string_t(s));
    }
    default:
      return json(nullptr);
  }
}

}  // namespace

record_batch::BatchResult build_dcrf_generic(const json& value) {
  return build_shape(value, kKeyValueRules, key_value_schema());
}

record_batch::BatchResult build_dcrf_url_request(const json& value) {
  return build_shape(value, kUrlRequestRules, url_request_schema());
}

record_batch::BatchResult build_dcrf_classification_result(const json& value) {
  return build_shape(value, kClassificationRules, classification_result_schema());
}

record_batch::BatchResult build_spine_request_rows(const json& value, const record_batch::SchemaPtr& schema) {
  return build_shape(value, kSpineRequestRules, schema);
}

record_batch::ColumnPtr build_string_array(const std::vector<std::optional<std::string>>& items) {
  record_batch::StringBuilder builder(DataType::Utf8, record_batch::kInitialCells, record_batch::kInitialCells);
  for (const auto& item : items) builder.append(item);
  return builder.finish();
}

record_batch::ColumnPtr build_uint64_array(const std::vector<std::optional<uint64_t>>& items) {
  record_batch::UInt64Builder builder(record_batch::kInitialCells);
  for (const auto& item : items) builder.append(item);
  return builder.finish();
}

json batch_to_json(const record_batch::RecordBatch& batch) {
  const record_batch::Schema& schema = batch.schema();
  const std::vector<size_t> order = member_order(schema);
  json out(json::value_t::array);
  auto& rows = out.get_ref<json::array_t&>();
  rows.reserve(batch.num_rows());
  for (size_t r = 0; r < batch.num_rows(); ++r) {
    json row(json::value_t::object);
    auto& obj = row.get_ref<json::object_t&>();
    for (size_t f : order) {
      // Ascending names make the end the right hint, so each insert is cheap. Duplicates must be
      // gone by now: emplace_hint keeps the member already present, which would let the earlier
      // field win.
      obj.emplace_hint(obj.end(), schema.fields[f].name, cell_json(*batch.column(f), r));
    }
    rows.push_back(std::move(row));
  }
  return out;
}

// The same bytes as json_write::to_json(batch_to_json(batch)), written straight from the
// columns: module routes answer large batches, and a value tree costs several
// allocations per cell.
std::string batch_json_text(const record_batch::RecordBatch& batch) {
  const record_batch::Schema& schema = batch.schema();
  const std::vector<size_t> order = member_order(schema);
  std::vector<std::string> names;  // each member name quoted once, with its colon
  names.reserve(order.size());
  for (size_t f : order) {
    std::string n;
    json_write::append_quoted(n, schema.fields[f].name);
    n += ':';
    names.push_back(std::move(n));
  }
  std::string out;
  // Room for the whole answer at once: growing a large answer by doubling would hold
  // two copies for a while. Pages of the room left unused are never touched.
  out.reserve(batch_json_bound(batch));
  out += '[';
  for (size_t r = 0; r < batch.num_rows(); ++r) {
    if (r > 0) out += ',';
    out += '{';
    for (size_t k = 0; k < order.size(); ++k) {
      if (k > 0) out += ',';
      out += names[k];
      const record_batch::Column& column = *batch.column(order[k]);
      // The member name is already written, so a null cell still appears as a member, just as in
      // batch_to_json.
      if (column.is_null(r)) {
        out += "null";
        continue;
      }
      switch (column.type()) {
        case DataType::Boolean:
          out += static_cast<const record_batch::BooleanColumn&>(column).value(r) ? "true" : "false";
          break;
        case DataType::UInt32:
          number_text::append_integer(out, uint64_t{static_cast<const record_batch::UInt32Column&>(column).value(r)});
          break;
        case DataType::UInt64:
          number_text::append_integer(out, static_cast<const record_batch::UInt64Column&>(column).value(r));
          break;
        case DataType::Float64: {
          const double v = static_cast<const record_batch::Float64Column&>(column).value(r);
          // Must match cell_json, which also turns a non-finite number into null.
          if (std::isfinite(v)) {
            json_write::append_double(out, v);
          } else {
            out += "null";
          }
          break;
        }
        case DataType::Utf8:
          json_write::append_quoted(out, static_cast<const record_batch::StringColumn&>(column).value(r));
          break;
        default:
          out += "null";
      }
    }
    out += '}';
  }
  out += ']';
  return out;
}

// Adds up the widest form of each cell, so the result may be too large but must not be too small,
// or the reserved string would have to grow. For one UInt64 column whose name has an escaped size
// of 1, and two rows, per_row is 3 + 5 + 20 = 28 and the bound is 58; the longest real text is 55
// bytes.
size_t batch_json_bound(const record_batch::RecordBatch& batch) {
  const record_batch::Schema& schema = batch.schema();
  const size_t rows = batch.num_rows();
  size_t per_row = 2 + 1;  // braces and the comma before the next row
  size_t text = 0;
  for (size_t f : member_order(schema)) {
    per_row += json_write::escaped_size(schema.fields[f].name) + 4;  // quotes, colon, comma
    const record_batch::Column& column = *batch.column(f);
    switch (column.type()) {
      // Each width is that of the longest value, and also covers "null": "false" has 5 characters,
      // the largest UInt32 10 digits and the largest UInt64 20.
      case DataType::Boolean: per_row += 5; break;
      case DataType::UInt32: per_row += 10; break;
      case DataType::UInt64: per_row += 20; break;
      case DataType::Float64: per_row += 32; break;
      case DataType::Utf8:
        per_row += 4;  // quotes, or the null that replaces them
        // Added once for the whole column rather than per row, so it stays outside per_row.
        text += json_write::escaped_size(static_cast<const record_batch::StringColumn&>(column).data());
        break;
      default: per_row += 4; break;
    }
  }
  return 2 + rows * per_row + text;
}

}  // namespace brindlewick::batch_json
