#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velkin::testing {

// A TCP relay from a port on 127.0.0.1 to another, that can take its server
// away in the ways a client meets: gone (connections refused), answering
// nothing, or dropping every packet. Connections it holds are closed when
// it goes away, which ends any wait on them.
class TcpRelay {
 public:
  explicit TcpRelay(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // Connections accepted so far, in any mode.
  int accepted() const { return accepted_; }

  // Each takes effect before it returns, so that nothing the caller sends
  // afterwards is passed on.
  //
  // Closes the listener and every connection, as a server that went away.
  void stop();
  // Listens on the same port again and relays.
  void start();
  // Passes nothing more on either way; what the client sends is taken in
  // and never answered. New connections are accepted and never answered.
  void go_silent();
  // As go_silent, and new connection attempts get no answer at all: their
  // handshakes are dropped, as by a host that has gone from the network.
  void drop_new();

 private:
  enum class Mode { Relay, Silent, Drop, Stopped };
  struct Pair {
    int client;
    int server;  // -1 for a connection held silent
  };

  void set_mode(Mode mode);
  void run();
  void enter(Mode mode);
  bool listen_on(int port);
  void accept_one(Mode mode);
  void fill_queue();
  void close_all();
  static bool pass(int from, int to);

  const int target_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd
  std::vector<Pair> pairs_;
  std::vector<int> fillers_;  // connections that keep the listener's queue full
  std::atomic<int> accepted_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::Relay;  // guarded by mu_
  int requested_ = 0;        // mode changes asked for; guarded by mu_
  int applied_ = 0;          // mode changes the relay acts on; guarded by mu_
  bool failed_ = false;      // the last change could not be made; guarded by mu_
  bool stopping_ = false;    // guarded by mu_
  std::thread thread_;
};

}  // namespace velkin::testing
