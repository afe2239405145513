// fake-upstreams: runs the loopback stand-ins of the outside services as one
// process, for the local run, the browser test and the load benchmark.
//
// Each stand-in starts when its port flag is given (0 = a free port) and
// prints one line "<name> listening on http://127.0.0.1:PORT" to standard
// output. The process runs until SIGINT or SIGTERM.
//
//   fake-upstreams --gemini-port 18081 --gemini-chunks 200 --gemini-delay-ms 5
//
// Flags are "--name value" or "--name=value". To add a stand-in, write a
// Start<Name> function next to StartGemini and list it in kStandIns.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/booking_fake.hpp"
#include "fakes/embeddings_fake.hpp"
#include "fakes/gemini_fake.hpp"
#include "fakes/qdrant_fake.hpp"

namespace {

using Flags = std::map<std::string, std::string>;

std::string Flag(const Flags& f, const std::string& name, const std::string& def) {
  auto it = f.find(name);
  return it == f.end() ? def : it->second;
}

int IntFlag(const Flags& f, const std::string& name, int def) {
  std::string v = Flag(f, name, "");
  if (v.empty()) return def;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (!end || *end != '\0' || n < 0) {
    std::cerr << "fake-upstreams: --" << name << " wants a whole number, got \"" << v << "\"\n";
    std::exit(2);
  }
  return static_cast<int>(n);
}

bool flags_has(const Flags& f, const std::string& name) { return f.count(name) > 0; }

// A running stand-in; destroying it stops it.
using Running = std::shared_ptr<void>;

// --- Gemini ---------------------------------------------------------------
// Every streamGenerateContent call gets the canned Markdown answer in
// --gemini-chunks pieces, --gemini-delay-ms apart. generateContent with
// tools gets the same answer in one response (the automatic mode's first
// request); without tools it gets --gemini-unary-text (the small selection
// and check requests; "[]" selects no tool and reads as "no").
// --gemini-fault breaks every streamed answer the way an outage would, or
// ("400-unary") answers every generateContent 400, for bench/faults.

// The answer broken as `fault` says; nullopt for an unknown name.
std::optional<fakes::GeminiReply> Faulty(const std::string& fault, fakes::GeminiReply whole) {
  const std::size_t half = whole.chunks.size() / 2;
  if (fault == "stall-after-two") {
    whole.chunks.resize(std::min<std::size_t>(2, whole.chunks.size()));
    return whole.ThenStall();
  }
  if (fault == "close-mid" || fault == "reset-mid") {
    whole.chunks.resize(std::max<std::size_t>(half, 1));
    return fault == "close-mid" ? whole.ThenClose() : whole.ThenReset();
  }
  if (fault == "garbled") {
    whole.chunks.insert(whole.chunks.begin() + static_cast<std::ptrdiff_t>(half),
                        fakes::GeminiChunk().Malformed(R"({"candidates": [{"content": {"parts": [{"text": )"));
    return whole;
  }
  if (fault == "503") return fakes::GeminiReply::Error(503);
  return std::nullopt;
}

Running StartGemini(const Flags& f, unsigned short port) {
  auto fake = std::make_shared<fakes::GeminiFake>(Flag(f, "gemini-key", "test-key"), port);
  const int chunks = IntFlag(f, "gemini-chunks", 20);
  const auto delay = std::chrono::milliseconds(IntFlag(f, "gemini-delay-ms", 50));
  const auto first = std::chrono::milliseconds(IntFlag(f, "gemini-first-delay-ms", 0));
  const std::string unary = Flag(f, "gemini-unary-text", "[]");
  const std::string fault = Flag(f, "gemini-fault", "");
  if (!fault.empty() && fault != "400-unary" && !Faulty(fault, fakes::GeminiReply{})) {
    std::cerr << "fake-upstreams: unknown --gemini-fault \"" << fault << "\"\n";
    std::exit(2);
  }
  fake->SetReplyFunction([=](const fakes::GeminiRequest& r) -> std::optional<fakes::GeminiReply> {
    const bool has_tools = r.body.is_object() && r.body.contains("tools");
    if (r.method == "generateContent" && fault == "400-unary") return fakes::GeminiReply::Error(400);
    fakes::GeminiReply reply = (r.method == "streamGenerateContent" || has_tools)
                                   ? fakes::CannedMarkdownReply(chunks, delay)
                                   : fakes::GeminiReply::Texts({unary});
    if (r.method == "streamGenerateContent" && !fault.empty() && fault != "400-unary") {
      reply = *Faulty(fault, std::move(reply));
    }
    reply.first_delay = first;
    return reply;
  });
  std::cout << "gemini listening on " << fake->BaseURL() << std::endl;
  return fake;
}

// --- Qdrant, embeddings ----------------------------------------------------
// Qdrant answers POST /collections/{name}/points/search from the collections
// in --qdrant-data (a JSON file, see fakes::QdrantFake::LoadCollections) and,
// with --qdrant-demo-bot N, a small demo knowledge base for bot N (collection
// prefix --qdrant-prefix). The embeddings stand-in serves
// /openai/deployments/<any>/embeddings?api-version=... and /openai/v1/embeddings.
Running StartQdrant(const Flags& f, unsigned short port) {
  auto fake = std::make_shared<fakes::QdrantFake>(port);
  fake->SetAPIKey(Flag(f, "qdrant-key", ""));
  fake->SetDelay(std::chrono::milliseconds(IntFlag(f, "qdrant-delay-ms", 0)));
  if (const std::string file = Flag(f, "qdrant-data", ""); !file.empty()) {
    std::ifstream in(file);
    nlohmann::json spec = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!in || spec.is_discarded() || !spec.is_object()) {
      std::cerr << "fake-upstreams: --qdrant-data " << file << " is not a JSON object\n";
      std::exit(2);
    }
    fake->LoadCollections(spec);
  }
  if (flags_has(f, "qdrant-demo-bot")) {
    fake->LoadCollections(fakes::DemoCollections(Flag(f, "qdrant-prefix", ""), IntFlag(f, "qdrant-demo-bot", 1)));
  }
  std::cout << "qdrant listening on " << fake->BaseURL() << std::endl;
  return fake;
}

