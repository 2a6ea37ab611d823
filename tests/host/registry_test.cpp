/*
 * Tests the App registry that server processes keep in a PostgreSQL control schema. It covers the
 * config digest, registration of Apps with hashes of their tokens, and the status check that
 * answers 0, 403 or 503. The digest tests pin the exact bytes that are hashed and show that every
 * field and secret changes the result. RegistryTest runs on the CentralDatabase fixture and builds
 * a fresh Registry for each start or status call, as a starting process would. It compares
 * snapshot() text before and after to show that a refused registration changes nothing. Later
 * tests cover shared status reads under concurrency, cancellation, the registry lock, racing
 * schema creation, 1100-App batches, dead connections and bad URLs.
 */
#include "host/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "base/crypto.h"
#include "base/errors.h"
#include "central_fixture.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/tcp_options.h"

namespace velkin::host::testing {
namespace {

using std::string_literals::operator""s;

// A small App touching every part of the digest's input.
config::App digest_app() {
  // Placement "b" is inserted before "a", so the expected input shows that placements are ordered
  // by name, not by insertion.
  config::App a = make_app("a1", "ab", 't');
  a.token_env = "T1";
  a.token = "tok";
  a.management_token_env = "M1";
  a.management_token = "mgmt";
  a.miniapp_login["wechat"] = {"wx", "S1", "<w&>", "ws"};
  a.miniapp_login["taptap"] = {"tp", "S2", "s", "ts"};
  a.ad_placements["b"] = {"p", "rewarded", "", "", "", "K2", "kb"};
  a.ad_placements["a"] = {"p", "splash", "", "", "", "", ""};
  return a;
}

TEST(Digest, HashesTheJsonFormThenTheSecretsInAFixedOrder) {
  const std::string input =
      R"({"enrollment":{"url":"","profilePath":""},"miniappLogin":{"taptap":{"appId":"tp",)"
      R"("secretEnv":"S2","scene":"s"},"wechat":{"appId":"wx","secretEnv":"S1",)"
      R"("scene":"\u003cw\u0026\u003e"}},"managementTokenEnv":"M1","adPlacements":{"a":)"
      R"({"provider":"p","type":"splash"},"b":{"provider":"p","type":"rewarded","keyEnv":"K2"}},)"
      R"("id":"a1","prefix":"ab","tokenEnv":"T1","sessionHours":24,"requestsPerMinute":6000})"
      "\0tok\0\0mgmt\0"           // token, previous, management, platform secret
      "\0wechat\0ws\0taptap\0ts"  // wechat before taptap
      "\0a\0\0b\0kb"s;            // placements by name; splash has no key
  EXPECT_EQ(digest(digest_app()), base::sha256_hex(input));
  // The fixed hex pins the digest itself, so any change to the JSON form or the secret order shows
  // up here.
  EXPECT_EQ(digest(digest_app()),
            "c2e76c183135081f6ce0d08b22fe3d1f8e1f0ed07e81b9cdc3e7ce29ea8cc444");
}

TEST(Digest, ChangesWithEveryKeyAndEverySecret) {
  const std::string base = digest(digest_app());
  // Each entry changes one thing in digest_app. Setting enabled to true must still change the
  // digest, so an explicitly set flag is part of the JSON form rather than folded into the
  // default.
  const std::pair<const char*, std::function<void(config::App&)>> changes[] = {
      {"rate", [](config::App& a) { a.requests_per_minute = 5999; }},
      {"enabled written out", [](config::App& a) { a.enabled = true; }},
      {"token env", [](config::App& a) { a.token_env = "T2"; }},
      {"platform", [](config::App& a) { bind_platform(a, "m", 1); }},
      {"token", [](config::App& a) { a.token = "tok2"; }},
      {"previous token", [](config::App& a) { a.previous_token = "p"; }},
      {"management token", [](config::App& a) { a.management_token = "mgmt2"; }},
      {"platform secret", [](config::App& a) { a.platform_secret = "s"; }},
      {"wechat secret", [](config::App& a) { a.miniapp_login["wechat"].secret = "ws2"; }},
      {"taptap secret", [](config::App& a) { a.miniapp_login["taptap"].secret = "ts2"; }},
      {"ad key", [](config::App& a) { a.ad_placements["b"].key = "kc"; }},
      // The separators keep a secret from sliding into its neighbour.
      {"bytes moved between secrets",
       [](config::App& a) {
         // Without separators, "to" followed by "k" would hash the same bytes as "tok" followed by
         // "". With NULs between them, "to\0k" differs from "tok\0", so the digests differ.
         a.token = "to";
         a.previous_token = "k";
       }},
  };
  for (const auto& [name, change] : changes) {
    config::App a = digest_app();
    change(a);
    EXPECT_NE(digest(a), base) << name;
  }
  EXPECT_EQ(digest(digest_app()), base) << "stable";
}

class RegistryTest : public CentralDatabase {
 protected:
  // Registers `apps` as a starting process does; "" on success, else the error.
  std::string start(const std::vector<config::App>& apps) {
    // A new Registry per call means no cache or connection survives between simulated process
    // starts. The base::Error text is returned so tests can compare exact messages.
    Registry registry(url());
    try {
      registry.register_apps(ctx, apps);
      return "";
    } catch (const base::Error& e) {
      return e.what();
    }
  }

