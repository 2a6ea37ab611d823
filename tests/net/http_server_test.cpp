/*
 * Tests the HTTP server by running it on its own thread on a free loopback port and driving it
 * through raw connections and a small test client, checking exact wire bytes, framing, limits,
 * timeouts, TLS settings, shutdown and memory. Handlers receive a shared Exchange, may read its
 * body with read_body and answer with finish, either at once or later from another thread.
 * describe echoes what the server parsed, so assertions see the request side through the answer.
 * HeldRequests parks exchanges for a test to finish when it chooses, and Later runs delayed work
 * on extra threads; tests declare a Later before the server, so the server closes first and late
 * finishes meet a server that is gone.
 */
#include "net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "support/heap.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace velkin::net {
namespace {

using base::Context;
using base::ContextError;
using base::Error;

using namespace std::chrono_literals;
using velkin::testing::heap_in_use;
using velkin::testing::RawConnection;
using Clock = std::chrono::steady_clock;

// Port 0 lets the kernel pick a free port; timeouts of 2 to 3 seconds keep a failing test short
// while leaving slow machines room.
ServerOptions fast_options() {
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.read_header_timeout = 2s;
  o.read_timeout = 3s;
  o.write_timeout = 3s;
  o.idle_timeout = 3s;
  return o;
}

// A server serving on its own thread; closed when the test ends.
class RunningServer {
 public:
  // listen runs in the constructor, so port() is valid at once and bind errors throw before any
  // thread starts; serve_returned_ is set when serve returns on the thread.
  RunningServer(ServerOptions options, Handler handler)
      : server_(std::move(options), std::move(handler)) {
    server_.listen();
    thread_ = std::thread([this] {
      server_.serve();
      serve_returned_ = true;
    });
  }
  // close makes serve return, so the join cannot hang.
  ~RunningServer() {
    server_.close();
    thread_.join();
  }
  Server& server() { return server_; }
  int port() const { return server_.port(); }
  // Polls every 5 ms; the check after the loop catches a return that lands right at the deadline.
  bool serve_returned_within(std::chrono::milliseconds limit) const {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (serve_returned_) return true;
    }
    return serve_returned_;
  }

 private:
  Server server_;
  std::atomic<bool> serve_returned_{false};
  std::thread thread_;
};

// Answers with what the handler saw, so that tests can check the request
// side; the body shows only when it was read.
void describe(const std::shared_ptr<Exchange>& ex) {
  const Request& r = ex->request;
  ex->response.headers.set("X-Remote", r.remote_address);
  ex->response.headers.set("X-Path", r.path);
  ex->response.headers.set("X-Query", r.raw_query);
  ex->response.headers.set("X-Test", r.headers.get("x-test").value_or("-"));
  ex->response.body = r.method + " " + r.body + (r.body_over_limit ? " [over]" : "") +
                      (r.body_read_failed ? " [failed]" : "");
  ex->finish();
}

// Reads the body, then describes the request.
void echo(const std::shared_ptr<Exchange>& ex) {
  // The callback holds ex, keeping the exchange alive until the read ends, whether the body was
  // complete, cut at the limit or failed.
  ex->read_body([ex] { describe(ex); });
}

// Polls every 5 ms and calls done once more after the limit, so a condition that turns true at the
// deadline still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

// Hands each request to the test through a queue instead of answering it.
class HeldRequests {
 public:
  // Keeps the exchange alive and unanswered until the test takes it with next.
  void hold(std::shared_ptr<Exchange> ex) {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(ex));
  }
  // Hands out exchanges in arrival order, each once; taken_ counts those already given. Returns
  // nullptr when none arrives within limit.
  std::shared_ptr<Exchange> next(std::chrono::milliseconds limit = 3s) {
    std::shared_ptr<Exchange> out;
    wait_until(
        [&] {
          std::lock_guard lock(mu_);
          if (taken_ < held_.size()) out = held_[taken_++];
          return out != nullptr;
        },
        limit);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Exchange>> held_;
  std::size_t taken_ = 0;
};

