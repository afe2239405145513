// web/template.hpp: HTML templates with contextual auto-escaping.
//
// A TemplateSet is parsed once (from files or texts) and is then read-only:
// any number of threads may Execute it at once. Templates are addressed by
// file name ("iframe.html"); `{{define "name"}}` blocks in any file of the set
// add named templates every file can call with `{{template "name" .}}`.
//
// The action language (a subset of the familiar `{{ }}` one):
//   {{/* comment */}}               nothing is written
//   {{- ... -}}                     trims white space before / after the action
//   {{.}} {{.Bot.Name}}             the data, a field path (null.X is null;
//                                   a record without field X is an error)
//   {{$x := pipeline}} {{$x = p}}   declare / assign a variable ($ is the data
//                                   handed to the template); {{$x.Name}}
//   {{f a "lit" 3 true nil (g .X)}} call a function with literal, field,
//                                   variable or parenthesised arguments
//   {{.X | f "a" | g}}              pipelines: the value goes in as last argument
//   {{if p}}..{{else if p}}..{{else}}..{{end}}
//   {{range p}}..{{else}}..{{end}}  over a list (or a record's fields);
//   {{range $i, $e := p}}           with index and element; else when empty/null
//   {{with p}}..{{else}}..{{end}}   sets . when the value is truthy
//   {{define "n"}}..{{end}}         top level only; {{template "n" p}} calls it
// Built-in functions: eq (a == b, or a equal to any of several), ne, lt, le,
// gt, ge (integers or texts), and, or (short-circuit, return the deciding
// value), not, len. The caller's FuncMap adds more and may replace these.
// Literals: "double-quoted" with \ escapes, `raw`, integers, true, false, nil.
//
// Escaping is decided while rendering from where the output stands in the
// HTML written so far, so branches and included templates need no special
// care:
//   text, <title>, <textarea>  HTML-escaped (and, right after a "<" or "</..."
//                              the template wrote, never ending the element)
//   attribute value            HTML-escaped (unquoted: also blanks, = and `;
//                              an empty value there is "ZgotmplZ")
//   URL attribute (href, src, action, ... and names with url/uri/src):
//                              at the start the scheme must be http, https,
//                              mailto or tel (or none), else "#ZgotmplZ"; the
//                              start is where the browser finds it: after
//                              leading blanks, and a scheme the template (or a
//                              value before) began is judged with the value;
//                              in a query or fragment percent-escaped;
//                              elsewhere normalised; then attribute-escaped
//   <script>, on* attributes   JSON, with < > & / U+2028 U+2029 escaped; inside
//                              a JS string or template literal, the string's
//                              content; inside ${...}, JSON again; inside a
//                              regular-expression literal, a literal match
//   <style>, style attributes  only plain CSS words/numbers/colours, else
//                              "ZgotmplZ" (so are expression and -moz-binding,
//                              also finishing a word the template began);
//                              inside a CSS string, CSS-escaped, and at its
//                              start checked like a URL's start; inside
//                              url(...), quoted or not, as in a URL attribute
//   attribute name position    only [A-Za-z0-9-] names that are neither event
//                              handlers nor style/URL attributes (an empty name
//                              is "ZgotmplZ")
//   HTML, JS or CSS comment    nothing
// An action right after "<" or inside a tag or end-tag name is an error.
// In URL, script and style attributes the text is read as the browser reads
// it, character references decoded (&quot; is a quote), and in styles CSS
// escapes too. Scripts are followed through strings, template literals and
// their substitutions, comments and regular expressions; whether a '/'
// begins a regular expression is judged from the token before it, which
// holds for nearly all real code (after ')' it is one only when the ')'
// closes an if, while, for or with condition; JSON's escaped '/' keeps a
// value inside a regular expression that was taken for a division). HTML-
// like comments in scripts ("<!--", "-->" first on a line) are comments,
// and a "<!--<script>" in a script keeps it open past the next "</script>"
// as in browsers.
//
// Rendering errors (a failing function, a missing template, a wrong field)
// stop the rendering where it stands; the output so far is kept.
//
//   web::FuncMap funcs = {{"upper", [](web::Args a) -> web::FuncResult {...}}};
//   auto set = web::TemplateSet::ParseDir("templates", "*.html", funcs);
//   if (!set) { std::cerr << set.error().message << "\n"; return 1; }
//   std::string out;
//   web::Status st = set->Execute("iframe.html", data, out);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "web/value.hpp"

namespace web {

using Args = std::span<const Value>;
using FuncResult = common::Result<Value>;
using Func = std::function<FuncResult(Args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// Fails with "wrong number of args for NAME: want N got M" unless args.size()==n.
common::Status CheckArgCount(std::string_view name, Args args, std::size_t n);

struct Source {
  std::string name;  // "iframe.html"
  std::string text;
};

class TemplateSet {
 public:
  // Parses every source; errors name the file and line: "iframe.html:12: ...".
  static common::Result<TemplateSet> Parse(const std::vector<Source>& sources, const FuncMap& funcs);
  // Parses every regular file of `dir` whose name matches `pattern` (only "*"
  // wildcards); no matching file is an error.
  static common::Result<TemplateSet> ParseDir(const std::string& dir, std::string_view pattern,
                                              const FuncMap& funcs);

  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;
  ~TemplateSet();

  bool Has(std::string_view name) const;
  // Names of all templates (files and defines), sorted.
  std::vector<std::string> Names() const;

  // Renders template `name` with `data`, appending to `out`. On error `out`
  // keeps what was written before the failing action.
  common::Status Execute(std::string_view name, const Value& data, std::string& out) const;

  struct Impl;

 private:
  explicit TemplateSet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
