/*
 * Guesses a content type from the leading bytes of a body. DetectContentType runs its tests in a
 * fixed order and returns at the first match: HTML tags, the XML declaration, exact byte prefixes,
 * then the container formats whose mark sits past the start. What is left is scanned for control
 * bytes, which tell binary data from text, so there is an answer for every input, an empty one
 * included.
 */
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "http/server.hpp"

namespace http {
namespace {

// An HTML signature matches case-insensitively after leading white space and
// must be followed by a blank or '>'.
bool MatchesHTML(std::string_view data, std::string_view sig) {
  std::size_t i = 0;
  while (i < data.size() && common::IsHTMLSpace(data[i])) ++i;
  data.remove_prefix(i);
  // The extra byte is the terminator read below; "<B" at the very end of the data does not match.
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t k = 0; k < sig.size(); ++k) {
    unsigned char c = data[k];
    // Clearing bit 0x20 folds 'h' (0x68) to 'H' (0x48). It is done only where the signature has a
    // letter, so '<', '!' and digits must match exactly.
    if (sig[k] >= 'A' && sig[k] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(sig[k])) return false;
  }
  const unsigned char end = data[sig.size()];
  return end == ' ' || end == '>';
}

bool HasPrefix(std::string_view data, std::string_view sig) { return data.starts_with(sig); }

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  static constexpr std::array<std::string_view, 17> kHTML = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHTML) {
    if (MatchesHTML(data, sig)) return "text/html; charset=utf-8";
  }
  {
    std::size_t i = 0;
    while (i < data.size() && common::IsHTMLSpace(data[i])) ++i;
    if (data.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
  }

  struct Signature {
    std::string_view prefix;
    const char* type;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps embedded zero bytes. Built from a plain char pointer, a prefix starting
  // with \x00 would be empty and match everything.
  static constexpr Signature kExact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"ID3"sv, "audio/mpeg"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Signature& s : kExact) {
    if (HasPrefix(data, s.prefix)) return s.type;
  }
  // Bytes 4 to 7 hold a length and are skipped. The size test comes first because substr throws
  // when its start lies past the end.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WAVE") {
    return "audio/wave";
  }
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") {
    return data.substr(8, 4) == "avif" ? "image/avif" : "video/mp4";
  }
  // Tab, line feed, form feed, carriage return and escape pass as text, and so do bytes from 0x80
  // up.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
