/*
 * Exercises Context, a shared handle on a tree of cancellation state. with_cancel, with_deadline
 * and with_timeout derive children, and cancellation flows down the tree but never up. A child's
 * deadline is the earlier of its own and its parent's. done, check, deadline, remaining and
 * sleep_for read that state, and check reports the reason as a ContextError whose kind and text
 * stay those of the first cause. on_done callbacks run once: at once on the caller's thread if the
 * context is already done, otherwise from another thread when an unpolled deadline passes, and
 * never after their Subscription is dropped.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "support/heap.h"

namespace velkin::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// The machine is shared and slow under the sanitizers: waits for something
// that must happen are generous, bounds on early returns are loose.
constexpr auto kPatience = 5s;

// The error check() throws, or nothing.
std::optional<ContextError> error_of(const Context& ctx) {
  // Turns check's throw into a value so tests can compare kind and message; a context that is not
  // done yields nullopt.
  try {
    ctx.check();
  } catch (const ContextError& e) {
    return e;
  }
  return std::nullopt;
}

// Requires both that done reports true and that check throws with the given kind and exact
// message, so the two views cannot disagree.
void expect_error(const Context& ctx, ContextError::Kind kind, const std::string& text) {
  EXPECT_TRUE(ctx.done());
  auto e = error_of(ctx);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), kind);
  EXPECT_EQ(std::string(e->what()), text);
}

void expect_canceled(const Context& ctx) {
  expect_error(ctx, ContextError::Kind::Canceled, "context canceled");
}

void expect_deadline_exceeded(const Context& ctx) {
  expect_error(ctx, ContextError::Kind::DeadlineExceeded, "context deadline exceeded");
}

// Background has no deadline and no canceller, so its callback never runs, not even when the
// Subscription is destroyed.
TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_NO_THROW(bg.check());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.remaining().has_value());
  EXPECT_TRUE(bg.sleep_for(1ms));
  bool fired = false;
  {
    auto sub = bg.on_done([&] { fired = true; });
  }
  EXPECT_FALSE(fired);
}

TEST(Context, CancelReachesDescendantsButNotTheParent) {
  // Builds a tree in which parent has two children, child and sibling; child has grandchild, which
  // has a timed child, great. Cancelling child must reach only its own descendants.
  auto [parent, cancel_parent] = Context::background().with_cancel();
  auto [child, cancel_child] = parent.with_cancel();
  auto [sibling, cancel_sibling] = parent.with_cancel();
  auto [grandchild, cancel_grandchild] = child.with_cancel();
  auto [great, cancel_great] = grandchild.with_timeout(1h);

  cancel_child();
  expect_canceled(child);
  expect_canceled(grandchild);
  expect_canceled(great);
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  cancel_parent();
  expect_canceled(parent);
  expect_canceled(sibling);
  // A second cancel changes nothing.
  cancel_parent();
  expect_canceled(parent);
}

TEST(Context, CopiesShareStateAndDroppingTheCancellerDoesNotCancel) {
  Context copy = Context::background();
  {
    auto [ctx, cancel] = Context::background().with_cancel();
    // Copy assignment shares the state, so copy outlives ctx. Leaving the scope drops the
    // canceller without cancelling.
    copy = ctx;
  }
  EXPECT_FALSE(copy.done());

  auto [ctx, cancel] = Context::background().with_cancel();
  Context other = ctx;
  cancel();
  expect_canceled(other);
  // A default canceller does nothing.
  Context::Canceller none;
  EXPECT_NO_THROW(none());
}

TEST(Context, ChildOfADoneParentIsDoneAtOnce) {
  auto [parent, cancel] = Context::background().with_cancel();
  cancel();
  auto [child, cancel_child] = parent.with_cancel();
  expect_canceled(child);

  // A deadline already in the past makes the context done when it is created. A child then
  // inherits the deadline reason rather than Canceled.
  auto [expired, cancel_expired] = Context::background().with_deadline(Clock::now() - 1s);
  auto [late_child, cancel_late] = expired.with_cancel();
  expect_deadline_exceeded(late_child);
}

TEST(Context, ChildDeadlineIsTheEarlierOfItsOwnAndItsParents) {
  const auto now = Clock::now();
  auto [parent, cancel] = Context::background().with_deadline(now + 1h);
  EXPECT_EQ(parent.deadline(), now + 1h);

  auto [later, c1] = parent.with_deadline(now + 2h);
  // A deadline later than the parent's is clamped to the parent's, so now+2h becomes now+1h, while
  // now+30min is kept as it is.
  EXPECT_EQ(later.deadline(), now + 1h);
  auto [earlier, c2] = parent.with_deadline(now + 30min);
  EXPECT_EQ(earlier.deadline(), now + 30min);
  auto [plain, c3] = parent.with_cancel();
  EXPECT_EQ(plain.deadline(), now + 1h);
  auto [grandchild, c4] = earlier.with_timeout(2h);
  EXPECT_EQ(grandchild.deadline(), now + 30min);

  auto left = earlier.remaining();
  ASSERT_TRUE(left.has_value());
  // remaining is measured from a clock read taken after now, so it falls in the range (29min,
  // 30min].
  EXPECT_GT(*left, 29min);
  EXPECT_LE(*left, 30min);
  EXPECT_FALSE(earlier.done());
}

TEST(Context, PassedDeadlineMakesItDone) {
  auto [past, cancel_past] = Context::background().with_deadline(Clock::now() - 1ms);
  expect_deadline_exceeded(past);
  // remaining never goes negative: once the deadline has passed it is zero.
  EXPECT_EQ(past.remaining(), Clock::duration::zero());

  // Long enough that a loaded machine cannot pass it before the first check.
  auto [soon, cancel_soon] = Context::background().with_timeout(500ms);
  auto [child, cancel_child] = soon.with_cancel();
  EXPECT_FALSE(soon.done());
  // Sleeps until one millisecond past the deadline the context reports, so the deadline has passed
  // by the next done check.
  std::this_thread::sleep_until(*soon.deadline() + 1ms);
  expect_deadline_exceeded(soon);
  expect_deadline_exceeded(child);
  EXPECT_EQ(soon.remaining(), Clock::duration::zero());
  // Cancelling afterwards does not change the reason.
  cancel_soon();
  expect_deadline_exceeded(soon);
}

TEST(Context, CancelBeforeTheDeadlineKeepsCanceledAsTheReason) {
  // The cancel comes first and the deadline then passes during the sleep. The reason stays
  // Canceled, because the first cause wins.
  auto [ctx, cancel] = Context::background().with_deadline(Clock::now() + 30ms);
  cancel();
  std::this_thread::sleep_for(40ms);
  expect_canceled(ctx);
}

TEST(Context, SleepForRunsItsCourseWhenNotDone) {
  auto [ctx, cancel] = Context::background().with_timeout(1h);
  const auto start = Clock::now();
  EXPECT_TRUE(ctx.sleep_for(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(Context, SleepForEndsEarlyOnCancel) {
  auto [ctx, cancel] = Context::background().with_cancel();
  auto [child, cancel_child] = ctx.with_cancel();
  // The init-capture copies the canceller into the thread, which cancels the parent 30ms later;
  // the child's one-hour sleep must wake because of that.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  const auto start = Clock::now();
  // sleep_for returns false when the context ends before the duration runs out, and true when it
  // sleeps the full time.
  EXPECT_FALSE(child.sleep_for(1h));
  EXPECT_LT(Clock::now() - start, kPatience);
  canceller.join();
  // Already done: returns at once.
  EXPECT_FALSE(child.sleep_for(1h));
}

TEST(Context, SleepForEndsAtTheDeadline) {
  // Read before the deadline is set, so that a pause in between (a loaded
  // machine) cannot make the sleep look short.
  const auto start = Clock::now();
  auto [ctx, cancel] = Context::background().with_timeout(30ms);
  EXPECT_FALSE(ctx.sleep_for(1h));
  const auto slept = Clock::now() - start;
  EXPECT_GE(slept, 25ms);
  EXPECT_LT(slept, kPatience);
  expect_deadline_exceeded(ctx);
}

TEST(ContextOnDone, FiresOnceWhenCancelled) {
  auto [parent, cancel_parent] = Context::background().with_cancel();
  auto [ctx, cancel] = parent.with_cancel();
  int count = 0;
  auto sub = ctx.on_done([&] { ++count; });
  EXPECT_EQ(count, 0);
  cancel();
  EXPECT_EQ(count, 1);
  // Neither a second cancel nor a cancel of the parent may run the callback again, so count must
  // stay at 1.
  cancel();
  cancel_parent();
  EXPECT_EQ(count, 1);
}

TEST(ContextOnDone, FiresWhenTheParentIsCancelled) {
  auto [parent, cancel_parent] = Context::background().with_cancel();
  auto [child, cancel_child] = parent.with_cancel();
  auto [grandchild, cancel_grandchild] = child.with_cancel();
  int count = 0;
  auto sub = grandchild.on_done([&] { ++count; });
  cancel_parent();
  EXPECT_EQ(count, 1);
}

TEST(ContextOnDone, FiresAtOnceOnTheCallingThreadWhenAlreadyDone) {
  auto [ctx, cancel] = Context::background().with_cancel();
  cancel();
  std::thread::id ran_on;
  int count = 0;
  auto sub = ctx.on_done([&] {
    ++count;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  auto [expired, cancel_expired] = Context::background().with_deadline(Clock::now() - 1s);
  int expired_count = 0;
  auto sub2 = expired.on_done([&] { ++expired_count; });
  EXPECT_EQ(expired_count, 1);
}

TEST(ContextOnDone, FiresWhenTheDeadlinePassesWithoutPolling) {
  auto [ctx, cancel] = Context::background().with_timeout(20ms);
  auto [child, cancel_child] = ctx.with_cancel();
  std::promise<std::thread::id> fired;
  std::promise<void> child_fired;
  auto sub = ctx.on_done([&] { fired.set_value(std::this_thread::get_id()); });
  auto child_sub = child.on_done([&] { child_fired.set_value(); });
  auto ran = fired.get_future();
  ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
  // Nothing polls here, so the callback must run on another thread once the timer expires. The
  // child, which takes its deadline from ctx, must fire as well.
  EXPECT_NE(ran.get(), std::this_thread::get_id());
  EXPECT_EQ(child_fired.get_future().wait_for(kPatience), std::future_status::ready);
  expect_deadline_exceeded(child);
}

TEST(ContextOnDone, EachDeadlineFiresWhateverWasSetBefore) {
  // Two deadlines set one after the other and nobody polling: the second one
  // fires, nearer or later than the first.
  struct Case {
    const char* name;
    std::chrono::milliseconds first, second;
  };
  // In the first case, a far deadline set first must not hold back a nearer one set after it. In
  // the second, a near deadline set first must not stop a later one from firing when its own time
  // comes.
  const Case cases[] = {
      {"nearer one set after a far one", 60s, 50ms},
      {"later one set after a near one", 50ms, 150ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [first, cancel_first] = Context::background().with_timeout(c.first);
    auto [second, cancel_second] = Context::background().with_timeout(c.second);
    std::promise<void> fired;
    auto sub = second.on_done([&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready);
    // Ends the first context before the next case begins.
    cancel_first();
  }
}

TEST(ContextOnDone, NeverFiresAfterTheSubscriptionIsDestroyed) {
  auto [ctx, cancel] = Context::background().with_cancel();
  int count = 0;
  {
    auto sub = ctx.on_done([&] { ++count; });
  }
  cancel();
  EXPECT_EQ(count, 0);

  // Long enough that a loaded machine still drops the subscription before the timer fires.
  auto [timed, cancel_timed] = Context::background().with_timeout(300ms);
  auto hits = std::make_shared<std::atomic<int>>(0);
  {
    // hits is shared through a shared_ptr captured by value, so any late call would still touch
    // live memory and would show up in the count.
    auto sub = timed.on_done([hits] { ++*hits; });
  }
  // sleep_for returning false shows that the 300ms deadline has passed; the extra 20ms gives any
  // late callback time to show up in hits.
  EXPECT_FALSE(timed.sleep_for(1h));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*hits, 0);
}

TEST(ContextOnDone, MovedSubscriptionKeepsTheRegistration) {
  auto [ctx, cancel] = Context::background().with_cancel();
  int kept = 0;
  int dropped = 0;
  Context::Subscription holder;
  {
    auto sub = ctx.on_done([&] { ++kept; });
    // Moving transfers the registration, so destroying the moved-from sub at the end of the scope
    // must not unregister it.
    holder = std::move(sub);
  }
  Context::Subscription other = ctx.on_done([&] { ++dropped; });
  // Assigning over a live subscription ends the old registration.
  other = Context::Subscription();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(ContextConcurrency, CancelAndSubscribeFromManyThreads) {
  auto [root, cancel_root] = Context::background().with_cancel();
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> persistent_fired{0};
  // Each thread holds one long-lived subscription on root, and each must fire exactly once when
  // root is cancelled, whichever thread cancels it.
  std::vector<Context::Subscription> persistent(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      persistent[t] = root.on_done([&] { ++persistent_fired; });
      for (int i = 0; i < kRounds; ++i) {
        auto [child, cancel_child] = root.with_cancel();
        // The callback touches this frame: ASan reports a call after the
        // subscription is gone.
        std::atomic<int> local{0};
        {
          auto sub = child.on_done([&local] { ++local; });
          // Even rounds cancel the child inside the scope, so the callback must have run once by
          // the time sub is destroyed. Odd rounds may still fire if root is cancelled meanwhile,
          // hence the upper bound of one.
          if (i % 2 == 0) cancel_child();
          if (i % 5 == 0) (void)child.done();
        }
        const int seen = local.load();
        EXPECT_LE(seen, 1);
        if (i % 2 == 0) {
          EXPECT_EQ(seen, 1);
        }
      }
    });
  }
  // Two threads cancel root at about the same time, racing each other and the threads that are
  // subscribing.
  threads.emplace_back([&] {
    std::this_thread::sleep_for(5ms);
    cancel_root();
  });
  threads.emplace_back([&] {
    std::this_thread::sleep_for(5ms);
    cancel_root();
  });
  for (auto& th : threads) th.join();
  expect_canceled(root);
  EXPECT_EQ(persistent_fired, kThreads);
}

TEST(ContextConcurrency, ManyTimeoutsFireTheirCallbacks) {
  constexpr int kContexts = 50;
  std::atomic<int> fired{0};
  std::vector<std::pair<Context, Context::Canceller>> contexts;
  std::vector<Context::Subscription> subs;
  for (int i = 0; i < kContexts; ++i) {
    // Timeouts run from 0 to 9ms, so the shortest may already have passed when on_done is called,
    // and their callbacks then run inside on_done.
    contexts.push_back(Context::background().with_timeout(std::chrono::milliseconds(i % 10)));
    subs.push_back(contexts.back().first.on_done([&] { ++fired; }));
  }
  // Half are cancelled while the watcher may be expiring them.
  for (int i = 0; i < kContexts; i += 2) contexts[i].second();
  const auto until = Clock::now() + kPatience;
  while (fired < kContexts && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired, kContexts);
  // Nothing fires twice.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired, kContexts);
}

// Every request gets a context with a deadline some seconds ahead; one that
// ends sooner must give its memory back then, not when the deadline passes.
TEST(ContextConcurrency, DroppedContextsKeepNothingUntilTheirDeadline) {
  constexpr int kContexts = 50000;
  // Each child of one long-lived parent gets a one-hour deadline and is ended at once. The parent
  // must not hold them until the hour passes.
  const auto [parent, cancel] = Context::background().with_cancel();
  using velkin::testing::heap_in_use;
  const std::size_t before = heap_in_use();
  for (int i = 0; i < kContexts; ++i) {
    auto [ctx, end] = parent.with_timeout(1h);
    end();
  }
  const std::size_t after = heap_in_use();
  // Each context takes a few hundred bytes: kept, they would be megabytes.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{1} << 20);

  // Those still alive at their deadline end as before.
  auto [short_lived, unused] = parent.with_timeout(20ms);
  std::atomic<bool> fired{false};
  auto sub = short_lived.on_done([&] { fired = true; });
  const auto until = Clock::now() + kPatience;
  while (!fired && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  expect_deadline_exceeded(short_lived);
}

}  // namespace
}  // namespace velkin::base