  int status(const config::App& app) {
    Registry registry(url());
    return registry.status(ctx, app);
  }
};

TEST_F(RegistryTest, FirstStartCreatesTheControlSchemaAndOneRowPerApp) {
  config::App alpha = make_app("alpha", "al", 'a');
  alpha.previous_token = secret('p');
  alpha.management_token = secret('m');
  bind_platform(alpha, "machine-1", 7);
  config::App beta = make_app("beta", "be", 'b');
  beta.enabled = false;
  ASSERT_EQ(start({alpha, beta}), "");

  // Registration creates exactly the apps and credentials tables, with prefix stored as text under
  // a unique btree index.
  EXPECT_EQ(scalar("SELECT string_agg(table_name,',' ORDER BY table_name) FROM "
                   "information_schema.tables WHERE table_schema='velkin_app_control'"),
            "apps,credentials");
  EXPECT_EQ(scalar("SELECT data_type FROM information_schema.columns WHERE "
                   "table_schema='velkin_app_control' AND table_name='apps' AND "
                   "column_name='prefix'"),
            "text");
  EXPECT_EQ(scalar("SELECT indexdef FROM pg_indexes WHERE schemaname='velkin_app_control' AND "
                   "indexname='apps_prefix'"),
            "CREATE UNIQUE INDEX apps_prefix ON velkin_app_control.apps USING btree (prefix)");

  // There is one credential row per non-empty token (player, management, previous), stored as its
  // SHA-256 hex joined to the App id. The rows are sorted here so the expected text lists them in
  // hash order.
  std::vector<std::string> credentials = {
      base::sha256_hex(secret('a')) + "|alpha", base::sha256_hex(secret('b')) + "|beta",
      base::sha256_hex(secret('m')) + "|alpha", base::sha256_hex(secret('p')) + "|alpha"};
  std::sort(credentials.begin(), credentials.end());
  // An app row reads id|machine|platform id|digest|enabled|prefix. An unbound App shows NULL
  // twice, and beta's disabled flag is stored as false.
  std::string expected = "alpha|machine-1|7|" + digest(alpha) + "|true|al\n" + "beta|NULL|NULL|" +
                         digest(beta) + "|false|be\n";
  for (const auto& c : credentials) expected += c + "\n";
  EXPECT_EQ(snapshot(), expected);

  // Registering the same configuration again must leave every row as it was.
  EXPECT_EQ(start({alpha, beta}), "") << "a restart with the same configuration";
  EXPECT_EQ(snapshot(), expected);
}

TEST_F(RegistryTest, RotatedTokenReplacesTheCredentialsAndKeepsServing) {
  config::App before = make_app("alpha", "al", 'a');
  ASSERT_EQ(start({before}), "");
  config::App after = before;
  after.token = secret('c');
  after.previous_token = secret('a');
  // After rotation the new configuration answers 0. The old one answers 503 because its digest no
  // longer matches the stored row.
  ASSERT_EQ(start({after}), "");
  EXPECT_EQ(status(after), 0);
  EXPECT_EQ(status(before), 503) << "the old configuration is out of date";

  config::App again = after;
  again.token = secret('d');
  again.previous_token = secret('c');
  ASSERT_EQ(start({again}), "");
  // After the second rotation only the hashes of the current and previous tokens ('d' and 'c')
  // remain, and 'a' is gone. min and max put the two hex strings in the order that ORDER BY
  // token_hash returns.
  EXPECT_EQ(scalar("SELECT string_agg(token_hash,',' ORDER BY token_hash) FROM "
                   "velkin_app_control.credentials WHERE app_id='alpha'"),
            std::min(base::sha256_hex(secret('c')), base::sha256_hex(secret('d'))) + "," +
                std::max(base::sha256_hex(secret('c')), base::sha256_hex(secret('d'))));
  EXPECT_EQ(status(again), 0);
}

// first adjusts alpha before the accepted start, and message is the exact error the second start
// must end with.
struct Refusal {
  const char* name;
  std::function<void(config::App& alpha)> first;
  // The App that the second start lists after a harmless new one.
  std::function<config::App(const config::App& alpha)> second;
  const char* message;
};

// The cases are these: a platform binding is fixed once set, whether the machine, the application
// id or the binding as a whole changes. Another App may not reuse either half of a platform
// identity. A prefix can neither move nor be shared. Any token hash, including management and
// previous tokens, belongs to one App only.
const Refusal kRefusals[] = {
    {"MachineChanged", [](config::App& a) { bind_platform(a, "m1", 7); },
     [](const config::App& a) {
       config::App b = a;
       bind_platform(b, "m2", 7);
       return b;
     },
     "App platform binding cannot change"},
    {"ApplicationChanged", [](config::App& a) { bind_platform(a, "m1", 7); },
     [](const config::App& a) {
       config::App b = a;
       bind_platform(b, "m1", 8);
       return b;
     },
     "App platform binding cannot change"},
    {"PlatformDropped", [](config::App& a) { bind_platform(a, "m1", 7); },
     [](const config::App&) { return make_app("alpha", "al", 'a'); },
     "App platform binding cannot change"},
    {"MachineOfAnotherApp", [](config::App& a) { bind_platform(a, "m1", 7); },
     [](const config::App&) {
       config::App b = make_app("beta", "be", 'b');
       bind_platform(b, "m1", 9);
       return b;
     },
     "App registry identity conflict"},
    {"ApplicationOfAnotherApp", [](config::App& a) { bind_platform(a, "m1", 7); },
     [](const config::App&) {
       config::App b = make_app("beta", "be", 'b');
       bind_platform(b, "m9", 7);
       return b;
     },
     "App registry identity conflict"},
    {"PrefixRebound", [](config::App&) {},
     [](const config::App&) { return make_app("alpha", "ax", 'a'); },
     "App prefix cannot be rebound"},
    {"PrefixOfAnotherApp", [](config::App&) {},
     [](const config::App&) { return make_app("beta", "al", 'b'); },
     "App prefix is assigned to another App"},
    {"TokenOfAnotherApp", [](config::App&) {},
     [](const config::App&) { return make_app("beta", "be", 'a'); },
     "App credential already assigned"},
    {"ManagementTokenOfAnotherApp", [](config::App& a) { a.management_token = secret('m'); },
     [](const config::App&) {
       config::App b = make_app("beta", "be", 'b');
       b.previous_token = secret('m');
       return b;
     },
     "App credential already assigned"},
};

class RegistryRefusal : public RegistryTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RegistryRefusal, EndsTheStartAndChangesNothing) {
  config::App alpha = make_app("alpha", "al", 'a');
  GetParam().first(alpha);
  ASSERT_EQ(start({alpha}), "");
  const std::string before = snapshot();
  // Listed first, so that a partial registration would show.
  config::App newcomer = make_app("gamma", "ga", 'g');
  // gamma is listed before the conflicting App, so a registration that were not all-or-nothing
  // would leave gamma's row in the snapshot.
  EXPECT_EQ(start({newcomer, GetParam().second(alpha)}), GetParam().message);
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistryRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// An unbound App may gain a binding on a later start. After that, only the same machine and
// application id are accepted.
TEST_F(RegistryTest, PlatformIdentityCanBeAddedLaterAndIsThenFixed) {
  config::App alpha = make_app("alpha", "al", 'a');
  ASSERT_EQ(start({alpha}), "");
  bind_platform(alpha, "m1", 7);
  ASSERT_EQ(start({alpha}), "");
  EXPECT_EQ(scalar("SELECT machine_id||'/'||platform_id FROM velkin_app_control.apps"), "m1/7");
  config::App moved = alpha;
  bind_platform(moved, "m2", 8);
  EXPECT_EQ(start({moved}), "App platform binding cannot change");
  EXPECT_EQ(start({alpha}), "");
}

TEST_F(RegistryTest, StatusFollowsTheRowOnEveryCall) {
  config::App alpha = make_app("alpha", "al", 'a');
  ASSERT_EQ(start({alpha}), "");
  // One Registry is used for every step, so each answer must come from the row as changed by the
  // SQL just before it, not from an earlier read.
  Registry registry(url());
  config::App disabled = alpha;
  disabled.enabled = false;
  struct Step {
    const char* change;  // SQL run before asking, or "" for none
    const config::App& app;
    int status;
  };
  const std::string restore =
      "UPDATE velkin_app_control.apps SET enabled=true,config_digest='" + digest(alpha) + "'";
  // A disabled configuration or a disabled row gives 403, and a digest mismatch or a missing row
  // gives 503. Deleting the credentials does not affect status. restore puts back both enabled and
  // the digest.
  const Step steps[] = {
      {"", alpha, 0},
      {"", disabled, 403},
      {"UPDATE velkin_app_control.apps SET enabled=false", alpha, 403},
      {restore.c_str(), alpha, 0},
      {"UPDATE velkin_app_control.apps SET config_digest='other'", alpha, 503},
      {restore.c_str(), alpha, 0},
      {"DELETE FROM velkin_app_control.credentials", alpha, 0},
      {"DELETE FROM velkin_app_control.apps", alpha, 503},
  };
  for (const auto& step : steps) {
    if (*step.change != '\0') sql(step.change);
    EXPECT_EQ(registry.status(ctx, step.app), step.status) << step.change;
  }
  // An App that was never registered has no row and answers 503.
  EXPECT_EQ(registry.status(ctx, make_app("nobody", "nb", 'n')), 503);
}

// Twenty Apps with their own prefixes and tokens.
std::vector<config::App> twenty_apps() {
  std::vector<config::App> apps;
  for (int i = 0; i < 20; ++i) {
    // App i gets prefix "a" plus the i-th letter ("aa" to "at") and token letter 'A' plus i, so no
    // two Apps share a prefix or token.
    apps.push_back(make_app("app" + std::to_string(i), std::string("a") + char('a' + i),
                            static_cast<char>('A' + i)));
  }
  return apps;
}

// Calls that arrive together share reads; one call alone costs one read, and
// each read uses the prepared statement.
TEST_F(RegistryTest, StatusReadsAreSharedByTheCallsWaitingForThem) {
  // 16 threads each make 25 status calls, spread over all twenty Apps.
  const auto apps = twenty_apps();
  Registry registry(url());
  registry.register_apps(ctx, apps);
  constexpr int kThreads = 16;
  constexpr int kCalls = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (registry.status(ctx, apps[(t + i) % apps.size()]) != 0) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong, 0);
  // 400 calls costing fewer than 400 reads shows that waiting calls share reads. The lower bound
  // expects each of one thread's 25 successive calls to need a read of its own.
  EXPECT_LT(registry.status_queries(), kThreads * kCalls);
  EXPECT_GE(registry.status_queries(), kCalls);

