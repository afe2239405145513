// The tool registry and the declarations offered to the model.
#include "tools/registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace tools {
namespace {

using nlohmann::json;

// Checks that a registry finds tools by exact name and turns a list of wanted names into function
// declarations for the model. RegistryTest cases start from a registry filled by
// RegisterDefaultTools, the plain TEST cases fill their own registry with NamedTool stubs, and the
// last one goes through the process-wide registry and its free functions. Declarations come back
// as a vector of geminiutil::Tool, which DeclaredNames flattens so that names and their order can
// be compared. The stub's texts are fixed at construction, so what a test reads back shows which
// registered object answered.
class NamedTool final : public Tool {
 public:
  NamedTool(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  std::string Description() const override { return description_; }
  std::string EngagementMessage(const std::string&) const override { return "one moment"; }
  std::string Name() const override { return name_; }
  ToolResult Run(const std::string&, const ToolContext&) const override { return {"ran " + name_, {}}; }

 private:
  std::string name_, description_;
};

// The result points to a const tool because Tool's methods here are const and the registry takes
// shared pointers. The default description serves tests that look only at the name.
ToolPtr Make(std::string name, std::string description = "does things") {
  return std::make_shared<const NamedTool>(std::move(name), std::move(description));
}

// Flattening hides how declarations are spread over tools, so a test that cares about the grouping
// has to check the vector's size as well.
std::vector<std::string> DeclaredNames(const std::vector<geminiutil::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    for (const auto& d : t.FunctionDeclarations) out.push_back(d.Name);
  }
  return out;
}

class RegistryTest : public testing::Test {
 protected:
  // Each test gets a new fixture object, so the registry is filled afresh and nothing registered
  // in one test reaches the next.
  void SetUp() override { RegisterDefaultTools(registry_); }
  ToolRegistry registry_;
};

TEST_F(RegistryTest, HoldsTheSixToolsWithTheirTexts) {
  // The descriptions go to the model word for word.
  struct Want {
    const char* name;
    const char* description;
    const char* engagement;
  };
  const Want want[] = {
      {"send_email",
       "Send the user's contact information (name, email address only) and message (including chat history) to "
       "the company team via email. Use this tool if the user provides their name, email address, and a message, "
       "or asks to contact, message, or send their details to the team.",
       "Let me send your message to our team..."},
      {"check_availability", "Check if there are available slots for a service or time.",
       "Let me check availability for you..."},
      {"qdrant_products", "Search for products in the catalog (e.g., TVs, laptops, etc.).",
       "Let me look up relevant products for you..."},
      {"qdrant_website", "Search for website data in the knowledge base (e.g., site content, info pages).",
       "Let me check my website knowledge base for you..."},
      {"qdrant_text",
       "Search for custom texts, FAQs, and corrections in the knowledge base. Always run for corrections.",
       "Let me check for relevant text in my knowledge base..."},
      {"qdrant_files",
       "Search for file-based knowledge (documents, summaries, pages) in the knowledge base. Each page result "
       "includes its previous and next page as context if available.",
       "Let me check for relevant documents and files in my knowledge base..."},
  };
  // The loop below proves that these tools exist, and only this count would reveal an additional
  // one.
  EXPECT_EQ(registry_.Size(), 6u);
  for (const auto& w : want) {
    ToolPtr t = registry_.Get(w.name);
    // The assertion stops the test before a null pointer is dereferenced below.
    ASSERT_NE(t, nullptr) << w.name;
    EXPECT_EQ(t->Name(), w.name);
    EXPECT_EQ(t->Description(), w.description) << w.name;
    // The argument is arbitrary because the expected engagement text does not depend on it.
    EXPECT_EQ(t->EngagementMessage("ignored input"), w.engagement) << w.name;
  }
}

TEST_F(RegistryTest, NamesAreCaseSensitive) {
  // Lookup neither folds case nor trims, so a capital letter or a trailing space gives null. The
  // last check shows that the exact spelling does resolve.
  EXPECT_EQ(registry_.Get("Send_email"), nullptr);
  EXPECT_EQ(registry_.Get("send_email "), nullptr);
  EXPECT_NE(registry_.Get("send_email"), nullptr);
}

struct DeclCase {
  const char* name;
  std::vector<std::string> ask;
  std::vector<std::string> declared;  // empty: no tool at all
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the struct's bytes.
void PrintTo(const DeclCase& c, std::ostream* os) { *os << c.name; }

class Declarations : public RegistryTest, public testing::WithParamInterface<DeclCase> {};

// The result follows the asked list, not registration order: asking for qdrant_text, nope,
// send_email yields qdrant_text, send_email. Repeats are kept as well.
TEST_P(Declarations, FollowTheAskedOrder) {
  auto tools = registry_.GeminiToolDeclarations(GetParam().ask);
  if (GetParam().declared.empty()) {
    EXPECT_TRUE(tools.empty());  // no tool without declarations
    return;
  }
  // However many names were asked for, their declarations share one tool, and the size must hold
  // before the names are worth comparing.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(DeclaredNames(tools), GetParam().declared);
}

const DeclCase kDeclCases[] = {
    {"EmptyList", {}, {}},
    {"OnlyUnknownNames", {"web_search", "Send_email"}, {}},
    {"UnknownSkippedOrderKept", {"qdrant_text", "nope", "send_email"}, {"qdrant_text", "send_email"}},
    {"RepeatedNameDeclaredTwice", {"qdrant_files", "qdrant_files"}, {"qdrant_files", "qdrant_files"}},
    {"AllSix",
     {"qdrant_products", "qdrant_website", "qdrant_text", "qdrant_files", "check_availability", "send_email"},
     {"qdrant_products", "qdrant_website", "qdrant_text", "qdrant_files", "check_availability", "send_email"}},
};

INSTANTIATE_TEST_SUITE_P(Names, Declarations, testing::ValuesIn(kDeclCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(RegistryTest, EveryToolHasTheOneQueryParameterOnTheWire) {
  auto tools = registry_.GeminiToolDeclarations({"send_email", "qdrant_products"});
  ASSERT_EQ(tools.size(), 1u);
  // Checking the serialized JSON pins the key names and the type spelling that the C++ structs
  // alone would not show.
  json wire = geminiutil::ToJSON(tools[0]);
  const json params = json::parse(R"({"type": "OBJECT",
      "properties": {"query": {"type": "STRING",
                               "description": "The user's query or context for the tool to process"}},
      "required": ["query"]})");
  // The count is asserted first because the following lines index elements 0 and 1.
  ASSERT_EQ(wire["functionDeclarations"].size(), 2u);
  EXPECT_EQ(wire["functionDeclarations"][0]["name"], "send_email");
  EXPECT_EQ(wire["functionDeclarations"][0]["description"], registry_.Get("send_email")->Description());
  EXPECT_EQ(wire["functionDeclarations"][0]["parameters"], params);
  EXPECT_EQ(wire["functionDeclarations"][1]["parameters"], params);
}

TEST(ToolRegistry, LaterRegistrationReplaces) {
  ToolRegistry r;
  r.Register(Make("qdrant_text", "first"));
  r.Register(Make("qdrant_text", "second"));
  // A null pointer adds no entry and leaves the earlier one alone, so the size stays 1 and the
  // second description survives.
  r.Register(nullptr);  // ignored
  EXPECT_EQ(r.Size(), 1u);
  EXPECT_EQ(r.Get("qdrant_text")->Description(), "second");
}

TEST(ToolRegistry, TestToolsDeclareLikeAnyOther) {
  ToolRegistry r;
  r.Register(Make("lookup", "Looks things up"));
  auto d = ToGeminiFunctionDeclaration(*r.Get("lookup"));
  EXPECT_EQ(d.Name, "lookup");
  EXPECT_EQ(d.Description, "Looks things up");
  // Parameters must be set before it is dereferenced on the next line.
  ASSERT_TRUE(d.Parameters);
  EXPECT_EQ(d.Parameters->Required, std::vector<std::string>{"query"});
}

TEST(DefaultRegistry, StartUpRegistrationFillsTheProcessWideRegistry) {
  RegisterDefaultTools();
  // This registry outlives the test, so the exact count holds only while no other test in the
  // process adds a differently named tool to it.
  EXPECT_EQ(DefaultRegistry().Size(), 6u);
  EXPECT_NE(GetTool("qdrant_website"), nullptr);
  EXPECT_EQ(GetTool("missing"), nullptr);
  EXPECT_EQ(DeclaredNames(GetGeminiToolDeclarations({"qdrant_website"})), std::vector<std::string>{"qdrant_website"});
}

}  // namespace
}  // namespace tools
