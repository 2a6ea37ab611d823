// Prints every route the App router registers, one "METHOD /path" line each,
// as httpapi::New builds it: the API description is checked against this
// listing, whichever file of src/httpapi registers a route.

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/service.h"
#include "base/context.h"
#include "httpapi/app_router.h"
#include "httpapi/router.h"
#include "storage/sqlite_open.h"
#include "support/temp_dir.h"

namespace {

using velkin::httpapi::Router;

// The router keeps its table private and offers no listing; an explicit
// instantiation may name a private member, so this reads the table without
// a change to the router.
struct RoutesTag {};
template <class Tag, auto Member>
struct Reader {
  friend constexpr auto member(Tag) { return Member; }
};
constexpr auto member(RoutesTag);
template struct Reader<RoutesTag, &Router::routes_>;

}  // namespace

int main() {
  const auto ctx = velkin::base::Context::background();
  velkin::testing::TempDir dir;
  velkin::config::App app;
  app.id = "demo";
  app.prefix = "dm";
  app.session_hours = 1;
  std::shared_ptr<velkin::storage::Db> db = velkin::storage::Open(ctx, dir.file("app.db"), app.id);
  auto service = std::make_shared<velkin::app::Service>(db, app);
  const auto router = velkin::httpapi::New(service, "listing", "local");
  for (const auto& route : (*router).*member(RoutesTag{})) {
    std::cout << route.method << " ";
    for (const auto& segment : route.segments) std::cout << "/" << segment;
    std::cout << "\n";
  }
  db->close();
  return 0;
}
