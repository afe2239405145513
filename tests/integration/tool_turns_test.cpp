// Whole chat turns that use tools, against the running service, the real
// MariaDB, the stand-ins and the real SMTP server: the knowledge-base tools
// in the manual and the automatic mode, the contact e-mail and the
// availability check. Each test checks what the visitor receives, what the
// outside services were asked and what is stored.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/service_fixture.hpp"
#include "integration/turns_support.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::GeminiChunk;
using fakes::GeminiReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// A turn of these tests ends well within this; the limit of the test client
// is higher so that a slow turn fails an expectation instead of hanging.
constexpr auto kTurnBound = 8s;
constexpr auto kClientLimit = 20s;

// The roles column of a chat that holds exactly one finished turn. It is compared as a whole list,
// so a missing answer row or an additional row fails the comparison.
const std::vector<std::string> kUserAssistant = {"user", "assistant"};

// The tool results for the knowledge base KnowledgeTurnTest loads.
const std::string kProductsResult =
    "--- Product ---\n"
    "[Garden Suite](https://demo.example/rooms/garden)\n"
    "Double room with garden view\n"
    "Price: R 1450.00\n"
    "On Sale: Yes | Price Savings: R 150.00\n"
    "Product Link: https://demo.example/rooms/garden\n"
    "\n";
// The tool results are compared for exact equality in the manual and automatic tests, so the
// header line, the single space between the two sentences and the closing blank line are all part
// of the expectation.
const std::string kWebsiteResult =
    "--- Website Data ---\nReception is open from 07:00 to 22:00. Breakfast is served from 07:30.\n\n";
const std::string kTextResult = "--- Text ---\n**Check-in**\nCheck-in is from 14:00, check-out by 10:00.\n\n";

// Builds the block for one page, ending in a single newline. For page 2 it gives "Page: 2", the
// page's text and a link labelled "View Page 2" whose target ends in page=2. The same block serves
// a page that was hit and a page quoted as a neighbour.
std::string FileEntry(int page, const std::string& text) {
  const std::string n = std::to_string(page);
  return "Filename: house-rules.pdf\nPage: " + n + "\nType: pdf\nText: " + text +
         "\n[View Page " + n + "](filepage://?url=https://lodge.example/files/house-rules.pdf&page=" + n + ")\n";
}
const std::string kPage1 = "Quiet hours are from 22:00 to 07:00.";
const std::string kPage2 = "Pets are welcome on request.";
// Both pages are hits, and each hit also brings its neighbour, so each page appears twice: page 1
// followed by page 2 under "[Next Page]", then page 2 followed by page 1 under "[Previous Page]".
// The order of the two blocks matches the scores given in SetUp, 0.71 before 0.64.
const std::string kFilesResult = "--- File ---\n" + FileEntry(1, kPage1) + "\n[Next Page]\n" + FileEntry(2, kPage2) +
                                 "\n\n" + "--- File ---\n" + FileEntry(2, kPage2) + "\n[Previous Page]\n" +
                                 FileEntry(1, kPage1) + "\n\n";

// Must match the service's wording to the character, including the two leading newlines, because
// the manual test checks that the system entry ends with exactly this text.
const std::string kExtraInstruction =
    "\n\nIf you receive a tool result, interpret it and explain the outcome to the user in a clear, friendly way. "
    "For example, if the email tool confirms a message was sent, let the user know their message was sent and "
    "what to expect next. If there was an error, apologize and suggest what the user can do.";

// Checks the stored rows of a chat that has had one turn. A chat with several turns fails the role
// comparison, so tests with longer chats read the log themselves. The question row carries no
// tokens; the whole cost is booked on the answer row.
void ExpectStoredTurn(db::Pool& pool, const std::string& chat, const std::string& question,
                      const std::string& answer) {
  const auto rows = itest::ChatLog(pool, chat);
  // Guards the indexing below. A fatal assertion in a helper leaves only the helper, so a caller
  // that goes on to index the rows needs its own size check.
  ASSERT_EQ(itest::Roles(rows), kUserAssistant);
  EXPECT_EQ(rows[0].message, question);
  EXPECT_EQ(rows[0].totalTokens, 0);
  EXPECT_EQ(rows[1].message, answer);
  // The estimate is taken over the byte length, not the number of characters: the plant emoji in
  // the concurrent test counts as four.
  EXPECT_EQ(rows[1].completionTokens, itest::TokenEstimate(answer.size()));
  // The system text is not known here, so the prompt side is only required to be positive. The
  // automatic test works out the exact number from the request it captured.
  EXPECT_GT(rows[1].promptTokens, 0);
  EXPECT_EQ(rows[1].totalTokens, rows[1].promptTokens + rows[1].completionTokens);
  EXPECT_EQ(rows[1].lowq, 0);
}

// ---------------------------------------------------------------------------
// Knowledge-base tools: a bot with products, website pages, texts and files.

class KnowledgeTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database check comes first because SeedBot and FileRowID below both use the pool.
    ITEST_REQUIRE_DB(mdb_);
    // All four kinds of knowledge are switched on, which is why the tests expect four tools. The
    // returned id is part of every collection name, so the bot has to exist before the collections
    // can be built.
    bot_ = itest::SeedBot(mdb_.Pool(), {.products = true, .websites = true, .texts = true, .files = true});
    ASSERT_NE(bot_, 0);
    // The demo points, but the file hits name the bot's file row (linking
    // allowed) so the file entry goes through the database lookup.
    nlohmann::json kb = fakes::DemoCollections("kb_", bot_);
    const std::int64_t file = itest::FileRowID(mdb_.Pool(), bot_);
    // Makes one search point for a page of the house rules. The file id is stored as a string in
    // the payload, although the row id is a number. The score is fixed per point, and both values
    // used below lie above the 0.1 threshold the service asks for.
    auto page = [&](int id, double score, int n, const std::string& text) {
      return nlohmann::json{{"id", id},
                            {"score", score},
                            {"payload",
                             {{"fileId", std::to_string(file)},
                              {"filename", "house-rules.pdf"},
                              {"page", n},
                              {"type", "pdf"},
                              {"url", "https://lodge.example/files/house-rules.pdf"},
                              {"text", text}}}};
    };
    // Replaces the points of the file collection alone; the other collections keep their demo
    // points. This has to happen before LoadCollections, which is given the finished object.
    kb[Collection("BotFiles")]["points"] = {page(1, 0.71, 1, kPage1), page(2, 0.64, 2, kPage2)};
    up_.Qdrant().LoadCollections(kb);
  }

  // With bot id 7 this gives "kb_7Products" for the suffix "Products" and plain "kb_7" for an
  // empty suffix, which is the collection of the website pages.
  std::string Collection(const std::string& suffix) const { return "kb_" + std::to_string(bot_) + suffix; }

  // The database is shared by the tests, while up_ belongs to the fixture object and is therefore
  // new for each test. That is why request counts can start from zero here, and why each test
  // takes a new chat id for its rows.
  itest::MariaDB& mdb_ = itest::SharedMariaDB();
  itest::Upstreams up_;
  std::int64_t bot_ = 0;
};