  const auto before = registry.status_queries();
  EXPECT_EQ(registry.status(ctx, apps[0]), 0);
  // With no other callers, one call costs exactly one more read.
  EXPECT_EQ(registry.status_queries(), before + 1);

  bool prepared = false;
  // The batched status read appears among the prepared statements by its "app_id = ANY($1)" text.
  for (const auto& row : registry.db().query(ctx, "SELECT statement FROM pg_prepared_statements")) {
    prepared = prepared || row[0].as_text().find("app_id = ANY($1)") != std::string::npos;
  }
  EXPECT_TRUE(prepared);
}

// While other Apps' calls keep reads going, a row changed by SQL decides the
// very next call of its App.
TEST_F(RegistryTest, AChangedRowDecidesTheNextCallUnderLoad) {
  const auto apps = twenty_apps();
  Registry registry(url());
  registry.register_apps(ctx, apps);
  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (int t = 0; t < 6; ++t) {
    load.emplace_back([&, t] {
      // The load threads only ask about apps[1] to apps[19] (1 + (t+i) % 19), so every call for
      // app0 comes from the main thread.
      for (int i = 0; busy; ++i) registry.status(ctx, apps[1 + (t + i) % (apps.size() - 1)]);
    });
  }
  // Each flip must decide app0's very next answer, even while reads for other Apps are in flight.
  for (int round = 0; round < 10; ++round) {
    sql("UPDATE velkin_app_control.apps SET enabled=false WHERE app_id='app0'");
    EXPECT_EQ(registry.status(ctx, apps[0]), 403) << round;
    sql("UPDATE velkin_app_control.apps SET enabled=true WHERE app_id='app0'");
    EXPECT_EQ(registry.status(ctx, apps[0]), 0) << round;
  }
  busy = false;
  for (auto& t : load) t.join();
}

// A caller whose Context ends stops waiting with 503; the others are
// answered all the same.
TEST_F(RegistryTest, ACallerThatGivesUpIsAnswered503) {
  config::App alpha = make_app("alpha", "al", 'a');
  Registry registry(url());
  registry.register_apps(ctx, {alpha});
  // The context is cancelled before the call, so the call gives up with 503. A call with the live
  // ctx is then still answered with 0.
  auto [done, cancel] = ctx.with_cancel();
  cancel();
  EXPECT_EQ(registry.status(done, alpha), 503);
  EXPECT_EQ(registry.status(ctx, alpha), 0);
}

TEST_F(RegistryTest, RegistrationResetsTheEnabledFlag) {
  config::App alpha = make_app("alpha", "al", 'a');
  ASSERT_EQ(start({alpha}), "");
  sql("UPDATE velkin_app_control.apps SET enabled=false");
  EXPECT_EQ(status(alpha), 403);
  // Registering again, even with beta listed first, writes enabled from the configuration and so
  // undoes the SQL change.
  ASSERT_EQ(start({make_app("beta", "be", 'b'), alpha}), "");
  EXPECT_EQ(status(alpha), 0);
}

TEST_F(RegistryTest, RegistrationsTakeTheRegistryLockInTurn) {
  // An admin transaction holds the registry's transaction-level advisory lock. register_apps then
  // blocks until the 300 ms timeout makes it throw.
  auto tx = admin->begin(ctx);
  tx->query(ctx, "SELECT pg_advisory_xact_lock(698803423)");
  {
    Registry registry(url());
    auto [waiting, cancel] = ctx.with_timeout(std::chrono::milliseconds(300));
    EXPECT_THROW(registry.register_apps(waiting, {make_app("alpha", "al", 'a')}), base::Error);
    cancel();
  }
  // Nothing, not even the control schema, is made before the lock is held.
  EXPECT_EQ(scalar("SELECT count(*)::text FROM information_schema.schemata WHERE "
                   "schema_name='velkin_app_control'"),
            "0");
  // Rolling back releases the lock, after which registration succeeds.
  tx->rollback();
  EXPECT_EQ(start({make_app("alpha", "al", 'a')}), "");
}

// Processes starting together on a fresh database: creating the control
// schema at the same moment must not fail one of them in the catalogs.
TEST_F(RegistryTest, RegistrationsStartingTogetherOnAFreshDatabaseAllSucceed) {
  constexpr int kRounds = 8;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    // The schema is dropped each round, so all four threads race to create it.
    sql("DROP SCHEMA IF EXISTS velkin_app_control CASCADE");
    std::vector<std::string> errors(kProcesses);
    std::latch ready(kProcesses);
    std::vector<std::thread> processes;
    for (int i = 0; i < kProcesses; ++i) {
      // Each thread writes only its own slot in errors, so no locking is needed. Each thread also
      // uses a distinct id, prefix and token, so the threads conflict only in the catalogs.
      processes.emplace_back([&, i] {
        const std::string n = std::to_string(i);
        Registry registry(url());
        registry.ping(ctx);  // connected, so that all start at once
        ready.arrive_and_wait();
        try {
          registry.register_apps(ctx, {make_app("app" + n, "p" + n, static_cast<char>('a' + i))});
        } catch (const std::exception& e) {
          errors[static_cast<std::size_t>(i)] = e.what();
        }
      });
    }
    for (auto& p : processes) p.join();
    for (const auto& e : errors) EXPECT_EQ(e, "") << "round " << round;
    EXPECT_EQ(scalar("SELECT count(*)::text FROM velkin_app_control.apps"),
              std::to_string(kProcesses));
  }
}

