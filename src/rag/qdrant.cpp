#include "rag/qdrant.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "http/client.hpp"
#include "logger/logger.hpp"
#include "rag/embeddings.hpp"
#include "rag/number_form.hpp"

namespace rag {
namespace {

// Search and QdrantAPICall hold plain references to this object while they work, so replacing it
// during a search would be a data race on its strings.
QdrantSettings g_settings;  // written at start-up only

// A JSON value in the plain-value form of log lines (maps with sorted keys,
// lists in brackets separated by blanks).
void AppendPlain(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "<nil>"; break;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Strings go out raw, without quotes or escapes, so the result is for reading and cannot be
    // parsed back.
    case nlohmann::json::value_t::string: out += v.get_ref<const std::string&>(); break;
    // Integers take the same route as floating-point numbers: 3 prints as "3", but 1234567 prints
    // as "1.234567e+06".
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Payload numbers are doubles once decoded, so print them as such.
      out += FormatShortest(v.get<double>(), false);
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(' ');
        first = false;
        AppendPlain(out, e);
      }
      out.push_back(']');
      break;
    }
    // {"page":3,"tags":["a","b"]} becomes "map[page:3 tags:[a b]]". The key order comes from
    // nlohmann::json, which stores object members sorted.
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        AppendPlain(out, e);
      }
      out.push_back(']');
      break;
    }
    default: out += v.dump(); break;
  }
}

// Accepts what HTTP allows as a method name: at least one character, with no blanks, controls,
// separators or bytes from 0x7F up. "POST" passes, "PO ST" and "" do not.
bool IsToken(const std::string& method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Keeps line breaks and blanks out of the request line, where they would end the URL early. It is
// no full URL check: an empty string passes.
bool HasControlOrSpace(const std::string& url) {
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass. As signed chars they
  // would be negative and count as below 0x20.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F || c == ' ') return true;
  }
  return false;
}

// What differs between the four searches.
struct SearchKind {
  // Appended directly to the bot id to form the collection name.
  const char* suffix;
  // Becomes DataType of each hit, so a caller that mixes results can tell the kinds apart.
  const char* marker;
  const char* log_prefix;  // error lines of the file search carry "[GetQdrantFiles] "
};

// These four objects are told apart by address (&kind == &kFiles), so pass them on by reference. A
// copy of kProducts would match none of the comparisons and be logged as a file search.
constexpr SearchKind kProducts{"Products", kProductMarker, ""};
constexpr SearchKind kWebsite{"", kWebsiteDataMarker, ""};
constexpr SearchKind kTexts{"Text", kTextMarker, ""};
constexpr SearchKind kFiles{"BotFiles", kFileMarker, "[GetQdrantFiles] "};

// Gets threshold and limit after Search has put in the defaults, so the file line shows the values
// really sent.
void LogSearchLine(const SearchKind& kind, const std::string& collection, const std::string& text,
                   double threshold, int limit) {
  if (&kind == &kProducts) {
    logger::Debug("Searching for products in collection %s with query: %s", collection, text);
  } else if (&kind == &kWebsite) {
    logger::Debug("Searching for website data in collection %s with query: %s", collection, text);
  } else if (&kind == &kTexts) {
    logger::Debug("Searching for texts in collection %s with query: %s", collection, text);
  } else {
    logger::Debug("[GetQdrantFiles] Searching for files in collection %s with query: %s, threshold: %.3f, limit: %d",
                  collection, text, threshold, limit);
  }
}

// n is the hit's position in the answer, starting at 1. Members that are missing or of another
// type fall back to an empty filename, page 0 and "not found", so odd payloads still give a log
// line.
void LogFileHit(size_t n, const QdrantSearchResult& hit) {
  const auto& p = hit.payload;
  std::string filename;
  if (auto it = p.find("filename"); it != p.end() && it->is_string()) filename = it->get<std::string>();
  double page = 0;
  if (auto it = p.find("page"); it != p.end() && it->is_number()) page = it->get<double>();
  std::string fileId = "not found";
  if (auto it = p.find("fileId"); it != p.end()) {
    if (it->is_number()) fileId = logger::Sprintf("%.0f", it->get<double>());
    else if (it->is_string()) fileId = it->get<std::string>();
  }
  logger::Debug("[GetQdrantFiles] Result %d: filename=%s, page=%.0f, fileId=%s, score=%.3f", n,
                filename, page, fileId, hit.score);
}