const std::string kKnowledgeQuestion = "When can we check in, and what does the Garden Suite cost?";
// Two pieces on purpose: the scripted model streams them separately, so the tests can see that the
// first ai_response holds the first piece and the second holds the whole text so far, not just the
// added part.
const std::vector<std::string> kKnowledgeAnswer = {"Check-in is from 14:00, ",
                                                   "and the Garden Suite costs R 1450.00 (R 150.00 off)."};
std::string Joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

// The service starts without the automatic setting, so it runs the knowledge tools itself and
// hands their output to the model as plain text entries. The test follows that path from the
// visitor's events through the model requests and vector searches to the stored rows.
TEST_F(KnowledgeTurnTest, ManualModeRunsEveryKnowledgeToolAndAnswersFromTheirResults) {
  itest::ServiceProcess svc(mdb_, up_);
  ASSERT_TRUE(svc.Start());
  // The answer quotes the results only when they reached the model.
  up_.EditBrain([](itest::Brain& b) {
    // The scripted model looks for one phrase from the text result and one from the product
    // result. If either is missing it gives the other reply, so a lost tool result shows up as a
    // wrong answer in the checks on the stream and the log.
    b.stream_reply = [](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      auto text = itest::ManualToolResult(r, "qdrant_text");
      auto products = itest::ManualToolResult(r, "qdrant_products");
      if (text && text->find("Check-in is from 14:00") != std::string::npos && products &&
          products->find("Price: R 1450.00") != std::string::npos) {
        return GeminiReply::Texts(kKnowledgeAnswer);
      }
      return GeminiReply::Texts({"I have no idea."});
    };
  });

  const std::string chat = itest::NewChatID("kb-manual");
  auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot_, chat, kKnowledgeQuestion), kClientLimit);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_EQ(turn.content_type, "text/event-stream");
  EXPECT_LE(turn.took, kTurnBound);

  // Announced in core order, results as the runs end, then the answer.
  const auto seq = itest::Sequence(turn);
  // Four announcements, four results, two events for the thinking step and two answer pieces make
  // 12. The assertion is fatal because the ranges below use fixed offsets into the list.
  ASSERT_EQ(seq.size(), 12u) << turn.Describe();
  EXPECT_THAT(std::vector<std::string>(seq.begin(), seq.begin() + 4),
              ElementsAre("engagement/qdrant_products", "engagement/qdrant_website", "engagement/qdrant_text",
                          "engagement/qdrant_files"));
  // The tools may finish in any order, so only the set of the four results is fixed. The slice
  // still proves that no result comes before the last announcement or after the thinking step.
  EXPECT_THAT(std::vector<std::string>(seq.begin() + 4, seq.begin() + 8),
              UnorderedElementsAre("tool_result/qdrant_products", "tool_result/qdrant_website",
                                   "tool_result/qdrant_text", "tool_result/qdrant_files"));
  // The manual mode closes the thinking step with a tool_result event of its own; the automatic
  // mode does not, as the shorter sequence in the next test shows.
  EXPECT_THAT(std::vector<std::string>(seq.begin() + 8, seq.end()),
              ElementsAre("engagement/thinking", "tool_result/thinking", "ai_response", "ai_response"));
  EXPECT_EQ(itest::EventMessage(turn, "engagement", "qdrant_products"),
            "Let me look up relevant products for you...");
  EXPECT_EQ(itest::EventMessage(turn, "engagement", "qdrant_website"),
            "Let me check my website knowledge base for you...");
  EXPECT_EQ(itest::EventMessage(turn, "engagement", "qdrant_text"),
            "Let me check for relevant text in my knowledge base...");
  EXPECT_EQ(itest::EventMessage(turn, "engagement", "qdrant_files"),
            "Let me check for relevant documents and files in my knowledge base...");
  EXPECT_EQ(itest::EventMessage(turn, "engagement", "thinking"), "Thinking...");
  // The visitor's result event carries an empty message: the text the tool found goes to the
  // model, not into the stream.
  EXPECT_EQ(itest::EventMessage(turn, "tool_result", "qdrant_text"), "");
  // Each answer event repeats the text so far, so the second one equals both pieces joined and the
  // client can replace what it shows instead of appending.
  EXPECT_THAT(itest::Answers(turn), ElementsAre(kKnowledgeAnswer[0], Joined(kKnowledgeAnswer)));

  // The selection request ran (no optional tools offered), no contact check.
  const auto selection = itest::UnaryRequestsWith(up_, "helps decide which special tools");
  ASSERT_EQ(selection.size(), 1u);
  EXPECT_THAT(itest::JoinedTexts(selection[0]), HasSubstr("User query: \"" + kKnowledgeQuestion + "\""));
  EXPECT_TRUE(itest::UnaryRequestsWith(up_, "determines if a user wants to send").empty());

  // The answer request: the extended system entry, one entry per tool in core
  // order with the tool's text, the question last.
  const auto answers = up_.StreamRequests();
  ASSERT_EQ(answers.size(), 1u);
  const auto& body = answers[0].body;
  // The system entry, four tool results and the question make six.
  ASSERT_EQ(body["contents"].size(), 6u) << body.dump(2);
  std::vector<std::string> roles;
  for (const auto& c : body["contents"]) roles.push_back(c.value("role", ""));
  EXPECT_THAT(roles, ElementsAre("user", "model", "model", "model", "model", "user"));
  const std::string system = itest::ContentText(body["contents"][0]);
  // The system text travels as the first entry, with the role "user". Its ending is checked
  // because the extra instruction is appended to the bot's own system text.
  EXPECT_TRUE(system.ends_with(kExtraInstruction)) << system;
  EXPECT_EQ(itest::ContentText(body["contents"][1]), "Tool result for qdrant_products:\n" + kProductsResult);
  EXPECT_EQ(itest::ContentText(body["contents"][2]), "Tool result for qdrant_website:\n" + kWebsiteResult);
  EXPECT_EQ(itest::ContentText(body["contents"][3]), "Tool result for qdrant_text:\n" + kTextResult);
  EXPECT_EQ(itest::ContentText(body["contents"][4]), "Tool result for qdrant_files:\n" + kFilesResult);
  EXPECT_EQ(itest::ContentText(body["contents"][5]), kKnowledgeQuestion);
  // The results are already in the contents as text, so the answer request declares no tools and
  // the model cannot ask for another round.
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["generationConfig"]["temperature"], 1);
  EXPECT_EQ(body["generationConfig"]["topK"], 40);
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 1400);

  // Every tool searched its collection with the embedding of the tool query.
  const std::string toolQuery = "User: " + kKnowledgeQuestion;
  const auto searches = itest::Searches(up_.Qdrant());
  // The names are expected in alphabetical order, with the bare website collection first, and not
  // in the order in which the tools are announced.
  EXPECT_THAT(itest::Collections(searches),
              ElementsAre(Collection(""), Collection("BotFiles"), Collection("Products"), Collection("Text")));
  const auto expected = up_.Embeddings().DerivedVector(toolQuery);
  for (const auto& s : searches) {
    EXPECT_EQ(s.vector, expected) << s.collection;
    // The number of hits requested differs by collection: 100 for products, 10 for files and 5 for
    // website pages and texts.
    const int limit = s.collection == Collection("Products") ? 100 : s.collection == Collection("BotFiles") ? 10 : 5;
    EXPECT_EQ(s.body.value("limit", 0), limit) << s.collection;
    // The default of 0.0 makes a request without a threshold fail the comparison instead of
    // passing unnoticed.
    EXPECT_EQ(s.body.value("score_threshold", 0.0), 0.1) << s.collection;
  }

  ExpectStoredTurn(mdb_.Pool(), chat, kKnowledgeQuestion, Joined(kKnowledgeAnswer));
  EXPECT_TRUE(svc.Alive());
}

