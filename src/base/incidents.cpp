/*
 * Builds each incident outside the lock, dating and trimming it, then under one mutex counts it by
 * place and appends it to the last-kKept queue; readers return copies taken under that mutex.
 */
#include "base/incidents.h"

#include "base/errors.h"

namespace velkin::base {

Incidents::Incidents(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

void Incidents::record(std::string_view where, const std::exception_ptr& error) {
  Incident incident{{}, std::string(where), describe(error)};
  try {
    incident.at = clock_->now();
  } catch (const std::exception&) {
    // A failing clock leaves the incident undated; it still counts.
  }
  if (incident.text.size() > kMaxText) incident.text.resize(kMaxText);
  std::lock_guard lock(mu_);
  auto it = counts_.find(where);
  // The transparent comparator finds by string_view, so a key string is allocated only for a new
  // place.
  if (it == counts_.end()) it = counts_.emplace(std::string(where), 0).first;
  ++it->second;
  if (latest_.size() == kKept) latest_.pop_front();
  latest_.push_back(std::move(incident));
}

std::map<std::string, std::uint64_t, std::less<>> Incidents::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::deque<Incidents::Incident> Incidents::latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

}  // namespace velkin::base