// The common path of all four searches. types == nullptr keeps every hit, an empty list stands for
// the default types, and any other list is used as given.
common::Result<std::vector<QdrantResult>> Search(const SearchKind& kind, db::Pool& db,
                                                 std::int64_t botID, const std::string& text,
                                                 double threshold, int limit,
                                                 const std::vector<std::string>* types) {
  const QdrantSettings& s = g_settings;
  // Written as a negated comparison so that NaN also gets the default; threshold <= 0 would be
  // false for NaN and let it through.
  if (!(threshold > 0)) threshold = s.qdrantMinScore;
  if (limit <= 0) limit = 100;
  // With prefix "kb_" and bot 42, products are searched in "kb_42Products" and website data, whose
  // suffix is empty, in "kb_42". Prefix and suffix bring their own separators, as none is added
  // here.
  const std::string collection = s.qdrantCollectionPrefix + std::to_string(botID) + kind.suffix;
  LogSearchLine(kind, collection, text, threshold, limit);

  auto vec = GetEmbeddings(db, text);
  if (!vec) {
    logger::Error("%sError getting embeddings: %v", kind.log_prefix, vec.error());
    return std::unexpected(vec.error());
  }

  QdrantSearchRequest req;
  req.vector = std::move(*vec);
  req.limit = limit;
  req.with_payload = true;
  // If the configured minimum is 0 as well, ToJSON leaves this member out and the request carries
  // no score bound.
  req.score_threshold = threshold;
  auto raw = QdrantAPICall("POST", "collections/" + collection + "/points/search", ToJSON(req));
  if (!raw) {
    logger::Error("%sError searching Qdrant: %v", kind.log_prefix, raw.error());
    return std::unexpected(raw.error());
  }

  auto resp = DecodeSearchResponse(*raw);
  if (!resp) {
    logger::Error("%sError unmarshaling search response: %v", kind.log_prefix, resp.error());
    return std::unexpected(resp.error());
  }
  // A missing or null status decodes to an empty string and therefore fails here too.
  if (resp->status != "ok") {
    logger::Error("%sQdrant search returned non-ok status: %s", kind.log_prefix, resp->status);
    return common::Unavailable("qdrant search failed with status: " + resp->status);
  }

  const bool files = &kind == &kFiles;
  if (files) logger::Debug("[GetQdrantFiles] Raw search response returned %d results", resp->result.size());

  static const std::vector<std::string> kDefaultTypes = {"corrections", "faq", "text"};
  const std::vector<std::string>* keep = nullptr;
  // keep points either at the static defaults or at the caller's list, both of which outlive the
  // loop. It stays null when no type filter applies.
  if (types) keep = types->empty() ? &kDefaultTypes : types;

  std::vector<QdrantResult> out;
  out.reserve(resp->result.size());
  size_t n = 0;
  for (auto& hit : resp->result) {
    ++n;
    if (files) LogFileHit(n, hit);
    if (keep) {
      auto it = hit.payload.find("type");
      // With a filter in force, a hit without a textual "type" is dropped silently. The comparison
      // below is exact, so "FAQ" does not match "faq".
      if (it == hit.payload.end() || !it->is_string()) continue;
      const auto& t = it->get_ref<const std::string&>();
      bool wanted = false;
      for (const auto& k : *keep) wanted = wanted || k == t;
      if (!wanted) continue;
    }
    // The payload is moved out, not copied, so logging and filtering have to read the hit before
    // this line. The query text is stored with each hit as DataSearch.
    out.push_back(QdrantResult{hit.score, std::move(hit.payload), kind.marker, text});
  }

  if (&kind == &kProducts) {
    logger::Debug("Found %d products for query: %s", out.size(), text);
    logger::Debug("Products: %v", out);
  } else if (&kind == &kWebsite) {
    logger::Debug("Found %d website data points for query: %s", out.size(), text);
  } else if (&kind == &kTexts) {
    logger::Debug("Found %d texts for query: %s", out.size(), text);
  } else {
    logger::Debug("[GetQdrantFiles] Found %d files for query: %s", out.size(), text);
  }
  return out;
}

}  // namespace