// Here the model chooses the tools. It gets their declarations in a first request, answers with
// two calls, and the service runs just those and sends the outcome back in a second, streamed
// request. The test compares the two requests closely, since the second must continue the first.
TEST_F(KnowledgeTurnTest, AutomaticModeRunsTheCalledToolsAndStreamsTheFinalAnswer) {
  itest::ServiceProcess svc(mdb_, up_, {{"ENABLE_AUTO_FUNCTION_CALLING", "true"}});
  ASSERT_TRUE(svc.Start());
  // One chunk with a signed thought, a signed call and a call without a signature. The mixture
  // shows later that signatures are returned where they were present and are not added where there
  // was none.
  GeminiChunk calls;
  calls.Thought("The visitor asks about check-in and a room price.", "sig-thought")
      .Call("qdrant_text", {{"query", "check-in times"}}, "sig-call")
      .Call("qdrant_products", {{"query", "Garden Suite price"}})
      .Finish("STOP");
  // Kept aside so the second request can be compared with what the model really sent.
  const std::vector<nlohmann::json> model_parts = calls.Parts();
  up_.EditBrain([calls](itest::Brain& b) {
    // A request that carries tool declarations gets the scripted calls. Returning nullopt leaves
    // any other request to the replies the brain gives by itself.
    b.unary_reply = [calls](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      if (r.body.contains("tools")) return GeminiReply::Of({calls});
      return std::nullopt;
    };
    b.stream_reply = [](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      bool text = false, products = false;
      // In this mode the results come back as function responses, not as text entries, so they are
      // read with FunctionResponses instead of ManualToolResult.
      for (const auto& [name, result] : itest::FunctionResponses(r)) {
        // The assignment binds last, so the whole condition on the right is added to the flag. A
        // later response of another tool evaluates to false and leaves a flag that is already set
        // as it is.
        text |= name == "qdrant_text" && result.find("Check-in is from 14:00") != std::string::npos;
        products |= name == "qdrant_products" && result.find("Price: R 1450.00") != std::string::npos;
      }
      return text && products ? GeminiReply::Texts(kKnowledgeAnswer) : GeminiReply::Texts({"I have no idea."});
    };
  });

  const std::string chat = itest::NewChatID("kb-auto");
  auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot_, chat, kKnowledgeQuestion), kClientLimit);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_LE(turn.took, kTurnBound);

  const auto seq = itest::Sequence(turn);
  // Two announcements, two results, one thinking event and two answer pieces make seven.
  ASSERT_EQ(seq.size(), 7u) << turn.Describe();
  // The announcements follow the order of the model's calls, text before products, which is the
  // reverse of the order in which the tools are declared.
  EXPECT_THAT(std::vector<std::string>(seq.begin(), seq.begin() + 2),
              ElementsAre("engagement/qdrant_text", "engagement/qdrant_products"));
  EXPECT_THAT(std::vector<std::string>(seq.begin() + 2, seq.begin() + 4),
              UnorderedElementsAre("tool_result/qdrant_text", "tool_result/qdrant_products"));
  EXPECT_THAT(std::vector<std::string>(seq.begin() + 4, seq.end()),
              ElementsAre("engagement/thinking", "ai_response", "ai_response"));
  EXPECT_THAT(itest::Answers(turn), ElementsAre(kKnowledgeAnswer[0], Joined(kKnowledgeAnswer)));

  // Two model requests only: the one with the declarations, the final stream.
  const auto reqs = up_.Gemini().Requests();
  // Exactly two also shows that no separate selection request was made: the declarations do that
  // job in this mode.
  ASSERT_EQ(reqs.size(), 2u);
  const auto& first = reqs[0].body;
  EXPECT_EQ(reqs[0].method, "generateContent");
  std::vector<std::string> declared;
  for (const auto& d : first["tools"][0]["functionDeclarations"]) {
    declared.push_back(d.value("name", ""));
    EXPECT_EQ(d["parameters"]["required"], nlohmann::json::array({"query"}));
  }
  // All four knowledge tools are offered even though the model calls two of them, in the same
  // order the manual mode uses for its announcements.
  EXPECT_THAT(declared, ElementsAre("qdrant_products", "qdrant_website", "qdrant_text", "qdrant_files"));
  EXPECT_EQ(first["toolConfig"]["functionCallingConfig"]["mode"], "AUTO");
  EXPECT_EQ(first["generationConfig"]["thinkingConfig"]["thinkingLevel"], "MEDIUM");
  EXPECT_EQ(first["generationConfig"]["thinkingConfig"]["includeThoughts"], true);
  // The system entry and the question; the chat has no history yet.
  ASSERT_EQ(first["contents"].size(), 2u);

  const auto& final_req = reqs[1];
  EXPECT_EQ(final_req.method, "streamGenerateContent");
  const auto& fb = final_req.body;
  EXPECT_FALSE(fb.contains("tools"));
  EXPECT_FALSE(fb.contains("toolConfig"));
  EXPECT_EQ(fb["generationConfig"], first["generationConfig"]) << "the final request keeps the first one's settings";
  // The two entries of the first request, then the model's message with its calls, then one user
  // entry that holds both results.
  ASSERT_EQ(fb["contents"].size(), 4u) << fb.dump(2);
  EXPECT_EQ(fb["contents"][0], first["contents"][0]);
  EXPECT_EQ(fb["contents"][1], first["contents"][1]);
  // The model's message goes back as it came, signatures included.
  EXPECT_EQ(fb["contents"][2]["role"], "model");
  EXPECT_EQ(fb["contents"][2]["parts"], nlohmann::json(model_parts)) << fb["contents"][2].dump(2);
  EXPECT_EQ(fb["contents"][3]["role"], "user");
  // The responses must stand in the order of the calls, whichever tool finished first, while the
  // result events above may arrive in either order.
  EXPECT_THAT(itest::FunctionResponses(final_req),
              ElementsAre(std::pair<std::string, std::string>{"qdrant_text", kTextResult},
                          std::pair<std::string, std::string>{"qdrant_products", kProductsResult}));

  // Each tool searched with the query the model gave it.
  const auto searches = itest::Searches(up_.Qdrant());
  // The website and file tools were offered but not called, so their collections must not be
  // searched.
  ASSERT_EQ(searches.size(), 2u);
  for (const auto& s : searches) {
    // The two searches may be recorded in either order, so the collection name decides which of
    // the model's queries is expected.
    if (s.collection == Collection("Text")) {
      EXPECT_EQ(s.vector, up_.Embeddings().DerivedVector("check-in times"));
    } else {
      EXPECT_EQ(s.collection, Collection("Products"));
      EXPECT_EQ(s.vector, up_.Embeddings().DerivedVector("Garden Suite price"));
    }
  }

  // The stored turn: tokens over what the driver received (system + question).
  ExpectStoredTurn(mdb_.Pool(), chat, kKnowledgeQuestion, Joined(kKnowledgeAnswer));
  const auto rows = itest::ChatLog(mdb_.Pool(), chat);
  // Needed although ExpectStoredTurn has checked the rows already, because a fatal failure in
  // there does not end this test.
  ASSERT_EQ(rows.size(), 2u);
  const std::string system = itest::ContentText(first["contents"][0]);
  // The estimate covers the system text and the question added together. The model's calls and the
  // tool results that went into the second request are not counted.
  EXPECT_EQ(rows[1].promptTokens, itest::TokenEstimate(system.size() + kKnowledgeQuestion.size()));
  EXPECT_TRUE(svc.Alive());
}

