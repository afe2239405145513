// Renders the shipped widget page (templates/iframe.html) many times with a
// bot and a chat history of 40 turns, and prints the time per page: the
// cost of the engine's contextual escaping on the page path. Only the
// template engine is used; the page functions are the few the templates
// call, in their simplest form.
//
//   template_render [templates-dir] [pages]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "web/template.hpp"
#include "web/value.hpp"

namespace {

web::FuncMap Functions() {
  using web::Args;
  using web::FuncResult;
  using web::Value;
  web::FuncMap f;
  f["getCustomIcon"] = [](Args a) -> FuncResult {
    const Value* v = a.empty() ? nullptr : a[0].Field("CustomIcon");
    return Value(v && !v->Text().empty() ? v->Text() : std::string("/static/images/aibotprofile.svg"));
  };
  f["getStatus"] = [](Args) -> FuncResult { return Value("active"); };
  f["getGreetingsMessage"] = [](Args) -> FuncResult { return Value("Hello! How can I help you today?"); };
  f["stripThinking"] = [](Args a) -> FuncResult { return a.empty() ? Value("") : a[0]; };
  f["split"] = [](Args a) -> FuncResult {
    std::vector<Value> out;
    const std::string& s = a[0].Text();
    const std::string& sep = a[1].Text();
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(sep, pos)) != std::string::npos; pos = hit + sep.size()) {
      out.emplace_back(s.substr(pos, hit - pos));
    }
    out.emplace_back(s.substr(pos));
    return Value(std::move(out));
  };
  f["index"] = [](Args a) -> FuncResult {
    const auto& l = a[0].List();
    const auto i = static_cast<std::size_t>(a[1].Int());
    return i < l.size() ? l[i] : Value("");
  };
  return f;
}

web::Value Page() {
  web::Record bot;
  bot.Set("ID", 7).Set("Name", "Max <Acme> & \"Sons\"").Set("CustomIcon", "/static/custom icon.png")
      .Set("DisablePoweredBy", false).Set("Status", "active");
  std::vector<web::Value> history;
  for (int i = 0; i < 40; ++i) {
    web::Record m;
    m.Set("Role", i % 2 ? "assistant" : "user")
        .Set("Message", "A message with <b>markup</b>, \"quotes\" & a link https://example.test/p?q=" +
                            std::to_string(i))
        .Set("Created", "2025-11-18 07:54");
    history.emplace_back(std::move(m));
  }
  web::Record d;
  d.Set("Bot", std::move(bot)).Set("BotID", "7").Set("ChatID", "chat-42").Set("ChatHistory", std::move(history))
      .Set("IsIframe", true).Set("Theme", "light").Set("Environment", "production")
      .Set("RequestHost", "chat.example.test").Set("RequestScheme", "https")
      .Set("ImageHosts", std::vector<web::Value>{"cdn.example.test"});
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "templates";
  const int pages = argc > 2 ? std::atoi(argv[2]) : 20000;
  auto set = web::TemplateSet::ParseDir(dir, "*.html", Functions());
  if (!set) {
    std::fprintf(stderr, "template_render: %s\n", set.error().message.c_str());
    return 1;
  }
  const web::Value data = Page();
  std::string out;
  if (auto st = set->Execute("iframe.html", data, out); !st) {
    std::fprintf(stderr, "template_render: %s\n", st.error().message.c_str());
    return 1;
  }
  const std::size_t bytes = out.size();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < pages; ++i) {
    out.clear();
    (void)set->Execute("iframe.html", data, out);
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("pages %d, page %zu bytes, %.1f us per page, %.1f MB/s\n", pages, bytes, us / pages,
              static_cast<double>(bytes) * pages / us);
  return 0;
}