void InitQdrant(QdrantSettings s) {
  // Has to come before the assignment below: s arrives with its own limit, usually the 30-second
  // default, which would otherwise replace one set earlier.
  s.requestTimeout = g_settings.requestTimeout;
  g_settings = std::move(s);
  // Reads g_settings because s has been moved from.
  logger::Debug("Qdrant initialized with URL: %s, collection prefix: %s, min score: %f",
                g_settings.qdrantURL, g_settings.qdrantCollectionPrefix, g_settings.qdrantMinScore);
}

// Refers to the live object, so a later InitQdrant shows through a reference kept from here.
const QdrantSettings& CurrentQdrantSettings() { return g_settings; }

void SetQdrantSettingsForTest(QdrantSettings settings) { g_settings = std::move(settings); }

nlohmann::json ToJSON(const QdrantResult& r) {
  nlohmann::json j = nlohmann::json::object();
  j["score"] = r.Score;
  j["payload"] = r.Payload;
  j["_data_type_"] = r.DataType;
  if (!r.DataSearch.empty()) j["_data_search_"] = r.DataSearch;
  return j;
}

// Without names a hit prints as "{0.85 map[type:faq] _text_ opening hours}", with names as
// "{Score:0.85 Payload:map[type:faq] DataType:_text_ DataSearch:opening hours}".
std::string FormatValue(const QdrantResult& r, bool with_field_names) {
  std::string out = "{";
  out += with_field_names ? "Score:" : "";
  out += FormatShortest(r.Score, false);
  out += with_field_names ? " Payload:" : " ";
  // A null payload prints as "map[]", like an empty one, instead of "<nil>".
  AppendPlain(out, r.Payload.is_null() ? nlohmann::json::object() : r.Payload);
  out += with_field_names ? " DataType:" : " ";
  out += r.DataType;
  out += with_field_names ? " DataSearch:" : " ";
  out += r.DataSearch;
  out.push_back('}');
  return out;
}

// Entries are separated by one blank; an empty list prints as "[]".
std::string FormatValue(const std::vector<QdrantResult>& list, bool with_field_names) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(' ');
    out += FormatValue(list[i], with_field_names);
  }
  out.push_back(']');
  return out;
}

nlohmann::ordered_json ToJSON(const QdrantSearchRequest& r) {
  // Keys in the record's order: vector, limit, with_payload, score_threshold, filter.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["vector"] = r.vector;
  j["limit"] = r.limit;
  j["with_payload"] = r.with_payload;
  // A threshold of 0 means no bound, so it is left out rather than sent.
  if (r.score_threshold != 0) j["score_threshold"] = r.score_threshold;
  if (r.filter) {
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    auto put = [&f](const char* key, const std::vector<nlohmann::json>& list) {
      if (list.empty()) return;
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      // Each condition changes to the ordered type by way of its text. Only the outer members
      // follow the record's order; keys inside a condition stay sorted, as nlohmann::json holds
      // them.
      for (const auto& c : list) arr.push_back(nlohmann::ordered_json::parse(c.dump()));
      f[key] = std::move(arr);
    };
    put("must", r.filter->must);
    put("should", r.filter->should);
    put("must_not", r.filter->must_not);
    // A filter that is present but has three empty lists is still sent, as an empty object.
    j["filter"] = std::move(f);
  }
  return j;
}

// Absent or null members keep their defaults, while one of the wrong type fails the whole answer:
// a single score given as text loses all hits. A null document decodes to an empty response with
// an empty status.
common::Result<QdrantSearchResponse> DecodeSearchResponse(const nlohmann::json& j) {
  QdrantSearchResponse out;
  if (j.is_null()) return out;
  if (!j.is_object()) return common::Fail("cannot decode search response: not a JSON object");
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return common::Fail(std::string("cannot decode search response: status is a JSON ") +
                          it->type_name() + ", not a string");
    }
    out.status = it->get<std::string>();
  }
  if (auto it = j.find("time"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return common::Fail("cannot decode search response: time is not a number");
    out.time = it->get<double>();
  }
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      return common::Fail(std::string("cannot decode search response: result is a JSON ") +
                          it->type_name() + ", not an array");
    }
    for (const auto& p : *it) {
      if (p.is_null()) {
        // A null entry still counts as a hit, with score 0 and an empty payload, so later hits
        // keep their positions.
        out.result.emplace_back();
        continue;
      }
      if (!p.is_object()) return common::Fail("cannot decode search response: a result is not an object");
      QdrantSearchResult r;
      if (auto f = p.find("id"); f != p.end()) r.id = *f;
      if (auto f = p.find("score"); f != p.end() && !f->is_null()) {
        if (!f->is_number()) return common::Fail("cannot decode search response: score is not a number");
        r.score = f->get<double>();
      }
      if (auto f = p.find("payload"); f != p.end() && !f->is_null()) {
        if (!f->is_object()) return common::Fail("cannot decode search response: payload is not an object");
        r.payload = *f;
      }
      out.result.push_back(std::move(r));
    }
  }
  return out;
}