// Two turns in one chat. The first leaves an answer with reasoning in the log; the second shows
// what becomes of it: the tools and the model must get the earlier dialogue, but without that
// reasoning.
TEST_F(KnowledgeTurnTest, NextTurnGivesToolsAndModelTheHistoryWithoutTheRecordedReasoning) {
  itest::ServiceProcess svc(mdb_, up_);
  ASSERT_TRUE(svc.Start());
  const std::string q1 = "When is check-in?";
  const std::string a1 = "Check-in is from 14:00.";
  const std::string q2 = "And is breakfast included?";
  const std::string a2 = "Breakfast is served from 07:30.";
  up_.EditBrain([&](itest::Brain& b) {
    b.stream_reply = [&](const fakes::GeminiRequest&) -> std::optional<GeminiReply> {
      // The thought comes in a chunk of its own ahead of the text, so the service has to tell the
      // two apart while streaming.
      return GeminiReply::Of({GeminiChunk().Thought("The FAQ has it."), GeminiChunk().Text(a1).Finish("STOP")});
    };
  });
  const std::string chat = itest::NewChatID("kb-history");
  auto t1 = itest::PostTurn(svc.Port(), itest::TurnBody(bot_, chat, q1), kClientLimit);
  ASSERT_EQ(t1.status, 200) << t1.Describe();
  // The visitor receives the bare answer; the reasoning appears only in the stored row checked
  // below.
  EXPECT_EQ(t1.LastAnswer(), a1);
  // The stored form is the answer, a blank line and the reasoning in a tagged block. This is the
  // text that has to be cut back to the plain answer when the next turn loads the chat.
  const std::string recorded = a1 + "\n\n<thinking>\nThe FAQ has it.\n\n</thinking>";
  ASSERT_EQ(itest::ChatLog(mdb_.Pool(), chat).size(), 2u);
  EXPECT_EQ(itest::ChatLog(mdb_.Pool(), chat)[1].message, recorded);

  // Drops what the first turn recorded, so the counts below, four searches and one streamed
  // request, refer to the second turn alone. It has to come after the first turn has ended and
  // before the next one is posted.
  up_.Gemini().ClearRequests();
  up_.Qdrant().Server().ClearRequests();
  // Taking the script away lets the brain answer with its plain text, this time without any
  // thought.
  up_.EditBrain([&](itest::Brain& b) { b.stream_reply = nullptr; b.answer = {a2}; });
  // The history in the request body is what the widget would hold, so it contains the clean
  // answer, while the stored row still carries the reasoning block.
  auto t2 = itest::PostTurn(svc.Port(), itest::TurnBody(bot_, chat, q2, {{"user", q1}, {"assistant", a1}}),
                            kClientLimit);
  ASSERT_EQ(t2.status, 200) << t2.Describe();
  EXPECT_LE(t2.took, kTurnBound);
  EXPECT_EQ(t2.LastAnswer(), a2);

  // The tools searched with the embedding of the whole recent dialogue.
  const std::string toolQuery = "User: " + q1 + "\nAssistant: " + a1 + "\nUser: " + q2;
  const auto searches = itest::Searches(up_.Qdrant());
  ASSERT_EQ(searches.size(), 4u);
  for (const auto& s : searches) EXPECT_EQ(s.vector, up_.Embeddings().DerivedVector(toolQuery)) << s.collection;
  // The model got the stored turns, reasoning removed, before the tool results.
  const auto answers = up_.StreamRequests();
  ASSERT_EQ(answers.size(), 1u);
  const auto& contents = answers[0].body["contents"];
  // The system entry, two history entries, four tool results and the new question make eight,
  // which puts the results at indexes 3 to 6.
  ASSERT_EQ(contents.size(), 8u) << answers[0].body.dump(2);
  EXPECT_EQ(contents[1]["role"], "user");
  EXPECT_EQ(itest::ContentText(contents[1]), q1);
  EXPECT_EQ(contents[2]["role"], "model");
  EXPECT_EQ(itest::ContentText(contents[2]), a1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // content of the result is covered by the manual test.
  EXPECT_EQ(itest::ContentText(contents[3]).rfind("Tool result for qdrant_products:\n", 0), 0u);
  EXPECT_EQ(itest::ContentText(contents[7]), q2);
  // The whole request is searched, so the reasoning may not turn up in the system text or in a
  // tool result either.
  EXPECT_THAT(answers[0].body.dump(), Not(HasSubstr("The FAQ has it.")));

  const auto rows = itest::ChatLog(mdb_.Pool(), chat);
  ASSERT_EQ(itest::Roles(rows), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  EXPECT_EQ(rows[2].message, q2);
  EXPECT_EQ(rows[3].message, a2);
}

// Visitors at the same moment: each stream carries its own tool events whole
// and the answer to its own question; each chat keeps its own rows.
TEST_F(KnowledgeTurnTest, ConcurrentTurnsKeepTheirEventsAndRowsApart) {
  itest::ServiceProcess svc(mdb_, up_);
  ASSERT_TRUE(svc.Start());
  // The answer repeats the visitor's question (the request's last text).
  up_.EditBrain([](itest::Brain& b) {
    // The reply is built from the request itself, so a mix-up between visitors would put the wrong
    // question into an answer. The suffix is added only when the text tool's result is present in
    // that same request.
    b.stream_reply = [](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      const auto texts = r.Texts();
      const bool tools = itest::ManualToolResult(r, "qdrant_text").has_value();
      return GeminiReply::Texts({"You asked: ", texts.back() + (tools ? " (with tools)" : "")});
    };
  });
  constexpr int kVisitors = 4;
  std::vector<std::string> chats, questions;
  // Sized before the threads start, so each thread writes to its own element and the vector is not
  // reallocated. The chats and questions are also complete by then and are only read afterwards.
  std::vector<itest::TurnResult> turns(kVisitors);
  for (int i = 0; i < kVisitors; ++i) {
    chats.push_back(itest::NewChatID("kb-concurrent"));
    // The quotation marks need escaping in JSON, and the emoji is four bytes long in UTF-8, so a
    // careless cut or a missing escape would break an event. The question mark is no hex digit and
    // therefore ends the last escape.
    questions.push_back("Question number " + std::to_string(i) + " about the \"Garden Suite\" \xF0\x9F\x8C\xBF?");
  }
  {
    // The threads join when the vector goes out of scope at the end of this block, so every turn
    // is complete before the loop below reads it.
    std::vector<std::jthread> visitors;
    for (int i = 0; i < kVisitors; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run;
      // the rest is shared by reference and outlives the block.
      visitors.emplace_back([&, i] {
        turns[i] = itest::PostTurn(svc.Port(), itest::TurnBody(bot_, chats[i], questions[i]), kClientLimit);
      });
    }
  }
  for (int i = 0; i < kVisitors; ++i) {
    // Adds the chat id to each failure message of this round, which tells the visitors apart.
    SCOPED_TRACE(chats[i]);
    const auto& t = turns[i];
    ASSERT_EQ(t.status, 200) << t.Describe();
    EXPECT_LE(t.took, kTurnBound);
    for (const auto& e : t.events) EXPECT_TRUE(e.IsJSON()) << "not a whole JSON event: " << e.data;
    // Each stream must show the same 12 events as a turn on its own; more or fewer would mean that
    // events went to another visitor or got lost.
    EXPECT_EQ(itest::Sequence(t).size(), 12u) << t.Describe();
    const std::string answer = "You asked: " + questions[i] + " (with tools)";
    EXPECT_EQ(t.LastAnswer(), answer);
    ExpectStoredTurn(mdb_.Pool(), chats[i], questions[i], answer);
  }
  // One answer request per visitor: none was shared, repeated or left out.
  EXPECT_EQ(up_.StreamRequests().size(), static_cast<size_t>(kVisitors));
}

// ---------------------------------------------------------------------------
// The contact e-mail: the visitor leaves name, address and message.

TEST(ContactTurnTest, VisitorsMessageReachesTheTeamAsHTMLMailAndCountsAFormSubmit) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  itest::Upstreams up;
  ASSERT_TRUE(up.SMTP() && up.SMTP()->Ok()) << (up.SMTP() ? up.SMTP()->StartError() : "no SMTP server");
  itest::ServiceProcess svc(mdb, up);
  ASSERT_TRUE(svc.Start());
  auto& pool = mdb.Pool();
  // FormEmail wins over Email as the recipient.
  const auto bot = itest::SeedBot(pool, {.email = "team@lodge.example", .formEmail = "bookings@lodge.example"});
  const std::string chat = itest::NewChatID("contact");
  std::vector<std::pair<std::string, std::string>> history;
  auto post = [&](const std::string& text) {
    auto t = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, text, history), kClientLimit);
    history.push_back({"user", text});
    history.push_back({"assistant", t.LastAnswer()});
    return t;
  };

  // 1. No intent yet: no tool, the direct answer asks for the details.
  const std::string ask = "I would like to leave a message for the team.";
  const std::string reply1 = "Of course. Please tell me your name, e-mail address and message.";
  up.EditBrain([&](itest::Brain& b) { b.answer = {reply1}; });
  auto t1 = post(ask);
  ASSERT_EQ(t1.status, 200) << t1.Describe();
  EXPECT_EQ(t1.LastAnswer(), reply1);
  EXPECT_FALSE(t1.HasEvent("engagement", "send_email"));
  EXPECT_TRUE(up.SMTP()->Messages().empty());
  EXPECT_EQ(itest::FormSubmits(pool, chat), -1);

  // 2. The details: the contact check says yes, the selection picks the tool.
  const std::string details =
      "My name is Ann Visitor, my e-mail is ann@visitor.example. Message: <b>urgent</b> please call me back "
      "about a group booking.";
  const std::string extracted_message = "<b>urgent</b> please call me back about a group booking.";
  up.Gemini().ClearRequests();
  up.EditBrain([&](itest::Brain& b) {
    b.intent = "true";
    b.selection = R"(["send_email"])";
    b.completeness = "true";
    b.extraction = nlohmann::json{{"name", "Ann Visitor"}, {"contact", "ann@visitor.example"},
                                  {"message", extracted_message}}
                       .dump();
    b.stream_reply = [](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      auto res = itest::ManualToolResult(r, "send_email");
      if (!res) return GeminiReply::Texts({"Something went wrong."});
      return GeminiReply::Texts({"Done: ", *res});
    };
  });
  auto t2 = post(details);
  ASSERT_EQ(t2.status, 200) << t2.Describe();
  EXPECT_LE(t2.took, kTurnBound);
  EXPECT_THAT(itest::Sequence(t2), ElementsAre("engagement/send_email", "tool_result/send_email",
                                               "engagement/thinking", "tool_result/thinking", "ai_response",
                                               "ai_response"));
  EXPECT_EQ(itest::EventMessage(t2, "engagement", "send_email"), "Let me send your message to our team...");
  const std::string sent = "Your message has been received! Our team will contact you soon.";
  EXPECT_EQ(t2.LastAnswer(), "Done: " + sent);

  // The contact check saw the widget's messages, capitalised roles.
  const auto intent = itest::UnaryRequestsWith(up, "determines if a user wants to send a contact form");
  ASSERT_EQ(intent.size(), 1u);
  EXPECT_TRUE(itest::JoinedTexts(intent[0]).ends_with(
      "Conversation:\nUser: " + ask + "\nAssistant: " + reply1 + "\nUser: " + details + "\n"))
      << itest::JoinedTexts(intent[0]);
  // The completeness check saw the stored turns; the extraction the contents.
  const auto complete = itest::UnaryRequestsWith(up, "provided all required information");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_THAT(itest::JoinedTexts(complete[0]),
              HasSubstr("user: " + ask + "\nassistant: " + reply1 + "\nuser: " + details + "\n"));
  const auto extraction = itest::UnaryRequestsWith(up, "Phone numbers are not accepted.");
  ASSERT_EQ(extraction.size(), 1u);
  EXPECT_TRUE(itest::JoinedTexts(extraction[0]).ends_with(ask + "\n" + reply1 + "\n" + details + "\n\n"))
      << itest::JoinedTexts(extraction[0]);
  EXPECT_EQ(extraction[0].body["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(extraction[0].body["generationConfig"]["maxOutputTokens"], 64);
  // The model heard the tool's outcome.
  const auto answers = up.StreamRequests();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(itest::ManualToolResult(answers[0], "send_email"), sent);

  // The mail, through STARTTLS and AUTH, to the form address.
  ASSERT_TRUE(itest::WaitFor([&] { return up.SMTP()->Messages().size() == 1; }, 5s));
  const auto mail = up.SMTP()->Messages()[0];
  EXPECT_TRUE(mail.tls);
  EXPECT_TRUE(mail.authenticated);
  EXPECT_EQ(mail.mail_from, "bot@lodge.example");
  EXPECT_EQ(mail.rcpt_tos, (std::vector<std::string>{"bookings@lodge.example"}));
  EXPECT_EQ(mail.Header("To"), "bookings@lodge.example");
  EXPECT_EQ(mail.Header("From"), "bot@lodge.example");
  EXPECT_EQ(mail.Header("Subject"), "New Contact Form Submission from Ann Visitor [Chat ID: " + chat + "]");
  EXPECT_THAT(mail.Header("Content-Type"), HasSubstr("text/html"));
  const std::string html = mail.Body();
  for (const std::string& part :
       {std::string("<h2>New Contact Form Submission</h2>"), std::string("<p><strong>Name:</strong> Ann Visitor</p>"),
        std::string("<p><strong>Contact:</strong> ann@visitor.example</p>"),
        std::string("<p><strong>Message:</strong><br>&lt;b&gt;urgent&lt;/b&gt; please call me back about a group "
                    "booking.</p>"),
        std::string("<p><strong>Agent:</strong> Faults Lodge (Sam)</p>"), std::string("<h3>Chat History</h3>"),
        std::string("<strong>User</strong>"), std::string("<strong>Assistant</strong>"), ask, reply1,
        std::string("please call me back"), "<p><strong>Chat ID:</strong> " + chat + "</p>"}) {
    EXPECT_THAT(html, HasSubstr(part));
  }
  // The visitor's markup is text in the team's mailbox, in both places.
  EXPECT_THAT(html, Not(HasSubstr("<b>urgent")));
  EXPECT_EQ(itest::FormSubmits(pool, chat), 1);

  // 3. A second message in the same chat: a second mail, the counter at 2.
  auto t3 = post("Name: Ann Visitor\nEmail: ann@visitor.example\nMessage: We are twelve people.");
  ASSERT_EQ(t3.status, 200) << t3.Describe();
  EXPECT_EQ(t3.LastAnswer(), "Done: " + sent);
  ASSERT_TRUE(itest::WaitFor([&] { return up.SMTP()->Messages().size() == 2; }, 5s));
  EXPECT_EQ(itest::FormSubmits(pool, chat), 2);

  const auto rows = itest::ChatLog(pool, chat);
  ASSERT_EQ(itest::Roles(rows), (std::vector<std::string>{"user", "assistant", "user", "assistant", "user",
                                                           "assistant"}));
  EXPECT_EQ(rows[2].message, details);
  EXPECT_EQ(rows[3].message, "Done: " + sent);
  svc.ExpectNoSecrets();
}

// In the automatic mode the model's own arguments for send_email are not
// used: the tool gets the chat's dialogue and id.
TEST(ContactTurnTest, AutomaticSendEmailCallMailsTheDialogueNotTheModelsArguments) {
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  itest::Upstreams up;
  ASSERT_TRUE(up.SMTP() && up.SMTP()->Ok()) << (up.SMTP() ? up.SMTP()->StartError() : "no SMTP server");
  itest::ServiceProcess svc(mdb, up, {{"ENABLE_AUTO_FUNCTION_CALLING", "true"}});
  ASSERT_TRUE(svc.Start());
  auto& pool = mdb.Pool();
  const auto bot = itest::SeedBot(pool, {.email = "team@lodge.example"});
  const std::string chat = itest::NewChatID("contact-auto");
  const std::string text = "Name: Ben Guest\nEmail: ben@guest.example\nMessage: Is the pool heated?";
  const std::string model_query = "MODEL-ARGS Ben wants to know about the pool";
  up.EditBrain([&](itest::Brain& b) {
    b.intent = "true";
    b.extraction = R"({"name": "Ben Guest", "contact": "ben@guest.example", "message": "Is the pool heated?"})";
    b.unary_reply = [&](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      if (!r.body.contains("tools")) return std::nullopt;
      return GeminiReply::Of({GeminiChunk().Call("send_email", {{"query", model_query}}).Finish("STOP")});
    };
    b.stream_reply = [](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      for (const auto& [name, result] : itest::FunctionResponses(r)) {
        if (name == "send_email") return GeminiReply::Texts({"Mail tool says: ", result});
      }
      return GeminiReply::Texts({"No tool result."});
    };
  });

  auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, text), kClientLimit);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_LE(turn.took, kTurnBound);
  EXPECT_THAT(itest::Sequence(turn), ElementsAre("engagement/send_email", "tool_result/send_email",
                                                 "engagement/thinking", "ai_response", "ai_response"));
  const std::string sent = "Your message has been received! Our team will contact you soon.";
  EXPECT_EQ(turn.LastAnswer(), "Mail tool says: " + sent);

  // send_email was declared because the contact check said yes.
  const auto reqs = up.Gemini().Requests();
  std::vector<std::string> declared;
  for (const auto& r : reqs) {
    if (!r.body.contains("tools")) continue;
    for (const auto& d : r.body["tools"][0]["functionDeclarations"]) declared.push_back(d.value("name", ""));
  }
  EXPECT_THAT(declared, ElementsAre("send_email"));
  const auto extraction = itest::UnaryRequestsWith(up, "Phone numbers are not accepted.");
  ASSERT_EQ(extraction.size(), 1u);
  EXPECT_TRUE(itest::JoinedTexts(extraction[0]).ends_with("Chat:\n" + text + "\n\n"))
      << itest::JoinedTexts(extraction[0]);
  EXPECT_THAT(itest::JoinedTexts(extraction[0]), Not(HasSubstr("MODEL-ARGS")));

  ASSERT_TRUE(itest::WaitFor([&] { return up.SMTP()->Messages().size() == 1; }, 5s));
  const auto mail = up.SMTP()->Messages()[0];
  EXPECT_EQ(mail.rcpt_tos, (std::vector<std::string>{"team@lodge.example"}));
  EXPECT_EQ(mail.Header("Subject"), "New Contact Form Submission from Ben Guest [Chat ID: " + chat + "]");
  EXPECT_THAT(mail.Body(), HasSubstr("Is the pool heated?"));
  EXPECT_EQ(itest::FormSubmits(pool, chat), 1);
  ExpectStoredTurn(pool, chat, text, "Mail tool says: " + sent);
}

