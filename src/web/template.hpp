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
//   {{block "n" p}}..{{end}}        defines "n" and calls it here; a {{define}}
//                                   of "n" anywhere in the set replaces it
//   {{break}} {{continue}}          inside a {{range}} body (not its else)
//   {{(f .X).Name}}                 fields of a parenthesised result
// Built-in functions: eq (a == b, or a equal to any of several), ne, lt, le,
// gt, ge (integers, floats or texts), and, or (short-circuit, return the
// deciding value), not, len, print and println (as fmt's Sprint and
// Sprintln), slice (x[i:j], by bytes of a text, or of a list, also x[i:j:k]).
// The caller's FuncMap adds more (printf, say) and may replace these.
// Literals: "double-quoted" with \ escapes, `raw`, true, false, nil;
// integers (1_000, 0x1F, 0o17, 017, 0b101), character constants ('a',
// '\n', '\u00e9': their code point), floats (1.5, .5, 1e6, 0x1p-2; printed
// in their shortest form, 1e+06 from a million up).
//
// Escaping is decided while rendering from where the output stands in the
// HTML written so far, so branches and included templates need no special
// care:
//   text, <title>, <textarea>  HTML-escaped (and, right after a "<" or "</..."
//   <xmp>, <iframe>, <noscript>, the template wrote, never ending the element);
//   <noembed>, <noframes>,     these elements' content is text to their own end
//   <plaintext>                tag wherever it stands, even inside what looks
//                              like an attribute (plaintext never ends); but
//                              inside <svg> and <math> none of these holds
//                              text only (markup goes on), except within
//                              foreignObject, desc, an SVG title, mi, mo,
//                              mn, ms, mtext and annotation-xml, where HTML
//                              rules hold again. In text a "<" right before
//                              a value is "&lt;".
//   attribute value            HTML-escaped (unquoted: also blanks, = and `;
//                              an empty value there is "ZgotmplZ")
//   URL attribute (href, src, action, ... and names with url/uri/src):
//                              at the start the scheme must be http, https,
//                              mailto or tel (or none), else "#ZgotmplZ"; the
//                              start is where the browser finds it: after
//                              leading blanks, and a scheme the template (or a
//                              value before) began is judged with the value;
//                              in a query or fragment percent-escaped;
//                              elsewhere normalised (a '%' that begins no
//                              escape as %25); then attribute-escaped. A
//                              value of scheme letters the template's text
//                              could finish ("{{.}}:x") has its first letter
//                              percent-encoded unless it begins http, https,
//                              mailto or tel. Every srcset candidate's URL is
//                              judged (a value stays within one URL or its
//                              descriptors); so is each ';'-separated value
//                              of an SVG animate, set or animateMotion whose
//                              attributeName is href (or not yet known)
//   srcdoc                     plain words only, else "ZgotmplZ"
//   <script>, on* attributes   JSON, with < > & / U+2028 U+2029 escaped, and
//                              blanks around it where it would join the token
//                              before or after it (typeof{{.}}, 5 -{{.}}); inside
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
// their substitutions, comments and regular expressions, with U+2028 and
// U+2029 ending lines and JavaScript's blanks beyond ASCII (U+00A0, U+FEFF,
// U+3000, ...) as blanks; whether a '/' begins a regular expression is
// judged from the token before it (after ')' it is one only when the ')'
// closes an if, while, for or with condition; JSON's escaped '/' keeps a
// value inside a regular expression that was taken for a division). After
// '}' (a block or an object literal), yield, await and of, the tokens cannot
// tell: a value right after such a '/' is "(?:" + its literal match + ")",
// which no division compiles, and from template text after it on, every
// value of that script takes this form, inert in either reading. HTML-
// like comments in scripts ("<!--", "-->" first on a line) are comments,
// and a "<!--<script>" in a script keeps it open past the next "</script>"
// as in browsers.
//
// Rendering errors (a failing function, a missing template, a wrong field)
// stop the rendering where it stands; the output so far is kept (callers
// that serve pages render into a buffer and send nothing of a failed one).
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