// Apps enough to fill two batches of statements and end inside a third.
std::vector<config::App> many_apps() {
  // Ids are zero-padded to four digits, so text order matches numeric order. Every third App gets
  // a management token, every fifth is bound to machine i with application id 1000+i, and every
  // eleventh is disabled. Tokens are 40-character hash prefixes, so all are distinct.
  std::vector<config::App> apps;
  for (int i = 0; i < 1100; ++i) {
    const std::string n = std::to_string(i);
    config::App a = make_app("app" + std::string(4 - n.size(), '0') + n, "p" + n, 'x');
    a.token = base::sha256_hex("token" + n).substr(0, 40);
    if (i % 3 == 0) a.management_token = base::sha256_hex("management" + n).substr(0, 40);
    if (i % 5 == 0) bind_platform(a, "machine" + n, 1000 + i);
    if (i % 11 == 0) a.enabled = false;
    apps.push_back(std::move(a));
  }
  return apps;
}

// Splits text at each '\n', dropping the newline, and sorts the lines so two snapshots compare
// regardless of row order.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(RegistryTest, ManyAppsRegisterAllOrNothingAcrossBatches) {
  const std::vector<config::App> apps = many_apps();
  ASSERT_EQ(start(apps), "");
  std::string expected;
  for (const auto& a : apps) {
    const bool bound = !a.platform_machine_id.empty();
    expected += a.id + "|" + (bound ? a.platform_machine_id : "NULL") + "|" +
                (bound ? std::to_string(a.platform_application_id) : "NULL") + "|" + digest(a) +
                "|" + (a.is_enabled() ? "true" : "false") + "|" + a.prefix + "\n";
    for (const std::string* token : {&a.token, &a.management_token}) {
      if (!token->empty()) expected += base::sha256_hex(*token) + "|" + a.id + "\n";
    }
  }
  const std::string before = snapshot();
  EXPECT_EQ(sorted_lines(before), sorted_lines(expected));
  // A restart over all batches must leave the snapshot byte-identical.
  ASSERT_EQ(start(apps), "") << "a restart with the same configuration";
  EXPECT_EQ(snapshot(), before);

  // Refusals at the edges of a batch, and the first of two refusals in
  // configuration order wins whichever step (a check on an answer or a
  // failing statement) finds it.
  auto newcomer = [](const std::string& prefix, const std::string& token) {
    config::App a = make_app("newcomer", prefix, 'n');
    a.token = token;
    return a;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<config::App>&)> change;
    const char* message;
  } cases[] = {
      {"last App of the first batch", [](auto& a) { a[499].prefix = "moved"; },
       "App prefix cannot be rebound"},
      {"first App of the second batch", [](auto& a) { bind_platform(a[500], "moved", 1); },
       "App platform binding cannot change"},
      {"last App", [&](auto& a) { a.back().previous_token = a[0].token; },
       "App credential already assigned"},
      {"a check before a failing statement",
       [&](auto& a) {
         // The prefix change at 600 is found by a check. The newcomer inserted at 900 reuses
         // a[1]'s token, which fails a later statement. The check comes first in configuration
         // order, so its message wins.
         a[600].prefix = "moved";
         a.insert(a.begin() + 900, newcomer("new", a[1].token));
       },
       "App prefix cannot be rebound"},
      {"a failing statement before a check",
       [&](auto& a) {
         // The insert at 600 shifts later Apps by one, so a[901] is the App that was at 900. The
         // newcomer's stolen prefix comes first in order and wins over the later rebinding.
         a.insert(a.begin() + 600, newcomer(a[10].prefix, secret('n')));
         a[901].prefix = "moved";
       },
       "App prefix is assigned to another App"},
      {"two failing statements",
       [&](auto& a) {
         // 705 is bound (705 % 5 == 0), so binding 701 to its machine conflicts. 800 has no
         // management token (800 % 3 == 2), so copying 3's token makes a second conflict. The
         // earlier one, at 701, is reported.
         bind_platform(a[701], a[705].platform_machine_id, 1);  // 701 was unbound
         a[800].management_token = a[3].management_token;
       },
       "App registry identity conflict"},
      {"two checks of one App",
       [](auto& a) {
         // App 1000 is bound (1000 % 5 == 0). Both its binding and its prefix change, and the
         // binding check is the one reported.
         bind_platform(a[1000], "moved", 1);
         a[1000].prefix = "moved";
       },
       "App platform binding cannot change"},
  };
  for (const auto& c : cases) {
    std::vector<config::App> changed = apps;
    c.change(changed);
    EXPECT_EQ(start(changed), c.message) << c.name;
    // Every refusal, wherever it falls in the batches, leaves the database as before.
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

TEST_F(RegistryTest, ConnectionsNoticeADeadServer) {
  Registry registry(url());
  // The helper checks that the registry's open connections to the server's port detect a peer that
  // stops answering within 60 seconds.
  registry.ping(ctx);  // the pool keeps one connection
  EXPECT_TRUE(velkin::testing::notice_a_dead_peer_within(
      velkin::testing::connections_to(velkin::testing::pg_port(url())), std::chrono::seconds(60)));
}

TEST(Registry, RefusesAnUnparsableUrlWithoutRepeatingIt) {
  // Neither a bare word nor a URL with an unclosed IPv6 bracket parses. The error text is fixed,
  // so nothing from the URL, including its password, appears in the message.
  for (const char* url : {"port", "postgres://u:hunter2@[::1/db"}) {
    try {
      Registry registry(url);
      FAIL() << url;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "invalid App PostgreSQL configuration");
    }
  }
}

TEST(Registry, UnreachableDatabaseAnswers503AndFailsThePing) {
  // free_port gives a port nothing listens on, and connect_timeout=2 bounds each attempt. status
  // reports 503 instead of throwing, while ping throws.
  Registry registry("postgres://u@127.0.0.1:" + std::to_string(velkin::testing::free_port()) +
                    "/db?connect_timeout=2");
  auto ctx = base::Context::background();
  EXPECT_EQ(registry.status(ctx, make_app("alpha", "al", 'a')), 503);
  EXPECT_THROW(registry.ping(ctx), std::exception);
}

}  // namespace
}  // namespace velkin::host::testing