// ---------------------------------------------------------------------------
// The availability check for a bot with a Nightsbridge id. One service for
// all rows; each row scripts the model's date reply and the proxy's reply.

struct AvailabilityCase {
  // Serves as the row's label in failure output, as the last part of the test's name and as part
  // of the chat id. GoogleTest requires such names to be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::string question;
  // Handed out as it stands, so a row can wrap it in a code fence or leave the dates empty to
  // exercise the fallbacks.
  std::string dates_reply;              // the model's date extraction answer
  std::optional<fakes::BookingReply> proxy;  // nullopt: the stand-in's own answer
  std::string start, end;               // what the proxy must receive
  // The number the proxy must receive, which can differ from the model's: in the row
  // "pattern_dates" the model says 2 and the proxy must get 1.
  int people;
  // The tool result the model must receive; "" = the stand-in's availability data.
  std::string tool_result;
};

// Lets GoogleTest print a row by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& o, const AvailabilityCase& c) { return o << c.name; }

class AvailabilityTurnTest : public ::testing::TestWithParam<AvailabilityCase> {
 protected:
  static void SetUpTestSuite() {
    // Without a database nothing is created and the pointers stay null. SetUp makes the same
    // requirement for each row before it uses them.
    if (!itest::SharedMariaDB().Ok()) return;
    up_ = new itest::Upstreams(itest::TestSecrets(), /*with_smtp=*/false);
    svc_ = new itest::ServiceProcess(itest::SharedMariaDB(), *up_);
    const auto started = svc_->Start();
    // The outcome is only recorded here and asserted in SetUp, so each row reports the reason when
    // the service did not start.
    start_error_ = started ? "" : started.message();
    started_ = started;
    // The id is stored as text, while the proxy must receive it as the JSON number 4242.
    bot_ = itest::SeedBot(itest::SharedMariaDB().Pool(), {.bbid = "4242"});
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete up_;
    svc_ = nullptr;
    up_ = nullptr;
  }
  void SetUp() override {
    ITEST_REQUIRE_DB(itest::SharedMariaDB());
    ASSERT_TRUE(started_) << start_error_;
    // The rows share one service, so the recorded model requests and the previous row's script are
    // cleared. The booking requests are not, which is why the test counts them from a starting
    // value.
    up_->Gemini().ClearRequests();
    up_->SetBrain({});
  }

