/*
 * Checks the progress callback base and the engine's exception kinds. A callback's processed and
 * total counts start at zero. set_nodes_processed stores both counts, calls on_progress and
 * returns true. is_cancelled is answered by the subclass even when called through a
 * ProgressCallback pointer. MessageToUserException keeps the user's text in its message field, not
 * in what(), and catch clauses can tell it apart from InterruptCancelException and a plain
 * std::exception.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ml_core/progress.h"

namespace kesto::ml_core {
namespace {

// Records the counts it sees at each notification.
class RecordingCallback : public ProgressCallback {
 public:
  // The flag is read on every call, so setting it after construction takes effect at once, as the
  // test checks.
  bool is_cancelled() override { return cancel; }
  // Reads processed and total when notified, so the recorded pairs show that both counts are
  // stored before on_progress runs.
  void on_progress() override { seen.emplace_back(processed, total); }

  bool cancel = false;
  std::vector<std::pair<int, int>> seen;
};

TEST(ProgressCallback, CountsStartAtZero) {
  // Built over garbage, both counts must still read 0. Default-initialised
  // (no parentheses): value-initialisation would zero the storage first and
  // hide counts that the constructor leaves unset.
  alignas(EmptyCallback) unsigned char storage[sizeof(EmptyCallback)];
  // Filling with 0xab makes any count the constructor leaves unset read as non-zero.
  std::memset(storage, 0xab, sizeof storage);
  auto* callback = new (storage) EmptyCallback;
  EXPECT_EQ(callback->processed, 0);
  EXPECT_EQ(callback->total, 0);
  // The object lives in a stack buffer through placement new, so it is destroyed explicitly and
  // never deleted.
  callback->~EmptyCallback();
}

TEST(ProgressCallback, SetNodesProcessedStoresThenNotifies) {
  auto empty = std::make_shared<EmptyCallback>();
  EXPECT_TRUE(empty->set_nodes_processed(3, 7));
  EXPECT_EQ(empty->processed, 3);
  EXPECT_EQ(empty->total, 7);
  EXPECT_FALSE(empty->is_cancelled());

  // The evaluator holds the host's callback through the base.
  auto recording = std::make_shared<RecordingCallback>();
  std::shared_ptr<ProgressCallback> host = recording;
  // Each call appends exactly one pair, which gives the two expected entries below.
  EXPECT_TRUE(host->set_nodes_processed(1, 4));
  EXPECT_TRUE(host->set_nodes_processed(2, 4));
  EXPECT_FALSE(host->is_cancelled());
  recording->cancel = true;
  EXPECT_TRUE(host->is_cancelled());
  const std::vector<std::pair<int, int>> expected{{1, 4}, {2, 4}};
  EXPECT_EQ(recording->seen, expected);
}

TEST(EngineExceptions, UserTextIsInMessageNotWhat) {
  static const char kText[] = "The model file is missing.";
  try {
    throw MessageToUserException(kText);
  } catch (const std::exception& e) {
    // what() must not return the user's text; that text is read only through message.
    EXPECT_STRNE(e.what(), kText);
    const auto* user = dynamic_cast<const MessageToUserException*>(&e);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->message, kText);
    // A copy must keep the text, because exceptions may be copied while they are thrown and
    // caught.
    const MessageToUserException copy = *user;
    EXPECT_EQ(copy.message, kText);
  }
}

TEST(EngineExceptions, KindsAreToldApart) {
  const auto kindOf = [](auto thrower) -> std::string {
    try {
      thrower();
    } catch (const MessageToUserException&) {
      return "user";
    } catch (const InterruptCancelException&) {
      return "cancel";
    } catch (const std::exception&) {
      return "other";
    }
    // Reached only when the thrower returns normally; none of the cases below does.
    return "none";
  };
  EXPECT_EQ(kindOf([] { throw MessageToUserException("x"); }), "user");
  EXPECT_EQ(kindOf([] { throw InterruptCancelException(); }), "cancel");
  EXPECT_EQ(kindOf([] { throw std::exception(); }), "other");
}

}  // namespace
}  // namespace kesto::ml_core
