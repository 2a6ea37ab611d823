#pragma once

#include <string_view>

#include "base/context.h"

namespace velkin::events {
struct Event;
struct Record;
}  // namespace velkin::events

namespace velkin::app {

class Service;
struct Claim;

// The promotion codes of one App: the pull of code pages from the
// platform, registered and disabled codes, the players' claims and their
// confirmation, and the intake of business events. The App's Service holds
// one; the host builds it once per App.
//
// Thread safety: every member may be called from any thread once the
// Service is shared; pulls are serialised among themselves.
//
// Errors: the business errors of base/business_errors.h as each member
// names; base::Error for a store failure.
class Promotions {
 public:
  explicit Promotions(Service& service) : service_(service) {}

  Promotions(const Promotions&) = delete;
  Promotions& operator=(const Promotions&) = delete;

  // Pulls the next page of promotion codes from the platform when one is due
  // (every 3 s while pages remain, 60 s after the last page, 30 s after a
  // failure) and registers its codes in order. Success without a platform.
  void PullCodes(const base::Context& ctx);

  // Whether PullCodes would ask the platform now. False while a pull runs.
  bool pullDue();

  // Records a register (`enabled`) or disable command for `code`. A code
  // once disabled stays disabled. ErrInvalidRequest for an unusable code.
  void RegisterCode(const base::Context& ctx, std::string_view code, bool enabled) const;

  // One claim; ErrNotFound when unknown.
  app::Claim Claim(const base::Context& ctx, std::string_view claim_id) const;

  // The player's claim of `code`, written with its redemption event in one
  // transaction. A repeat of the key, or of the player with the same code,
  // returns the first claim; another code for the key or the player, or a
  // disabled code, is ErrConflict; an unknown code ErrNotFound.
  app::Claim Reserve(const base::Context& ctx, std::string_view app_user_id, std::string_view code,
                     std::string_view idempotency_key) const;

  // Confirms a reserved claim, granting the App's gift reward scene once;
  // a confirmed claim is returned unchanged.
  app::Claim Confirm(const base::Context& ctx, std::string_view claim_id) const;

  // Stores a progress event of a player with a confirmed claim; an empty
  // code is filled with the claim's. Returns the event's record.
  events::Record Progress(const base::Context& ctx, events::Event event) const;

  // One of the App's events as it stands; ErrNotFound when unknown.
  events::Record Event(const base::Context& ctx, std::string_view event_id) const;

  // Puts a failed event of the App back in line at once with a fresh attempt
  // count; ErrConflict when the event is unknown or not failed.
  void RetryEvent(const base::Context& ctx, std::string_view event_id) const;

 private:
  Service& service_;
};

}  // namespace velkin::app
