// web/value.hpp: the dynamic value templates work on.
//
// A Value is null, a flag, a 64-bit integer, a float, a text, a list of values or a
// record (named fields in a fixed order, looked up by name). Lists and records
// are shared and immutable once built, so copying a Value is cheap and a Value
// may be read from several threads at once.
//
// A record field may carry a second name used when the record is written as
// JSON (into a <script>), e.g. field "ChatID" written as "chatId".
//
//   web::Record r;
//   r.Set("Name", "Ada").Set("ChatID", "c-1", "chatId");
//   web::Value v = std::move(r);
//   v.Field("Name")->Text();   // "Ada"
//   v.JSON();                  // {"Name":"Ada","chatId":"c-1"}
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class Value;

// Named fields in insertion order.
class Record {
 public:
  struct Field {
    std::string name;
    std::string json_name;  // empty: the JSON key is `name`
    std::shared_ptr<const Value> value;
  };

  // Adds (or replaces) a field; returns *this for chaining.
  Record& Set(std::string name, Value value, std::string json_name = {});
  // The field's value, or nullptr when the record has no such field.
  const Value* Get(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  std::size_t Size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

class Value {
 public:
  enum class Kind { null, boolean, integer, float_, text, list, record };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::boolean), int_(b ? 1 : 0) {}
  Value(int i) : kind_(Kind::integer), int_(i) {}
  Value(long i) : kind_(Kind::integer), int_(i) {}
  Value(long long i) : kind_(Kind::integer), int_(i) {}
  Value(double f) : kind_(Kind::float_), float_(f) {}
  Value(std::string s) : kind_(Kind::text), text_(std::make_shared<const std::string>(std::move(s))) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::vector<Value> list)
      : kind_(Kind::list), list_(std::make_shared<const std::vector<Value>>(std::move(list))) {}
  Value(Record record)
      : kind_(Kind::record), record_(std::make_shared<const Record>(std::move(record))) {}
  // An optional text: null when absent.
  static Value Optional(const std::optional<std::string>& s) {
    return s ? Value(*s) : Value();
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::null; }

  // Accessors; each returns a neutral value (false, 0, "", empty) for other kinds.
  bool Bool() const { return kind_ == Kind::boolean && int_ != 0; }
  std::int64_t Int() const { return kind_ == Kind::integer ? int_ : 0; }
  double Float() const { return kind_ == Kind::float_ ? float_ : 0; }
  const std::string& Text() const;
  const std::vector<Value>& List() const;
  const Record* AsRecord() const { return record_.get(); }

  // Record field lookup; nullptr when this is not a record or has no such field.
  const Value* Field(std::string_view name) const {
    return record_ ? record_->Get(name) : nullptr;
  }

  // Truth as `if` sees it: false for null, false, 0, "", an empty list or record.
  bool Truthy() const;

  // The printed form: "" for null, true/false, decimal, a float's shortest
  // form (1.5, 1e+06, +Inf, NaN), the text itself;
  // lists as "[a b]", records as "{a b}" (field values only).
  std::string String() const;

  // JSON: null, true/false, numbers (a float that is no JSON number, NaN or
  // an infinity, as null), strings (UTF-8 as is, control characters
  // escaped), arrays and objects (records by their JSON field names).
  std::string JSON() const;

  // A short name of the kind for error texts: "null", "bool", "int", ...
  std::string_view KindName() const;

 private:
  Kind kind_ = Kind::null;
  std::int64_t int_ = 0;
  double float_ = 0;
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const std::vector<Value>> list_;
  std::shared_ptr<const Record> record_;
};

}  // namespace web
