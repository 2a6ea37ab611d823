/*
 * Draws the one-line progress display. start() resets the phase's counters and returns an observer
 * that forwards to rows(), which notices when the table changes, folds the finished table into the
 * phase totals and redraws at most every interval. finish() waits out the interval and draws the
 * totals, and draw() writes to the descriptor and tracks whether a line is left open for the
 * destructor to end. The observer captures `this`, so it must not outlive the ProgressLine.
 */
#include "storage/transfer_progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <thread>

namespace velkin::storage {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(100);

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string figures(std::int64_t rows, double elapsed) {
  // Zero elapsed time gives a rate of 0 instead of dividing by zero; 5000 rows in 2.0 s read "5000
  // rows, 2500 rows/s, 2.0 s".
  const double rate = elapsed > 0 ? static_cast<double>(rows) / elapsed : 0;
  char text[96];
  std::snprintf(text, sizeof text, "%lld rows, %.0f rows/s, %.1f s", static_cast<long long>(rows),
                rate, elapsed);
  return text;
}

}  // namespace

ProgressLine::~ProgressLine() {
  if (open_) draw("\n");
}

RowProgress ProgressLine::start(std::string phase) {
  phase_ = std::move(phase);
  phase_start_ = Clock::now();
  tables_ = 0;
  phase_rows_ = 0;
  table_.clear();
  table_rows_ = 0;
  return [this](const std::string& table, std::int64_t rows) { this->rows(table, rows); };
}

void ProgressLine::rows(const std::string& table, std::int64_t rows) {
  const auto now = Clock::now();
  if (table != table_) {
    phase_rows_ += table_rows_;
    ++tables_;
    table_ = table;
    table_start_ = now;
  }
  table_rows_ = rows;
  // last_draw_ starts at the clock's epoch, so the first call always draws.
  if (now - last_draw_ < kInterval) return;
  last_draw_ = now;
  // Carriage return and the ANSI erase-line sequence overwrite the previous drawing in place.
  draw("\r\033[K" + phase_ + " " + table_ + ": " + figures(rows, seconds(now - table_start_)));
}

void ProgressLine::finish() {
  // Keeps the final line from following the last drawing within the interval.
  const auto wait = last_draw_ + kInterval - Clock::now();
  if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
  const auto now = Clock::now();
  last_draw_ = now;
  draw("\r\033[K" + phase_ + " done: " + std::to_string(tables_) + " tables, " +
       figures(phase_rows_ + table_rows_, seconds(now - phase_start_)) + "\n");
}

void ProgressLine::draw(const std::string& text) {
  std::string_view rest = text;
  while (!broken_ && !rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The display is a courtesy: a terminal gone away must not fail the copy.
    if (n < 0) broken_ = true;
    // A short write continues with the bytes still unwritten.
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Every caller passes nonempty text; a line ending without a line feed is left open.
  open_ = text.back() != '\n';
}

}  // namespace velkin::storage