  static inline itest::Upstreams* up_ = nullptr;
  static inline itest::ServiceProcess* svc_ = nullptr;
  static inline bool started_ = false;
  static inline std::string start_error_;
  static inline std::int64_t bot_ = 0;
};

TEST_P(AvailabilityTurnTest, ProxyGetsTheDatesAndTheAnswerCarriesItsReply) {
  const AvailabilityCase& c = GetParam();
  up_->EditBrain([&](itest::Brain& b) {
    // The selection reply names the tool, which makes the service run it; the dates reply then
    // goes through the service's own parsing, which is what the rows vary.
    b.selection = R"(["check_availability"])";
    b.dates = c.dates_reply;
    b.stream_reply = [](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      auto res = itest::ManualToolResult(r, "check_availability");
      if (!res) return GeminiReply::Texts({"No availability data."});
      return GeminiReply::Texts({"Here is what I found: ", *res});
    };
  });
  if (c.proxy) up_->Booking().Push(*c.proxy);
  const size_t before = up_->Booking().Requests().size();

  const std::string chat = itest::NewChatID("avail-" + c.name);
  auto turn = itest::PostTurn(svc_->Port(), itest::TurnBody(bot_, chat, c.question), kClientLimit);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_LE(turn.took, kTurnBound);
  EXPECT_THAT(itest::Sequence(turn), ElementsAre("engagement/check_availability", "tool_result/check_availability",
                                                 "engagement/thinking", "tool_result/thinking", "ai_response",
                                                 "ai_response"));
  EXPECT_EQ(itest::EventMessage(turn, "engagement", "check_availability"), "Let me check availability for you...");

  // The date request got the tool query; the proxy the dates and the key.
  const auto dates = itest::UnaryRequestsWith(*up_, "CURRENT DATE AND TIME:");
  ASSERT_EQ(dates.size(), 1u);
  // The manual mode passes the dialogue as the tool query, so the question carries the "User: "
  // prefix here; the automatic test below expects the model's query without it.
  EXPECT_THAT(itest::JoinedTexts(dates[0]), HasSubstr("Message: \"User: " + c.question + "\""));
  EXPECT_EQ(dates[0].body["generationConfig"]["responseSchema"]["required"],
            nlohmann::json::array({"start", "end", "people"}));
  const auto calls = up_->Booking().Requests();
  // Counts relative to the earlier rows: if one call was recorded before, there must be two now,
  // and the last one belongs to this row.
  ASSERT_EQ(calls.size(), before + 1);
  const auto& call = calls.back();
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.path, "/nb-availability.php");
  EXPECT_EQ(call.content_type, "application/json");
  // The raw text is compared, not the parsed object, so the order of the fields and the form of
  // the values are fixed too: the id and the party size as numbers, the dates as strings.
  EXPECT_EQ(call.raw_body, "{\"bbid\":4242,\"startdate\":\"" + c.start +
                               "\",\"enddate\":\"" + c.end + "\",\"key\":\"" + up_->Keys().proxy_key +
                               "\",\"people\":" + std::to_string(c.people) + "}");

  // The model received the proxy's reply as the tool's result and the
  // booking instructions with the bot's id; the answer relays it.
  const std::string expected_result =
      c.tool_result.empty() ? fakes::BookingProxyFake::AvailabilityData(call.body).dump() : c.tool_result;
  const auto answers = up_->StreamRequests();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(itest::ManualToolResult(answers[0], "check_availability"), expected_result);
  const std::string system = itest::ContentText(answers[0].body["contents"][0]);
  // The newline belongs to the check: it shows that the id ends after 4242.
  EXPECT_THAT(system, HasSubstr("BBID: 4242\n"));
  // The dates in this link are a fixed example in the instructions and do not follow the row's
  // dates; only the id comes from the bot.
  EXPECT_THAT(system, HasSubstr("[Book Now](/?book=1&checkin=2025-05-01&checkout=2025-05-02&bbid=4242)"));
  const std::string answer = "Here is what I found: " + expected_result;
  EXPECT_EQ(turn.LastAnswer(), answer);

  ExpectStoredTurn(itest::SharedMariaDB().Pool(), chat, c.question, answer);
  EXPECT_TRUE(svc_->Alive());
}

