/*
 * Writes a placement and its reward as one JSON object, and reads such text back into an
 * AdSnapshot. parseSnapshot returns nullopt for text that does not parse and also for a record the
 * decoder rejects, so callers have only one failure case to handle.
 */
#include "app/ad_snapshot.h"

#include "base/json_decode.h"
#include "base/json_writer.h"
#include "config/decode.h"

namespace velkin::app {

std::string snapshotText(const config::AdPlacement& placement, const config::Reward& reward) {
  base::json::Writer w;
  w.begin_object().key("placement").begin_object();
  config::write_members(w, placement);
  w.end_object().key("reward").begin_object();
  config::write_members(w, reward);
  w.end_object().end_object();
  return w.take();
}

std::optional<AdSnapshot> parseSnapshot(std::string_view text) {
  using base::json::Field;
  const auto parsed = base::json::parse_whole(text);
  if (!parsed) return std::nullopt;
  // Static, so the table of member names and their decoders is built once and shared by every
  // call.
  static const Field<AdSnapshot> fields[] = {
      {"placement", [](const base::json::Value& v, AdSnapshot& s) { decode(v, s.placement); }},
      {"reward", [](const base::json::Value& v, AdSnapshot& s) { decode(v, s.reward); }},
  };
  AdSnapshot out;
  try {
    base::json::decode_record<AdSnapshot>(*parsed, out, fields);
  } catch (const base::json::DecodeError&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace velkin::app
