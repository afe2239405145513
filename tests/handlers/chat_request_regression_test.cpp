// Request bodies the fuzzer found: each once broke the chat endpoint's decoding.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "handlers/chat.hpp"

namespace {

std::string WithSourceInfo(int depth) {
  // sourceInfo is the object at level 2; the arrays inside it add the rest.
  const int arrays = depth - 2;
  return R"({"botId":"1","chatId":"c","messages":[{}],"sourceInfo":{"a":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}}";
}

// Runs fn on a thread with the stack of a connection thread (256 KiB).
void OnServiceStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  (*static_cast<const std::function<void()>*>(p))();
                  return nullptr;
                },
                const_cast<std::function<void()>*>(&fn)),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// A body just under the size limit, nested all the way down inside
// sourceInfo, used to overflow the stack while the document was copied.
TEST(DecodeMessageRequestNesting, DeepBodyIsAnErrorOnAConnectionStack) {
  const std::string body = WithSourceInfo(static_cast<int>(handlers::kMaxMessageBodyBytes / 2 - 64));
  ASSERT_LT(body.size(), handlers::kMaxMessageBodyBytes);
  bool decoded = true;
  std::string message;
  OnServiceStack([&] {
    auto got = handlers::DecodeMessageRequest(body);
    decoded = got.has_value();
    if (!got) message = got.error().message;
  });
  EXPECT_FALSE(decoded);
  EXPECT_EQ(message, "cannot decode request: nested deeper than 64 levels");
}

TEST(DecodeMessageRequestNesting, SixtyFourLevelsAreFine) {
  auto got = handlers::DecodeMessageRequest(WithSourceInfo(64));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->sourceInfo.has_value());
  EXPECT_FALSE(handlers::DecodeMessageRequest(WithSourceInfo(65)));
}

TEST(DecodeMessageRequestNesting, BracketsInsideTextsDoNotCount) {
  const std::string deepText = std::string(200, '[') + "\\\"" + std::string(200, '{');
  auto got = handlers::DecodeMessageRequest(
      R"({"botId":"1","chatId":"c","messages":[{"role":"user","content":")" + deepText + R"("}]})");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messages[0].content, std::string(200, '[') + "\"" + std::string(200, '{'));
}

}  // namespace