// The rows cover the path of the dates first (taken from the model, from a fenced reply, from the
// question's own text) and then the proxy's replies (an error, plain text). A party size of 0
// becomes 1, and when the dates come from the question the model's party size is dropped as well.
INSTANTIATE_TEST_SUITE_P(
    Turns, AvailabilityTurnTest,
    ::testing::Values(
        // The model's dates and party size go to the proxy unchanged.
        AvailabilityCase{"model_dates", "Do you have a room for three from the 10th to the 12th of May 2026?",
                         R"({"start":"2026-05-10","end":"2026-05-12","people":3})", std::nullopt, "2026-05-10",
                         "2026-05-12", 3, ""},
        // A fenced reply with no party size: one person.
        AvailabilityCase{"fenced_model_reply", "Anything free on 2026-06-01 until 2026-06-03?",
                         "```json\n{\"start\":\"2026-06-01\",\"end\":\"2026-06-03\",\"people\":0}\n```",
                         std::nullopt, "2026-06-01", "2026-06-03", 1, ""},
        // The model finds no dates: the question's own date range, one person.
        AvailabilityCase{"pattern_dates", "Is there availability from 2026-03-01 to 2026-03-04 for 2?",
                         R"({"start":"","end":"","people":2})", std::nullopt, "2026-03-01", "2026-03-04", 1, ""},
        // The proxy reports a failure: the model hears the reason.
        AvailabilityCase{"proxy_error", "Can I book 2026-07-01 to 2026-07-05?",
                         R"({"start":"2026-07-01","end":"2026-07-05","people":2})",
                         fakes::BookingReply{200, R"({"success":false,"error":{"message":"Establishment closed"}})"},
                         "2026-07-01", "2026-07-05", 2, "Nightsbridge API error: Establishment closed"},
        // A plain-text summary from the proxy is the result as it stands.
        AvailabilityCase{"proxy_plain_text", "Rooms for 2026-08-01 to 2026-08-02?",
                         R"({"start":"2026-08-01","end":"2026-08-02","people":1})",
                         fakes::BookingReply{200, "2 Garden Rooms free at R 1450 per night.", "text/plain"},
                         "2026-08-01", "2026-08-02", 1, "2 Garden Rooms free at R 1450 per night."}),
    [](const ::testing::TestParamInfo<AvailabilityCase>& i) { return i.param.name; });

