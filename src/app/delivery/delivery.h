#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/context.h"

namespace velkin::app {

class Service;
struct SyncStatus;

// The delivery of one App's outbox to the promotion platform: business
// events and ad report versions, sent one per step over signed requests,
// and how much is still to send. The App's Service holds one; the host's
// workers drive it.
//
// Thread safety: every member may be called from any thread once the
// Service is shared; concurrent steps lease different rows.
//
// Errors: base::ContextError when a step's turn is too short to send;
// base::Error for a store failure. An unsuccessful send is recorded, not
// thrown.
class Delivery {
 public:
  explicit Delivery(Service& service) : service_(service) {}

  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Least time a send needs left in its turn: the platform client's timeout.
  static constexpr std::chrono::seconds kSendTimeout{10};
  // How long recording a send's outcome may take, apart from the turn.
  static constexpr std::chrono::seconds kRecordTimeout{5};

  // Sends one due report version to the platform under a 60-second lease
  // and records the outcome; an unsuccessful send is not an error. False
  // when nothing is due or the App has no platform.
  bool deliverAd(const base::Context& ctx) const;

  // How much the App has to send: the number of the App's business events
  // and of its ad report versions per state. Reads, no transaction.
  SyncStatus Sync(const base::Context& ctx) const;

  // One delivery step: sweeps ad contexts, then sends one ad report or one
  // business event, alternating kinds from call to call. `turn` bounds the
  // step; each outcome is recorded under a short deadline of its own derived
  // from `life` (which shutdown ends), so a send that ends near the turn's
  // end is still recorded. No send starts with less than kSendTimeout left
  // in the turn (base::ContextError then). A failed sweep does not stop
  // delivery; its error is thrown only when nothing else was due. False
  // when nothing of either kind was due.
  bool Deliver(const base::Context& turn, const base::Context& life);

  bool Deliver(const base::Context& ctx) { return Deliver(ctx, ctx); }

  // Sends one due business event and records the platform's verdict; an
  // unsuccessful send is not an error. False when nothing is due or the App
  // has no platform.
  bool deliverBusiness(const base::Context& turn, const base::Context& life) const;

 private:
  Service& service_;
  // Alternates steps between ad reports and business events.
  std::atomic<std::uint64_t> turn_{0};
};

}  // namespace velkin::app
