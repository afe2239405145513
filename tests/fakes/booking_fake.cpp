/*
 * Answers each request on a server thread, from the scripted queue when it holds a reply and
 * otherwise from built-in checks that end in a fixed availability summary. Handle records the
 * request first, so scripted and rejected calls show up in Requests() too. One mutex guards the
 * queue and the records, which the test thread and the server threads share.
 */
#include "fakes/booking_fake.hpp"

namespace fakes {

BookingProxyFake::BookingProxyFake(std::string key, unsigned short port)
    : key_(std::move(key)),
      server_([this](const FakeRequest& r, Responder& out) { Handle(r, out); }, port) {}

void BookingProxyFake::Push(BookingReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

std::vector<BookingRequest> BookingProxyFake::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The request must hold all four copied fields, because operator[] on a const json object needs an
// existing key; Handle calls this after its field loop.
nlohmann::json BookingProxyFake::AvailabilityData(const nlohmann::json& req) {
  return {{"bbid", req["bbid"]},
          {"startdate", req["startdate"]},
          {"enddate", req["enddate"]},
          {"people", req["people"]},
          {"rooms",
           nlohmann::json::array({{{"name", "Garden Room"}, {"available", 2}, {"rate", 1450}},
                                  {{"name", "Family Suite"}, {"available", 1}, {"rate", 2300}}})}};
}

void BookingProxyFake::Handle(const FakeRequest& r, Responder& out) {
  BookingRequest rec{r.method, r.path, r.Header("content-type"),
                     nlohmann::json::parse(r.body, nullptr, false), r.body};
  // A failed parse yields a discarded value instead of throwing; null is what the record keeps.
  if (rec.body.is_discarded()) rec.body = nullptr;
  std::optional<BookingReply> scripted;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    if (!queue_.empty()) {
      scripted = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
  }
  // Replying outside the lock keeps a slow client from blocking Push() and Requests().
  if (scripted) {
    out.Reply(scripted->status, scripted->body, scripted->content_type);
    return;
  }
  if (r.path != "/nb-availability.php") {
    out.Reply(404, "Not Found\n", "text/plain");
    return;
  }
  if (r.method != "POST") {
    out.Reply(405, R"({"success":false,"error":"Method not allowed"})");
    return;
  }
  const auto& b = rec.body;
  if (!b.is_object()) {
    out.Reply(400, R"({"success":false,"error":{"message":"Invalid JSON body"}})");
    return;
  }
  for (const char* k : {"bbid", "startdate", "enddate", "key", "people"}) {
    if (!b.contains(k)) {
      nlohmann::json e = {{"success", false},
                          {"error", {{"message", std::string("Missing field: ") + k}}}};
      out.Reply(400, e.dump());
      return;
    }
  }
  // The type test comes first because get<std::string>() throws on a number or null.
  if (!b["key"].is_string() || b["key"].get<std::string>() != key_) {
    out.Reply(401, R"({"success":false,"error":"Invalid API key"})");
    return;
  }
  nlohmann::json ok = {{"success", true}, {"data", AvailabilityData(b)}};
  out.Reply(200, ok.dump());
}

}  // namespace fakes