// "base//" and "/collections/x" give "base/collections/x". Slashes inside either part are left
// alone.
std::string JoinQdrantURL(const std::string& base, const std::string& path) {
  std::string_view b(base), p(path);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(b) + "/" + std::string(p);
}

common::Result<nlohmann::json> QdrantAPICall(const std::string& method, const std::string& path,
                                             const std::optional<nlohmann::ordered_json>& params) {
  const QdrantSettings& s = g_settings;
  const std::string url = JoinQdrantURL(s.qdrantURL, path);
  logger::Debug("Making Qdrant API call: %s %s", method, url);

  std::string body;
  if (params) {
    try {
      // Invalid UTF-8 in a string is replaced by U+FFFD; the default handler would throw and fail
      // the call.
      body = params->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
      return common::Fail(std::string("error marshaling request: ") + e.what());
    }
  }

  if (!IsToken(method)) {
    return common::InvalidArgument("error creating request: invalid method " + logger::Quote(method));
  }
  // The collection prefix is part of the URL, so a blank in that setting is reported here, before
  // anything is sent.
  if (HasControlOrSpace(url)) {
    return common::InvalidArgument("error creating request: invalid character in URL");
  }
  http::ClientRequest req;
  req.peer = metrics::Peer::qdrant;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.timeout = s.requestTimeout;
  req.headers.push_back({"Content-Type", "application/json"});
  if (!s.qdrantAPIKey.empty()) req.headers.push_back({"Authorization", "Bearer " + s.qdrantAPIKey});

  auto res = http::Do(req);
  if (!res) return common::Wrap("error sending request", res.error());

  // Only 200 counts as success; other 2xx codes are errors too. The body goes into the message
  // because it carries the server's explanation.
  if (res->status != 200) {
    return common::Unavailable(logger::Sprintf("API request failed with status %d: %s", res->status,
                                               res->body));
  }
  try {
    auto j = nlohmann::json::parse(res->body);
    // Arrays and bare values are refused, so a successful call always yields an object.
    if (!j.is_object()) return common::Fail("error parsing response: the answer is not a JSON object");
    return j;
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(std::string("error parsing response: ") + e.what());
  }
}

common::Result<std::vector<QdrantResult>> GetQdrantProducts(db::Pool& db, std::int64_t botID,
                                                            const std::string& text,
                                                            double threshold, int limit) {
  return Search(kProducts, db, botID, text, threshold, limit, nullptr);
}

common::Result<std::vector<QdrantResult>> GetQdrantWebsiteData(db::Pool& db, std::int64_t botID,
                                                               const std::string& text,
                                                               double threshold, int limit) {
  return Search(kWebsite, db, botID, text, threshold, limit, nullptr);
}

common::Result<std::vector<QdrantResult>> GetQdrantTexts(db::Pool& db, std::int64_t botID,
                                                         const std::string& text, double threshold,
                                                         const std::vector<std::string>& types,
                                                         int limit) {
  // The address is never null, so an empty list reaches Search as "use the default types" and not
  // as "no filter".
  return Search(kTexts, db, botID, text, threshold, limit, &types);
}

common::Result<std::vector<QdrantResult>> GetQdrantFiles(db::Pool& db, std::int64_t botID,
                                                         const std::string& text,
                                                         double threshold, int limit) {
  return Search(kFiles, db, botID, text, threshold, limit, nullptr);
}

}  // namespace rag