Running StartEmbeddings(const Flags& f, unsigned short port) {
  auto fake = std::make_shared<fakes::EmbeddingsFake>(Flag(f, "embeddings-key", "test-azure-key"),
                                                      static_cast<size_t>(IntFlag(f, "embeddings-dims", 8)), port);
  fake->SetDelay(std::chrono::milliseconds(IntFlag(f, "embeddings-delay-ms", 0)));
  std::cout << "embeddings listening on " << fake->BaseURL() << " (AZURE_ENDPOINT=" << fake->EndpointURL() << ")"
            << std::endl;
  return fake;
}

// --- booking proxy ----------------------------------------------------------
// POST /nb-availability.php with the request record; answers
// {"success":true,"data":{...}} for the key --booking-key, the proxy's error
// replies otherwise (see fakes::BookingProxyFake). Point the service at it
// with NIGHTSBRIDGE_PROXY_URL=http://127.0.0.1:PORT and
// NIGHTSBRIDGE_PROXY_KEY=<key>.
Running StartBooking(const Flags& f, unsigned short port) {
  auto fake = std::make_shared<fakes::BookingProxyFake>(Flag(f, "booking-key", "test-nb-key"), port);
  std::cout << "booking listening on " << fake->BaseURL() << std::endl;
  return fake;
}

struct StandIn {
  const char* name;
  const char* port_flag;
  const char* help;
  std::function<Running(const Flags&, unsigned short)> start;
};

const std::vector<StandIn> kStandIns = {
    {"gemini", "gemini-port",
     "  --gemini-port N            Gemini API (generateContent, streamGenerateContent)\n"
     "  --gemini-key KEY           key the stand-in accepts (default test-key)\n"
     "  --gemini-chunks N          pieces of the streamed answer (default 20)\n"
     "  --gemini-delay-ms N        pause between pieces (default 50)\n"
     "  --gemini-first-delay-ms N  pause before the answer starts (default 0)\n"
     "  --gemini-unary-text TEXT   answer to generateContent without tools (default [])\n"
     "  --gemini-fault NAME        break the streamed answers: stall-after-two, close-mid,\n"
     "                             reset-mid, garbled, 503; or 400-unary (every\n"
     "                             generateContent answers 400)\n",
     StartGemini},
    {"qdrant", "qdrant-port",
     "  --qdrant-port N            Qdrant REST search\n"
     "  --qdrant-key KEY           key required as api-key or bearer token (default none)\n"
     "  --qdrant-data FILE         collections as JSON {name: {dimension, points: [{id, score, payload}]}}\n"
     "  --qdrant-demo-bot N        add a demo knowledge base for bot N\n"
     "  --qdrant-prefix P          collection prefix of the demo knowledge base (default none)\n"
     "  --qdrant-delay-ms N        pause before every answer (default 0)\n",
     StartQdrant},
    {"embeddings", "embeddings-port",
     "  --embeddings-port N        Azure embeddings endpoint\n"
     "  --embeddings-key KEY       api-key the stand-in accepts (default test-azure-key)\n"
     "  --embeddings-dims N        length of the vectors (default 8)\n"
     "  --embeddings-delay-ms N    pause before every answer (default 0)\n",
     StartEmbeddings},
    {"booking", "booking-port",
     "  --booking-port N           availability proxy (POST /nb-availability.php)\n"
     "  --booking-key KEY          proxy key the stand-in accepts (default test-nb-key)\n",
     StartBooking},
};

void Usage() {
  std::cerr << "usage: fake-upstreams [flags]; a stand-in runs when its port flag is given\n";
  for (const auto& s : kStandIns) std::cerr << s.help;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    }
    if (!a.starts_with("--")) {
      Usage();
      return 2;
    }
    a = a.substr(2);
    if (auto eq = a.find('='); eq != std::string::npos) {
      flags[a.substr(0, eq)] = a.substr(eq + 1);
    } else if (i + 1 < argc) {
      flags[a] = argv[++i];
    } else {
      std::cerr << "fake-upstreams: --" << a << " needs a value\n";
      return 2;
    }
  }

  // Block the stop signals before any server thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<Running> running;
  for (const auto& s : kStandIns) {
    if (!flags.count(s.port_flag)) continue;
    int port = IntFlag(flags, s.port_flag, 0);
    if (port > 65535) {
      std::cerr << "fake-upstreams: --" << s.port_flag << " out of range\n";
      return 2;
    }
    running.push_back(s.start(flags, static_cast<unsigned short>(port)));
  }
  if (running.empty()) {
    Usage();
    return 2;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
