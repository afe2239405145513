#include "web/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace web {

namespace {

// Text() and List() return references, so a value of another kind needs objects that outlive the
// call to refer to.
const std::string kEmptyText;
const std::vector<Value> kEmptyList;

// A float as a template prints it: the shortest digits that read back as
// the same number, with an exponent below -4 or from 6 up (1e+06, 1.5e-05);
// +Inf, -Inf, NaN.
std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-Inf" : "+Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    // to_chars writes at least two exponent digits, as wanted.
    return std::string(sci);
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return fec == std::errc() ? std::string(buf, static_cast<std::size_t>(fend - buf)) : std::string();
}

// JSON string with the minimum escapes; the script escaper adds the
// HTML-sensitive ones afterwards.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which would send them into
  // the control-character branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: out += "null"; break;
    case Value::Kind::boolean: out += v.Bool() ? "true" : "false"; break;
    case Value::Kind::integer: out += std::to_string(v.Int()); break;
    case Value::Kind::float_:
      if (!std::isfinite(v.Float())) {
        out += "null";
      } else {
        // The shortest digits that read back, in a form JSON accepts.
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.Float());
        out.append(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
      }
      break;
    case Value::Kind::text: AppendJSONString(out, v.Text()); break;
    case Value::Kind::list: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.List()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSON(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::record: {
      out.push_back('{');
      bool first = true;
      for (const Record::Field& f : v.AsRecord()->Fields()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, f.json_name.empty() ? f.name : f.json_name);
        out.push_back(':');
        AppendJSON(out, *f.value);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

// A replaced field keeps its place but takes the new JSON name too: setting ChatID again without
// one makes its key ChatID, even if it was chatId before.
Record& Record::Set(std::string name, Value value, std::string json_name) {
  auto shared = std::make_shared<const Value>(std::move(value));
  for (Field& f : fields_) {
    if (f.name == name) {
      f.value = std::move(shared);
      f.json_name = std::move(json_name);
      return *this;
    }
  }
  fields_.push_back(Field{std::move(name), std::move(json_name), std::move(shared)});
  return *this;
}

const Value* Record::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (f.name == name) return f.value.get();
  }
  return nullptr;
}

const std::string& Value::Text() const { return text_ ? *text_ : kEmptyText; }

const std::vector<Value>& Value::List() const { return list_ ? *list_ : kEmptyList; }

bool Value::Truthy() const {
  switch (kind_) {
    case Kind::null: return false;
    case Kind::boolean:
    case Kind::integer: return int_ != 0;
    case Kind::float_: return float_ != 0;
    case Kind::text: return !Text().empty();
    case Kind::list: return !List().empty();
    case Kind::record: return record_->Size() > 0;
  }
  return false;
}

std::string Value::String() const {
  switch (kind_) {
    case Kind::null: return "";
    case Kind::boolean: return int_ ? "true" : "false";
    case Kind::integer: return std::to_string(int_);
    case Kind::float_: return FloatText(float_);
    case Kind::text: return Text();
    case Kind::list: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : List()) {
        if (!first) out.push_back(' ');
        first = false;
        out += e.String();
      }
      return out + "]";
    }
    case Kind::record: {
      std::string out = "{";
      bool first = true;
      for (const Record::Field& f : record_->Fields()) {
        if (!first) out.push_back(' ');
        first = false;
        out += f.value->String();
      }
      return out + "}";
    }
  }
  return "";
}

std::string Value::JSON() const {
  std::string out;
  AppendJSON(out, *this);
  return out;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::null: return "null";
    case Kind::boolean: return "bool";
    case Kind::integer: return "int";
    case Kind::float_: return "float64";
    case Kind::text: return "string";
    case Kind::list: return "list";
    case Kind::record: return "record";
  }
  return "?";
}

}  // namespace web