// In the automatic mode the availability tool reads the query the model
// wrote; here the model's date reply is empty, so the dates come from the
// patterns over that query.
TEST(AutomaticAvailabilityTurnTest, DatesComeFromTheModelsQuery) {
  // Uses a service of its own, because the automatic mode is set through the environment when the
  // service starts and the shared one of the rows above runs without it.
  itest::MariaDB& mdb = itest::SharedMariaDB();
  ITEST_REQUIRE_DB(mdb);
  itest::Upstreams up(itest::TestSecrets(), /*with_smtp=*/false);
  itest::ServiceProcess svc(mdb, up, {{"ENABLE_AUTO_FUNCTION_CALLING", "true"}});
  ASSERT_TRUE(svc.Start());
  // The leading plus sign is deliberate: the proxy must still receive the plain number 4242.
  const auto bot = itest::SeedBot(mdb.Pool(), {.bbid = "+4242"});
  // The visitor's question names no exact dates, so the dates the proxy gets can only have come
  // from this query.
  const std::string model_query = "rooms from 2026-10-01 to 2026-10-03";
  up.EditBrain([&](itest::Brain& b) {
    // The party size of 5 is given together with empty dates. As in the row "pattern_dates", the
    // fallback ignores it and the proxy is asked for one person.
    b.dates = R"({"start":"","end":"","people":5})";
    b.unary_reply = [&](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      if (!r.body.contains("tools")) return std::nullopt;
      return GeminiReply::Of({GeminiChunk().Call("check_availability", {{"query", model_query}}).Finish("STOP")});
    };
    b.stream_reply = [](const fakes::GeminiRequest& r) -> std::optional<GeminiReply> {
      for (const auto& [name, result] : itest::FunctionResponses(r)) {
        if (name == "check_availability") return GeminiReply::Texts({"Proxy: ", result});
      }
      return GeminiReply::Texts({"No tool result."});
    };
  });
  const std::string chat = itest::NewChatID("avail-auto");
  const std::string question = "Anything free in early October for the five of us?";
  auto turn = itest::PostTurn(svc.Port(), itest::TurnBody(bot, chat, question), kClientLimit);
  ASSERT_EQ(turn.status, 200) << turn.Describe();
  EXPECT_LE(turn.took, kTurnBound);
  EXPECT_THAT(itest::Sequence(turn), ElementsAre("engagement/check_availability", "tool_result/check_availability",
                                                 "engagement/thinking", "ai_response", "ai_response"));

  const auto dates = itest::UnaryRequestsWith(up, "CURRENT DATE AND TIME:");
  ASSERT_EQ(dates.size(), 1u);
  // The query is quoted without a role prefix, which shows that the date request was built from
  // the model's argument and not from the dialogue.
  EXPECT_THAT(itest::JoinedTexts(dates[0]), HasSubstr("Message: \"" + model_query + "\""));
  ASSERT_EQ(up.Booking().Requests().size(), 1u);
  const auto call = up.Booking().Requests()[0];
  EXPECT_EQ(call.body["bbid"], 4242);
  EXPECT_EQ(call.body["startdate"], "2026-10-01");
  EXPECT_EQ(call.body["enddate"], "2026-10-03");
  EXPECT_EQ(call.body["people"], 1);
  const std::string answer = "Proxy: " + fakes::BookingProxyFake::AvailabilityData(call.body).dump();
  EXPECT_EQ(turn.LastAnswer(), answer);
  ExpectStoredTurn(mdb.Pool(), chat, question, answer);
}

}  // namespace
