// http/static_files.hpp: serves the files below one directory for a URL
// prefix ("/static/" -> directory "static").
//
// The prefix is removed and the rest of the path, cleaned, names the file;
// nothing outside the directory can be reached (not by "..", encoded or not,
// not by a backslash, not through a symbolic link pointing out). Files are
// sent with a content type from their extension (else sniffed), a
// Last-Modified date honoured by If-Modified-Since (304) and
// If-Unmodified-Since (412), and single byte ranges (206; 416 when
// unsatisfiable). A directory is answered with its index.html, else with an
// HTML listing; "/dir" redirects to "/dir/", "/dir/index.html" to "/dir/",
// "/file/" to "/file". Missing: 404 "404 page not found".
//
// Immutable after construction; the handler may run on many threads.
//
//   router.Handle("/static/", http::StaticFiles("/static/", "static"));
#pragma once

#include <string>
#include <string_view>

#include "http/types.hpp"

namespace http {

// A handler for paths beginning with `prefix` (which ends in '/'), serving
// the directory `root` (relative to the working directory or absolute).
Handler StaticFiles(std::string prefix, std::string root);

// The content type for a file name's extension ("text/css; charset=utf-8"),
// "" when the extension is not a known one. Case-insensitive.
std::string ContentTypeByExtension(std::string_view name);

}  // namespace http
