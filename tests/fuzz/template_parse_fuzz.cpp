// The template parser on arbitrary text (two files of one set), and every
// template it accepts executed on a fixed value whose texts all carry a
// markup probe. Never crashes or throws, errors name a file and line, and
// the probe's '<' never reaches the output unescaped.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "web/template.hpp"
#include "web/value.hpp"

namespace {

constexpr std::string_view kProbe = "<xss\"'&`=";

const web::Value& Data() {
  static const web::Value v = [] {
    web::Record inner;
    inner.Set("Name", std::string("in") + std::string(kProbe)).Set("N", 2).Set("Empty", "");
    web::Record r;
    r.Set("Name", std::string(kProbe) + " name")
        .Set("URL", "javascript:alert(1)//" + std::string(kProbe))
        .Set("ChatID", "c-1" + std::string(kProbe), "chatId")
        .Set("List", std::vector<web::Value>{web::Value(1), web::Value(std::string(kProbe))})
        .Set("Inner", std::move(inner))
        .Set("Flag", true)
        .Set("Num", 42)
        .Set("Nil", web::Value());
    return web::Value(std::move(r));
  }();
  return v;
}

const web::FuncMap& Funcs() {
  static const web::FuncMap f = {
      {"upper", [](web::Args a) -> web::FuncResult {
         if (auto st = web::CheckArgCount("upper", a, 1); !st) return std::unexpected(st.error());
         std::string s = a[0].String();
         for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
         return web::Value(s);
       }},
      {"probe", [](web::Args) -> web::FuncResult { return web::Value(std::string(kProbe)); }},
      {"fail", [](web::Args) -> web::FuncResult { return common::InvalidArgument("failed on purpose"); }},
  };
  return f;
}

std::size_t Count(const std::string& s, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t i = s.find(word); i != std::string::npos; i = s.find(word, i + 1)) ++n;
  return n;
}

std::string Lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<web::Source> sources;
  sources.push_back({"a.html", in.ConsumeRandomLengthString(4096)});
  sources.push_back({"b.html", in.ConsumeRemainingBytesAsString()});

  auto set = web::TemplateSet::Parse(sources, Funcs());
  if (!set) {
    const std::string& msg = set.error().message;
    if (!msg.starts_with("a.html") && !msg.starts_with("b.html")) FUZZ_FAIL();
    return 0;
  }

  // Execution time is bounded by the templates' own shape: a template that
  // calls itself twice, or from inside a range, runs 2^100 times. Such
  // templates are the author's to avoid; the fuzzer skips them.
  const std::string all = sources[0].text + sources[1].text;
  const std::size_t calls = Count(all, "template") + Count(all, "block");
  const std::size_t ranges = Count(all, "range");
  if (!((calls == 0 && ranges <= 4) || (calls == 1 && ranges == 0))) return 0;

  const bool probeInTemplates = Lower(all).find("xss") != std::string::npos;
  for (const std::string& name : set->Names()) {
    std::string out;
    (void)set->Execute(name, Data(), out);
    if (!probeInTemplates && Lower(out).find("<xss") != std::string::npos) FUZZ_FAIL();
  }
  return 0;
}