// Runs work on threads of its own after a delay, as a handler pool would;
// joins them when it goes.
class Later {
 public:
  // Joins every thread, so work still sleeping delays the end of the test scope by its remaining
  // delay.
  ~Later() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  void run(std::chrono::milliseconds delay, std::function<void()> work) {
    std::lock_guard lock(mu_);
    // The delay counts from this call; each piece of work gets a thread of its own.
    threads_.emplace_back([delay, work = std::move(work)] {
      std::this_thread::sleep_for(delay);
      work();
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// The answer read from `c`, or status 0 with the failure as body.
velkin::testing::HttpResult answer_on(RawConnection& c, std::chrono::milliseconds timeout = 3s) {
  try {
    return c.read_response(timeout);
  } catch (const std::exception& e) {
    return {0, {}, e.what()};
  }
}

// Resident memory of this process.
std::size_t resident_bytes() {
  // The second field of /proc/self/statm is the resident page count; multiplying by the page size
  // gives bytes.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Resident memory a thousand connections waiting for their bodies may take,
// in KB, beyond their socket buffers (which are the kernel's). The address
// sanitizer pads every allocation and fills its first bytes.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kConnectionBudgetKb = 10000;
#else
constexpr double kConnectionBudgetKb = 5000;
#endif

// Covers decoding, default headers, HEAD, pipelining, the exact byte layout of an answer and
// HTTP/1.0 connection handling.
TEST(HttpServer, AnswersRequestsAndKeepsConnectionsAlive) {
  RunningServer s(fast_options(), [](std::shared_ptr<Exchange> ex) {
    if (ex->request.path == "/exact") {
      ex->response.status = 201;
      ex->response.headers.set("x-b", "2");
      ex->response.headers.set("X-A", "1");
      ex->response.body = "hi";
      return ex->finish();
    }
    echo(ex);
  });

  // Three pipelined requests on one connection, a HEAD among them.
  RawConnection c("127.0.0.1", s.port());
  // Three requests in one write; the answers must come back in order on the same connection.
  c.send(
      "GET /a%20b/c?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nX-Test: v\r\n\r\n"
      "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  const auto first = c.read_response(2s);
  EXPECT_EQ(first.status, 200);
  // The path is percent-decoded while the query stays raw, so "%20" becomes a space only in the
  // path.
  EXPECT_EQ(first.headers.at("x-path"), "/a b/c");
  EXPECT_EQ(first.headers.at("x-query"), "x=1&y=%20");
  EXPECT_EQ(first.headers.at("x-test"), "v");
  EXPECT_EQ(first.body, "GET ");
  EXPECT_EQ(first.headers.at("content-length"), "4");
  EXPECT_EQ(first.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(
      std::regex_match(first.headers.at("date"),
                       std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << first.headers.at("date");
  // HTTP/1.1 keeps the connection by default, so no Connection header is sent.
  EXPECT_EQ(first.headers.count("connection"), 0u);
  EXPECT_TRUE(first.headers.at("x-remote").starts_with("127.0.0.1:"));

  // HEAD carries the length the GET-style body would have, "HEAD " being five bytes, but no body.
  const auto head = c.read_response(2s, /*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-length"), "5");  // "HEAD " is not sent
  const auto post = c.read_response(2s);
  EXPECT_EQ(post.body, "POST abc");
  // The same peer address and port show the third answer came on the first connection.
  EXPECT_EQ(post.headers.at("x-remote"), first.headers.at("x-remote"));  // same connection

  // The exact bytes, with names in canonical form and sorted.
  c.send("GET /exact HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string raw = c.read_until_closed(2s);
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(std::regex_match(
      raw, std::regex("HTTP/1\\.1 201 Created\r\nX-A: 1\r\nX-B: 2\r\nDate: [^\r]+ GMT\r\n"
                      "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Connection: close\r\n\r\nhi")))
      << raw;

  // HTTP/1.0 keeps the connection only when asked to.
  RawConnection kept("127.0.0.1", s.port());
  // HTTP/1.0 with keep-alive gets an explicit "Connection: keep-alive" on each answer.
  for (int i = 0; i < 2; ++i) {
    kept.send("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(kept.read_response(2s).headers.at("connection"), "keep-alive");
  }

  // HTTP/1.0 without keep-alive: answered in kind, then closed.
  RawConnection old("127.0.0.1", s.port());
  // Answered as HTTP/1.0, with no Connection header, then closed.
  old.send("GET /old HTTP/1.0\r\n\r\n");
  const std::string old_raw = old.read_until_closed(2s);
  EXPECT_TRUE(old_raw.starts_with("HTTP/1.0 200 OK\r\n")) << old_raw;
  EXPECT_EQ(old_raw.find("Connection:"), std::string::npos) << old_raw;
  EXPECT_TRUE(old.closed());
}

TEST(HttpServer, ReadsBodiesUpToTheLimit) {
  auto options = fast_options();
  // The limit is 16 bytes, so 16 passes and 17 is over.
  options.body_limit = 16;
  RunningServer s(options, echo);
  const std::string sixteen(16, 'a');

  RawConnection c("127.0.0.1", s.port());
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n" + sixteen);
  EXPECT_EQ(c.read_response(2s).body, "POST " + sixteen);
  // Chunks of 5 and 6 bytes decode to the 11 bytes "hello world", within the limit, and the
  // connection stays open.
  c.send(
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  const auto chunked = c.read_response(2s);
  EXPECT_EQ(chunked.body, "POST hello world");
  EXPECT_EQ(chunked.headers.count("connection"), 0u);

  // 100-continue is sent before the body is read.
  c.send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(c.read_response(2s).status, 100);
  c.send("ok");
  EXPECT_EQ(c.read_response(2s).body, "POST ok");

  // Over the limit: the first bytes are kept, the answer closes.
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'));
  const auto over = c.read_response(2s);
  EXPECT_EQ(over.body, "POST " + std::string(16, 'b') + " [over]");
  EXPECT_EQ(over.headers.at("connection"), "close");
  c.read_until_closed(2s);
  EXPECT_TRUE(c.closed());

  RawConnection d("127.0.0.1", s.port());
  // Chunks of 10 and 10 bytes pass the 16-byte limit in the second chunk, so the body is cut at
  // "0123456789012345".
  d.send(
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
  const auto chunked_over = d.read_response(2s);
  EXPECT_EQ(chunked_over.body, "POST 0123456789012345 [over]");
  EXPECT_EQ(chunked_over.headers.at("connection"), "close");
}

TEST(HttpServer, AnswersMalformedRequestsItself) {
  auto options = fast_options();
  // With 1024 header bytes plus the 4096-byte read-ahead, a header section may take 5120 bytes.
  options.max_header_bytes = 1024;
  std::atomic<int> calls{0};
  RunningServer s(options, [&](std::shared_ptr<Exchange> ex) {
    ++calls;
    if (ex->request.path == "/throw") throw Error("handler failed");
    if (ex->request.path == "/drop") return;  // never finished
    echo(ex);
  });
  // Each request gets a fresh connection and must end with the server closing it.
  auto exchange = [&](const std::string& request) {
    RawConnection c("127.0.0.1", s.port());
    c.send(request);
    std::string out = c.read_until_closed(2s);
    EXPECT_TRUE(c.closed()) << request;
    return out;
  };
  const std::string plain =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

  // calls stays 0 through every case down to the 417, so none of these requests reaches the
  // handler.
  EXPECT_EQ(exchange("GARBAGE\r\n\r\n"), "HTTP/1.1 400 Bad Request" + plain + "400 Bad Request");
  // Refused before a header section is complete, when it cannot become one.
  EXPECT_EQ(exchange(std::string("\x16\x03\x01\x00\x80", 5)),
            "HTTP/1.1 400 Bad Request" + plain + "400 Bad Request");
  EXPECT_EQ(exchange("GET / HTTP/1.1\nHost: h\n\n"),
            "HTTP/1.1 400 Bad Request" + plain + "400 Bad Request");
  EXPECT_EQ(exchange("GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n"),
            "HTTP/1.1 400 Bad Request" + plain + "400 Bad Request");
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 400 Bad Request: missing required Host header" + plain +
                "400 Bad Request: missing required Host header");
  // A transfer coding other than chunked is answered with 501.
  EXPECT_EQ(exchange("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"),
            "HTTP/1.1 501 Not Implemented" + plain + "Unsupported transfer encoding");
  // 8000 bytes of one header run past the 5120-byte allowance, giving 431.
  const std::string big =
      "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'x') + "\r\n\r\n";
  EXPECT_EQ(exchange(big), "HTTP/1.1 431 Request Header Fields Too Large" + plain +
                               "431 Request Header Fields Too Large");
  // Folded lines are refused: a proxy that does not unfold them would frame
  // the request otherwise.
  for (const std::string folded :
       {"Content-Length:\r\n 5", "X-Test: a\r\n\tb", "X-Test: a\r\n  b"}) {
    EXPECT_EQ(exchange("POST / HTTP/1.1\r\nHost: h\r\n" + folded + "\r\n\r\nhello"),
              "HTTP/1.1 400 Bad Request" + plain + "400 Bad Request")
        << folded;
  }
  const std::string expect = exchange("GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n");
  EXPECT_TRUE(expect.starts_with("HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n"))
      << expect;
  EXPECT_EQ(calls, 0);

  // The header section may use the read-ahead allowance to its last byte.
  auto head_of = [](std::size_t size) {
    // Pads the X-Big value so the whole request is exactly size bytes: 5120 is accepted and 5121
    // refused.
    const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
    return start + std::string(size - start.size() - 4, 'x') + "\r\n\r\n";
  };
  RawConnection ok("127.0.0.1", s.port());
  ok.send(head_of(1024 + 4096));
  EXPECT_EQ(ok.read_response(2s).status, 200);
  EXPECT_TRUE(exchange(head_of(1024 + 4096 + 1)).starts_with("HTTP/1.1 431 "));

  // A handler that throws, or drops its exchange, loses the connection
  // without an answer.
  EXPECT_EQ(exchange("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  EXPECT_EQ(exchange("GET /drop HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  // Three handler calls: the 5120-byte request, /throw and /drop.
  EXPECT_EQ(calls, 3);
}

TEST(HttpServer, EnforcesTimeoutsPerConnection) {
  // Header 400 ms, body reads 500 ms, writes 700 ms, idle 300 ms; /late finishes at 900 ms, after
  // its write deadline.
  auto options = fast_options();
  options.read_header_timeout = 400ms;
  options.read_timeout = 500ms;
  options.write_timeout = 700ms;
  options.idle_timeout = 300ms;
  Later later;
  RunningServer s(options, [&](std::shared_ptr<Exchange> ex) {
    if (ex->request.path == "/late") return later.run(900ms, [ex] { ex->finish(); });
    echo(ex);
  });

  // All at once: each slow client is cut off on its own clock while the
  // others are served.
  const auto start = Clock::now();
  // slow never completes its header section, stalled sends 3 of 10 body bytes, and waiting is
  // finished only at 900 ms.
  RawConnection slow("127.0.0.1", s.port());
  slow.send("GET / HTTP/1.1\r\nHost: h\r\n");
  RawConnection stalled("127.0.0.1", s.port());
  stalled.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  RawConnection waiting("127.0.0.1", s.port());
  waiting.send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  RawConnection fast("127.0.0.1", s.port());
  fast.send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  // The fast client is answered within 350 ms although the three others are stuck.
  EXPECT_EQ(fast.read_response(2s).status, 200);
  const auto answered = Clock::now();
  EXPECT_LT(answered - start, 350ms);

  // No complete header within its timeout: closed without an answer.
  EXPECT_EQ(slow.read_until_closed(3s), "");
  EXPECT_TRUE(slow.closed());
  // At least the 400 ms header timeout, less 20 ms of slack.
  EXPECT_GE(Clock::now() - start, 380ms);

  // Kept alive, then idle for its timeout: closed.
  EXPECT_EQ(fast.read_until_closed(3s), "");
  EXPECT_TRUE(fast.closed());
  // Closed after the 300 ms idle timeout, counted from its answer.
  EXPECT_GE(Clock::now() - answered, 280ms);

  // A body that stops arriving reaches the handler as a failed read.
  const auto partial = stalled.read_response(3s);
  // The body read ends after the 500 ms read timeout with 3 bytes and [failed], and the answer
  // closes the connection.
  EXPECT_EQ(partial.body, "POST abc [failed]");
  EXPECT_EQ(partial.headers.at("connection"), "close");
  EXPECT_GE(Clock::now() - start, 480ms);

  // An answer later than the write timeout is never sent.
  EXPECT_EQ(waiting.read_until_closed(3s), "");
  EXPECT_TRUE(waiting.closed());
}

// Four requests, each finished 300 ms later on another thread; under a second in all shows they
// ran together, since one after the other would take 1200 ms.
TEST(HttpServer, HandlersFinishLaterFromOtherThreads) {
  Later later;
  RunningServer s(fast_options(), [&](std::shared_ptr<Exchange> ex) {
    later.run(300ms, [ex] {
      ex->response.body = "done " + ex->request.path;
      ex->finish();
    });
  });
  const auto start = Clock::now();
  std::vector<std::future<velkin::testing::HttpResult>> results;
  for (int i = 0; i < 4; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return velkin::testing::http_request("127.0.0.1", s.port(), "GET", "/" + std::to_string(i));
    }));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i].get().body, "done /" + std::to_string(i));
  EXPECT_LT(Clock::now() - start, 1000ms);  // concurrent, not one after the other
}

// The RawConnection closes at the end of the inner block, which must end the exchange's Context;
// before that, 50 ms of waiting must not.
TEST(HttpServer, CancelsTheRequestContextWhenTheClientLeaves) {
  HeldRequests held;
  RunningServer s(fast_options(), [&](std::shared_ptr<Exchange> ex) {
    held.hold(ex);
    // The empty callback starts a body read, so the POST is left mid-body with 2 of its 9 bytes.
    if (ex->request.method == "POST") ex->read_body([] {});
  });
  // Waiting for the handler, or in the middle of sending the body.
  for (const std::string request :
       {"GET /wait HTTP/1.1\r\nHost: h\r\n\r\n",
        "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nab"}) {
    SCOPED_TRACE(request);
    std::shared_ptr<Exchange> ex;
    {
      RawConnection c("127.0.0.1", s.port());
      c.send(request);
      ex = held.next();
      ASSERT_NE(ex, nullptr);
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(ex->request.ctx.done());
    }
    EXPECT_TRUE(wait_until([&] { return ex->request.ctx.done(); }));
    ex->finish();  // nobody to answer; must be harmless
  }
}

// A handler waiting for something that never comes (a database that stopped
// answering) is told by its Context in time to answer before the write
// deadline, instead of losing its connection without an answer.
TEST(HttpServer, TheRequestContextEndsInTimeToAnswer) {
  struct Case {
    const char* name;
    // answer_reserve is how long before the write deadline the Context ends, leaving the handler
    // time to answer.
    std::chrono::milliseconds write_timeout, reserve;
    bool deadline;
  } cases[] = {
      {"reserve within the write timeout", 3000ms, 1500ms, true},
      {"no reserve", 3000ms, 0ms, false},
      {"reserve as long as the write timeout", 3000ms, 3000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = fast_options();
    options.write_timeout = c.write_timeout;
    options.answer_reserve = c.reserve;
    Later later;
    std::atomic<bool> had_deadline{false};
    RunningServer s(options, [&](std::shared_ptr<Exchange> ex) {
      had_deadline = ex->request.ctx.deadline().has_value();
      later.run(0ms, [ex] {
        // Gives up at the Context's end, or after a while without one.
        const bool waited_out = ex->request.ctx.sleep_for(3500ms);
        // 200 when the whole wait passed, 503 when the Context ended it first.
        ex->response.status = waited_out ? 200 : 503;
        ex->finish();
      });
    });
    RawConnection client("127.0.0.1", s.port());
    const auto start = Clock::now();
    client.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    const auto answer = answer_on(client, 5s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(had_deadline, c.deadline);
    // With 1500 ms reserved out of 3000, the 503 comes at about 1500 ms, 50 ms of slack below and
    // before the write deadline.
    if (c.deadline) {
      EXPECT_EQ(answer.status, 503) << answer.body;
      EXPECT_GE(took, c.write_timeout - c.reserve - 50ms);
      EXPECT_LT(took, c.write_timeout);
    } else {
      EXPECT_EQ(answer.status, 0) << "answered after its write deadline";
    }
  }
}

// Shutdown stops listening, closes the idle connection at once and lets serve return, but waits
// for both held exchanges without cancelling their Contexts.
TEST(HttpServer, ShutdownWaitsForRequestsInFlight) {
  HeldRequests held;
  RunningServer s(fast_options(), [&](std::shared_ptr<Exchange> ex) {
    if (ex->request.path == "/hold") return held.hold(ex);
    echo(ex);
  });
  const int port = s.port();
  RawConnection idle("127.0.0.1", port);
  idle.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.read_response(2s).status, 200);
  RawConnection busy("127.0.0.1", port);
  busy.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  auto ex = held.next();
  ASSERT_NE(ex, nullptr);
  // A request with more input behind it is in flight just the same.
  RawConnection pipelined("127.0.0.1", port);
  // The second request behind the held one is never handled; its connection still counts as in
  // flight.
  pipelined.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  auto second = held.next();
  ASSERT_NE(second, nullptr);

  auto [ctx, cancel] = Context::background().with_timeout(5s);
  auto result = std::async(std::launch::async, [&, c = ctx] { return s.server().shutdown(c); });
  EXPECT_TRUE(s.serve_returned_within(2s));
  EXPECT_EQ(idle.read_until_closed(2s), "");
  EXPECT_TRUE(idle.closed());
  // The listening socket is already closed, so a new connection is refused.
  EXPECT_THROW(RawConnection("127.0.0.1", port), std::runtime_error);
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(ex->request.ctx.done());

  ex->response.body = "finished";
  ex->finish();
  const auto answer = busy.read_response(2s);
  EXPECT_EQ(answer.body, "finished");
  // Answers sent during shutdown close their connections.
  EXPECT_EQ(answer.headers.at("connection"), "close");
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);

  second->response.body = "second";
  second->finish();
  auto pipelined_answer = answer_on(pipelined);
  EXPECT_EQ(pipelined_answer.body, "second");
  EXPECT_EQ(pipelined_answer.headers["connection"], "close");
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  // shutdown returns true once the last held exchange has finished.
  EXPECT_TRUE(result.get());
}

// Destroying the server closes a connection whose answer is still owed, with a second request
// waiting behind it, and ends the held exchange's Context.
TEST(HttpServer, DestroyingTheServerClosesConnectionsThatOweAnswers) {
  HeldRequests held;
  auto s = std::make_unique<RunningServer>(fast_options(),
                                           [&](std::shared_ptr<Exchange> ex) { held.hold(ex); });
  RawConnection c("127.0.0.1", s->port());
  c.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  auto ex = held.next();
  ASSERT_NE(ex, nullptr);
  s.reset();
  EXPECT_EQ(c.read_until_closed(2s), "");
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(ex->request.ctx.done());
  ex->finish();  // nobody to answer; must be harmless
}

// A 200 ms Context makes shutdown give up with false while the exchange is still held; close then
// drops the connection and ends that exchange's Context.
TEST(HttpServer, ShutdownGivesUpAtItsDeadlineAndCloseDropsEverything) {
  HeldRequests held;
  RunningServer s(fast_options(), [&](std::shared_ptr<Exchange> ex) { held.hold(ex); });
  RawConnection busy("127.0.0.1", s.port());
  busy.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  auto ex = held.next();
  ASSERT_NE(ex, nullptr);

  const auto start = Clock::now();
  auto [ctx, cancel] = Context::background().with_timeout(200ms);
  EXPECT_FALSE(s.server().shutdown(ctx));
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_FALSE(ex->request.ctx.done());  // left as it was

  s.server().close();
  EXPECT_EQ(busy.read_until_closed(2s), "");
  EXPECT_TRUE(busy.closed());
  EXPECT_TRUE(ex->request.ctx.done());
  ex->finish();
}

// A second server on the first one's port must report the system's bind error in this exact text.
TEST(HttpServer, ListenReportsTheSystemsBindError) {
  RunningServer first(fast_options(), echo);
  ServerOptions options = fast_options();
  options.address = "127.0.0.1:" + std::to_string(first.port());
  Server second(options, echo);
  try {
    second.listen();
    FAIL() << "listen succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                         ": bind: address already in use");
  }
}

// Serves TLS with a test CA for both the IP and the localhost name, accepts TLS 1.2, refuses TLS
// 1.1 with a protocol version error, and answers a plain HTTP request with a fixed HTTP/1.0 400
// before closing.
TEST(HttpServer, ServesTlsOnlyFromVersion12) {
  velkin::testing::TempDir dir;
  const auto certs = velkin::testing::make_test_certificates(dir.path());
  auto options = fast_options();
  options.tls_cert_file = certs.cert_file;
  options.tls_key_file = certs.key_file;
  RunningServer s(options, echo);

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const auto r =
        velkin::testing::http_request(host, s.port(), "POST", "/tls", {}, "sec", certs.ca_file);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "POST sec");
  }
  EXPECT_EQ(velkin::testing::tls_handshake_error("127.0.0.1", s.port(), certs.ca_file,
                                                 TLS1_2_VERSION, TLS1_2_VERSION),
            "");
  const std::string old = velkin::testing::tls_handshake_error("127.0.0.1", s.port(), certs.ca_file,
                                                               TLS1_1_VERSION, TLS1_1_VERSION);
  EXPECT_NE(old.find("protocol version"), std::string::npos) << old;

  RawConnection plain("127.0.0.1", s.port());
  plain.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(plain.read_until_closed(2s),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");

  // A missing key file makes listen fail with the open error for that path.
  options.tls_key_file = dir.file("missing.pem");
  Server broken(options, echo);
  try {
    broken.listen();
    FAIL() << "listen succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "open " + dir.file("missing.pem") + ": no such file or directory");
  }
}

// How a handler answers: on the I/O thread or later from another thread,
// having read the body first or not.
struct HandlerKind {
  const char* name;
  bool later;
  bool reads_body;
};

// Builds one of four handler shapes from kind. later is captured by reference, so the Later must
// outlive the server, which every test using this ensures by declaring it first.
Handler answering(HandlerKind kind, Later& later) {
  return [kind, &later](std::shared_ptr<Exchange> ex) {
    auto answer = [kind, &later, ex] {
      if (kind.later) return later.run(50ms, [ex] { describe(ex); });
      describe(ex);
    };
    if (kind.reads_body) return ex->read_body(answer);
    answer();
  };
}

// Every case and handler kind, over TCP and then TLS; each case has its own connection, and all
// bytes are sent before any answer is read.
TEST(HttpServer, AnswersEveryRequestWhateverElseIsBuffered) {
  velkin::testing::TempDir dir;
  const auto certs = velkin::testing::make_test_certificates(dir.path());
  const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "POST /a HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    const char* name;
    std::string bytes;                // sent in one write
    std::string read, unread;         // the answer when the handler reads the body, or not
    bool read_closes, unread_closes;  // whether that answer ends the connection
    std::string second;               // the answer to a second request in `bytes`, if any
  };
  // An unread body is skipped to find the next request; a stray line end between requests is
  // tolerated; a trailing byte is an unfinished request that gets no answer. An over-limit body
  // closes only when read; a body that stops arriving or has a bad chunk size closes either way.
  const Case cases[] = {
      {"pipelined pair", post + "Content-Length: 3\r\n\r\nabc" + get, "POST abc", "POST ", false,
       false, "GET "},
      {"stray line end", get + "\r\n" + get, "GET ", "GET ", false, false, "GET "},
      {"trailing byte", get + "x", "GET ", "GET ", false, false, ""},
      {"over-limit body", post + "Content-Length: 17\r\n\r\n" + std::string(17, 'b'),
       "POST " + std::string(16, 'b') + " [over]", "POST ", true, false, ""},
      {"body read timeout", post + "Content-Length: 10\r\n\r\nabc", "POST abc [failed]", "POST ",
       true, true, ""},
      {"broken chunking", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       "POST  [failed]", "POST ", true, true, ""},
  };
  const HandlerKind kinds[] = {{"at once", false, false},
                               {"at once, body read", false, true},
                               {"later", true, false},
                               {"later, body read", true, true}};
  // 16-byte bodies and a 300 ms read timeout keep the over-limit and timeout cases short.
  auto options = fast_options();
  options.body_limit = 16;
  options.read_timeout = 300ms;
  for (const bool tls : {false, true}) {
    // The TLS files stay set, since the TCP pass comes first.
    if (tls) {
      options.tls_cert_file = certs.cert_file;
      options.tls_key_file = certs.key_file;
    }
    for (const HandlerKind& kind : kinds) {
      Later later;
      RunningServer s(options, answering(kind, later));
      std::vector<std::unique_ptr<RawConnection>> connections;
      for (const Case& c : cases) {
        connections.push_back(
            std::make_unique<RawConnection>("127.0.0.1", s.port(), tls ? certs.ca_file : ""));
        connections.back()->send(c.bytes);
      }
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(tls ? "TLS, " : "TCP, ") + kind.name + ", " + c.name);
        RawConnection& connection = *connections[i];
        const auto first = answer_on(connection);
        EXPECT_EQ(first.status, 200) << first.body;
        EXPECT_EQ(first.body, kind.reads_body ? c.read : c.unread);
        const bool closes = kind.reads_body ? c.read_closes : c.unread_closes;
        EXPECT_EQ(first.headers.count("connection"), closes ? 1u : 0u);
        if (!c.second.empty()) {
          EXPECT_EQ(answer_on(connection).body, c.second);
        }
        if (closes) {
          connection.read_until_closed(2s);
          EXPECT_TRUE(connection.closed());
        }
      }
    }
  }
}

// describe never reads the body, so the answer comes within a second instead of after the 3 s read
// timeout; it closes the connection, since the rest of the body would otherwise be waited for.
TEST(HttpServer, AnswersWithoutWaitingForAnUnreadBody) {
  RunningServer s(fast_options(), describe);  // read timeout: 3 s
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::string unsent[] = {
      post + "Content-Length: 5\r\n\r\n",
      post + "Content-Length: 1000000000\r\n\r\nab",
      post + "Transfer-Encoding: chunked\r\n\r\n5\r\nab",
  };
  for (const std::string& request : unsent) {
    SCOPED_TRACE(request);
    const auto start = Clock::now();
    RawConnection c("127.0.0.1", s.port());
    c.send(request);
    auto answer = answer_on(c);
    EXPECT_EQ(answer.body, "POST ");
    EXPECT_LT(Clock::now() - start, 1s);
    // The rest of the body is not waited for either.
    EXPECT_EQ(answer.headers["connection"], "close");
    c.read_until_closed(2s);
    EXPECT_TRUE(c.closed());
  }
}

// A handler that answers without reading gets no interim 100, only its 200; one that reads gets
// 100 first.
TEST(HttpServer, SendsContinueOnlyWhenTheBodyIsRead) {
  RunningServer s(fast_options(), [](std::shared_ptr<Exchange> ex) {
    if (ex->request.path == "/read") return echo(ex);
    describe(ex);
  });
  const std::string expect =
      " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  RawConnection refused("127.0.0.1", s.port());
  refused.send("POST /refuse" + expect);
  const auto refusal = answer_on(refused);
  EXPECT_EQ(refusal.status, 200);
  EXPECT_EQ(refusal.body, "POST ");

  RawConnection wanted("127.0.0.1", s.port());
  wanted.send("POST /read" + expect);
  EXPECT_EQ(answer_on(wanted).status, 100);
  wanted.send("ok");
  EXPECT_EQ(answer_on(wanted).body, "POST ok");
}

// The handshake ends at the smallest timeout, the 300 ms idle one, well before the 1500 ms bound,
// although the others are 2 s and more.
TEST(HttpServer, TlsHandshakeIsBoundByTheSmallestTimeout) {
  velkin::testing::TempDir dir;
  const auto certs = velkin::testing::make_test_certificates(dir.path());
  auto options = fast_options();  // 2 s and more, but idle connections 300 ms
  options.idle_timeout = 300ms;
  options.tls_cert_file = certs.cert_file;
  options.tls_key_file = certs.key_file;
  RunningServer s(options, echo);
  const auto start = Clock::now();
  RawConnection stalled("127.0.0.1", s.port());
  stalled.send(std::string("\x16\x03\x01\x00\x80", 5));  // a ClientHello that never comes
  EXPECT_EQ(stalled.read_until_closed(2500ms), "");
  EXPECT_TRUE(stalled.closed());
  EXPECT_LT(Clock::now() - start, 1500ms);
}

// Under TLS 1.2 only ECDHE suites with GCM or ChaCha20-Poly1305 are accepted, for both RSA and EC
// keys, while TLS 1.3 still works; tls_handshake_error returns an empty string on success.
TEST(HttpServer, Tls12OffersOnlyEcdheWithAead) {
  using velkin::testing::KeyKind;
  struct Case {
    KeyKind key;
    const char* suite;
    bool offered;
  };
  const Case cases[] = {
      {KeyKind::Rsa, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {KeyKind::Rsa, "ECDHE-RSA-AES256-GCM-SHA384", true},
      {KeyKind::Rsa, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {KeyKind::Rsa, "ECDHE-RSA-AES128-SHA", false},       // CBC
      {KeyKind::Rsa, "ECDHE-RSA-AES256-SHA384", false},    // CBC
      {KeyKind::Rsa, "AES128-GCM-SHA256", false},          // no forward secrecy
      {KeyKind::Rsa, "AES256-SHA256", false},              // neither
      {KeyKind::Rsa, "DHE-RSA-AES128-GCM-SHA256", false},  // finite-field exchange
      {KeyKind::Ec, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {KeyKind::Ec, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {KeyKind::Ec, "ECDHE-ECDSA-AES128-SHA", false},
      {KeyKind::Ec, "ECDHE-ECDSA-AES256-SHA384", false},
  };
  for (const KeyKind key : {KeyKind::Rsa, KeyKind::Ec}) {
    velkin::testing::TempDir dir;
    const auto certs = velkin::testing::make_test_certificates(dir.path(), key);
    auto options = fast_options();
    options.tls_cert_file = certs.cert_file;
    options.tls_key_file = certs.key_file;
    RunningServer s(options, echo);
    for (const Case& c : cases) {
      if (c.key != key) continue;
      SCOPED_TRACE(c.suite);
      const std::string error = velkin::testing::tls_handshake_error(
          "127.0.0.1", s.port(), certs.ca_file, TLS1_2_VERSION, TLS1_2_VERSION, c.suite);
      EXPECT_EQ(error.empty(), c.offered) << error;
    }
    EXPECT_EQ(velkin::testing::tls_handshake_error("127.0.0.1", s.port(), certs.ca_file,
                                                   TLS1_3_VERSION, TLS1_3_VERSION),
              "");
  }
}

// Opens a loopback connection to `port` and sends `bytes`; -1 on failure.
int open_and_send(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Opens 2000 connections that announce a 1 GB body and send 100 bytes, checks the resident memory
// they cost, then checks the heap falls back once they close. Header and body read timeouts of 30
// s keep the server from dropping them mid-measurement.
TEST(HttpServer, AnnouncedBodiesCostOnlyWhatArrives) {
  auto options = fast_options();
  options.read_header_timeout = 30s;
  options.read_timeout = 30s;
  // reading counts handler calls; read counts body callbacks, which come when the clients close
  // and the reads fail.
  std::atomic<int> reading{0}, read{0};
  RunningServer s(options, [&](std::shared_ptr<Exchange> ex) {
    ++reading;
    ex->read_body([ex, &read] {
      ++read;
      describe(ex);
    });
  });
  const std::string flood =
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\n" + std::string(100, 'x');
  // Opens `count` connections that announce a large body and send little of
  // it, and closes them once the server is reading every one. Returns the
  // resident memory while they were open.
  auto flood_with = [&](int count) {
    const int before = reading;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = open_and_send(s.port(), flood);
      if (fd >= 0) fds.push_back(fd);
    }
    EXPECT_EQ(fds.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(wait_until([&] { return reading == before + count; }, 20s));
    std::this_thread::sleep_for(200ms);  // every read under way
    const std::size_t resident = resident_bytes();
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(wait_until([&] { return read == reading; }, 20s));
    return resident;
  };
  // A warm-up round, so growth from the allocator and I/O machinery is not charged to the measured
  // connections.
  flood_with(200);  // brings the allocator and the I/O machinery to their working size
  const std::size_t resident_before = resident_bytes();
  const std::size_t heap_before = heap_in_use();
  constexpr int kCount = 2000;
  const std::size_t resident_during = flood_with(kCount);
  // Per thousand connections, in KB.
  const auto per_thousand = [](std::size_t before, std::size_t after) {
    // Bytes grown, scaled to 1000 connections and given in KB: 4 MiB over 2000 connections gives
    // 2048. Shrinkage gives 0, so the unsigned subtraction never wraps.
    return after > before ? static_cast<double>(after - before) * 1000 / kCount / 1024 : 0.0;
  };
  EXPECT_LT(per_thousand(resident_before, resident_during), kConnectionBudgetKb);
  // Once they are gone, next to nothing of theirs is kept.
  EXPECT_TRUE(wait_until([&] { return per_thousand(heap_before, heap_in_use()) < 300; }, 5s))
      << per_thousand(heap_before, heap_in_use()) << " KB per thousand kept";
}

}  // namespace
}  // namespace velkin::net
