#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "storage/transfer.h"

namespace velkin::storage {

// One line on a terminal showing the table being read, its rows so far,
// their rate and the time spent on the table, redrawn at most every 100 ms
// so that a fast copy does not flood a slow terminal. Used by one thread.
class ProgressLine {
 public:
  explicit ProgressLine(int fd) : fd_(fd) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Ends a line left open, so that what follows starts on a line of its own.
  ~ProgressLine();

  // Starts a phase ("copy", "verify") and returns its row observer, which
  // refers to this line.
  RowProgress start(std::string phase);

  // Draws the phase's totals (tables, rows, rate, time) once the interval
  // since the last drawing has passed, and ends the line.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;

  void rows(const std::string& table, std::int64_t rows);
  void draw(const std::string& text);

  int fd_;
  bool broken_ = false;  // a write failed: the copy goes on without a display
  bool open_ = false;    // a line is drawn and not yet ended
  Clock::time_point last_draw_{};
  std::string phase_;
  Clock::time_point phase_start_{};
  std::int64_t tables_ = 0;
  std::int64_t phase_rows_ = 0;  // rows of the tables done in this phase
  std::string table_;
  Clock::time_point table_start_{};
  std::int64_t table_rows_ = 0;
};

}  // namespace velkin::storage
